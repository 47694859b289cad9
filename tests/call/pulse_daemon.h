/*
 * Runs a private pulseaudio process for a test and queries it through pactl and parec child
 * processes. The constructor points home, runtime and config folders at a temporary directory,
 * starts the daemon with the caller's extra modules on a unix socket there, and waits for the
 * socket and a successful pactl info; started reports the outcome. Every child gets the same
 * environment, and this process's own PULSE_SERVER and PULSE_RUNTIME_PATH are set last, so its
 * clients reach the daemon too. The destructor stops the daemon.
 */
#pragma once

// A PulseAudio daemon of the test's own: no configuration read, its socket
// and state in a temporary folder, stopped with the fixture. This process
// talks to it (PULSE_SERVER) from construction on.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace halvern::testing {

class PulseDaemon {
public:
    explicit PulseDaemon(const QStringList &modules)
    {
        m_environment.insert(QStringLiteral("HOME"), m_dir.path());
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
        m_environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.path());
        m_environment.insert(QStringLiteral("PULSE_SERVER"), server());
        // -n skips the default script, so the only modules are the native protocol on this socket
        // with anonymous access plus those passed in; an exit-idle-time of -1 keeps the daemon
        // alive without clients.
        QStringList arguments{"--daemonize=no",
                              "--exit-idle-time=-1",
                              "-n",
                              "--use-pid-file=no",
                              "--log-target=stderr",
                              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()};
        for (const QString &module : modules)
            arguments << QLatin1String("--load=") + module;
        m_daemon.setProcessEnvironment(m_environment);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start(QStringLiteral("pulseaudio"), arguments);
        m_started = m_daemon.waitForStarted(5000);
        // Ready means started within 5 s, socket present within 10 s, then pactl info answering;
        // qWait keeps the event loop running while polling.
        QDeadlineTimer deadline(10000);
        while (m_started && !QFile::exists(socket()) && !deadline.hasExpired())
            QTest::qWait(20);
        m_started = m_started && QFile::exists(socket()) && !pactl({"info"}).isEmpty();
        // Clients of this process find the daemon through these.
        qputenv("PULSE_SERVER", server().toUtf8());
        qputenv("PULSE_RUNTIME_PATH", m_dir.path().toUtf8());
    }
    ~PulseDaemon()
    {
        m_daemon.terminate();
        // terminate asks the daemon to quit; kill follows only if it is still running after 5 s.
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }

    bool started() const { return m_started; }
    QString server() const { return QLatin1String("unix:") + socket(); }

    // pactl's output, or empty when it failed.
    QString pactl(const QStringList &arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(10000) || process.exitCode() != 0)
            return {};
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // A successful command with no output returns "ok", so an empty result always means
        // failure.
        return out.isEmpty() ? QStringLiteral("ok") : out;
    }
    // The index of the module that made the sink or source `name`.
    QString moduleOf(const QString &kind, const QString &name) const
    {
        // Short listings are tab separated with index first and name second; the owner module
        // appears only in the long listing.
        const QStringList lines = pactl({"list", "short", kind}).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 2 && fields[1] == name) {
                const QString owner = pactl({"list", kind});
                // The lazy repeat stops at the first Owner Module after the Name line, so a later
                // block's owner isn't taken; the name is escaped as it may hold dots.
                const QRegularExpression block(QLatin1String("Name: ") + QRegularExpression::escape(name)
                                               + QLatin1String("\\n(?:.*\\n)*?\\s*Owner Module: (\\d+)"));
                const QRegularExpressionMatch match = block.match(owner);
                return match.hasMatch() ? match.captured(1) : QString();
            }
        }
        return {};
    }
    // The names of the sinks (or sources) the streams of this kind play to
    // ("sink-inputs") or record from ("source-outputs").
    QStringList streamTargets(const QString &streams, const QString &kind) const
    {
        // Index to name, so a stream's target column, an index, is reported by name; an unknown
        // index is kept as it stands.
        QHash<QString, QString> names;
        for (const QString &line : pactl({"list", "short", kind}).split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 1)
                names.insert(fields[0], fields[1]);
        }
        QStringList targets;
        for (const QString &line : pactl({"list", "short", streams}).split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 1)
                targets << names.value(fields[1], fields[1]);
        }
        return targets;
    }
    // The loudest sample recorded from `source` over `ms` milliseconds.
    int peakOf(const QString &source, int ms) const
    {
        QProcess recorder;
        recorder.setProcessEnvironment(m_environment);
        recorder.start(QStringLiteral("parec"),
                       {"-d", source, "--raw", "--format=s16le", "--channels=1", "--rate=48000", "--latency-msec=20"});
        // -1 marks a recorder that didn't start, apart from a real peak of 0 for silence.
        if (!recorder.waitForStarted(5000))
            return -1;
        QTest::qWait(ms);
        recorder.terminate();
        recorder.waitForFinished(5000);
        const QByteArray data = recorder.readAllStandardOutput();
        int peak = 0;
        // The first 100 ms may still hold what played before the question.
        const auto *samples = reinterpret_cast<const qint16 *>(data.constData());
        // Mono s16le at 48 kHz is 2 bytes a sample, so 4800 samples skip 100 ms; data.size()/4
        // caps the skip at half the samples for recordings under 200 ms, e.g. 4000 bytes give 2000
        // samples and start at 1000.
        for (qsizetype i = std::min<qsizetype>(4800, data.size() / 4); i < data.size() / 2; ++i)
            peak = std::max(peak, std::abs(int(samples[i])));
        return peak;
    }

private:
    QString socket() const { return m_dir.filePath(QStringLiteral("native")); }

    QTemporaryDir m_dir;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QProcess m_daemon;
    bool m_started = false;
};

} // namespace halvern::testing
