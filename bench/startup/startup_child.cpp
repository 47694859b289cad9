// The host's start-up, reporting on stdout: "frame" at the first paint of
// the shown window, "memory <rss> <pss> <anonymous pss>" in kB after some
// seconds idle, then it quits.
// Links what the host links, so its own start costs what the host's does.

#include "engine.h"
#include "view_controller.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

using namespace halvern;

namespace {

constexpr int idleSeconds = 10;

// A memory figure of /proc/self/smaps_rollup in kB: "Rss:", "Pss:" or "Pss_Anon:".
qint64 memoryKb(const QByteArray &key)
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Reports the first paint inside the shown window on stdout.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QWidget *window) : m_window(window) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_reported && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window && m_window->isVisible()) {
            m_reported = true;
            // After this paint returns, the frame is on its way to the screen.
            QTimer::singleShot(0, [] {
                std::printf("frame\n");
                std::fflush(stdout);
            });
        }
        return false;
    }

private:
    QWidget *m_window;
    bool m_reported = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QString dataDir = QString::fromLocal8Bit(argv[1]);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QApplication::setApplicationName(QStringLiteral("halvern"));
    QWidget window;
    window.resize(1280, 720);
    ViewController view;
    window.setLayout(new QVBoxLayout);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    window.layout()->addWidget(view.view());
    FirstPaint firstPaint(&window);
    application.installEventFilter(&firstPaint);
    Engine engine(dataDir);
    if (!engine.load())
        return 1;
    engine.run({QStringLiteral("--profile"), QStringLiteral("bench")}, view);
    view.onNextFrame([&window] { window.show(); });
    QTimer::singleShot(idleSeconds * 1000, [] {
        std::printf("memory %lld %lld %lld\n", memoryKb("Rss:"), memoryKb("Pss:"), memoryKb("Pss_Anon:"));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return QApplication::exec();
}
