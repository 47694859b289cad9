// The host's start-up, reporting on stdout: "frame" at the first paint of
// the shown window, "rss <kB>" after some seconds idle, then it quits.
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

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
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
        std::printf("rss %lld\n", residentKb());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return QApplication::exec();
}
