/*
 * Starts the Linux host. The information options are answered before a QApplication exists. The
 * engine's view then fills one margin-free window, the engine loads from the data folder beside
 * the program, and the badge handler joins its messenger. The window is shown only with the first
 * frame.
 */
#include "engine.h"
#include "info_options.h"
#include "launcher_badge_handler.h"
#include "quit_signals.h"
#include "view_controller.h"

#include <QApplication>
#include <QDir>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = halvern::answerInfoOptions(argc, argv))
        return *status;
    QApplication application(argc, argv);
    // The per-user folder is <data home>/Tessaly/halvern.
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QApplication::setApplicationName(QStringLiteral("halvern"));
    QApplication::setApplicationDisplayName(QStringLiteral("halvern"));
    QApplication::setDesktopFileName(QStringLiteral("halvern"));
    halvern::quitOnSignals(&application);

    QWidget window;
    window.setWindowTitle(QStringLiteral("halvern"));
    window.resize(1280, 720);

    halvern::ViewController view;
    window.setLayout(new QVBoxLayout);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    window.layout()->addWidget(view.view());

    halvern::Engine engine(QApplication::applicationDirPath() + QLatin1String("/data"));
    if (!engine.load()) {
        std::fprintf(stderr, "halvern: cannot load the application library: %s\n", qPrintable(engine.errorString()));
        return 1;
    }
    halvern::LauncherBadgeHandler badge(engine.messenger(), &window);
    QStringList arguments = QApplication::arguments();
    // Drops the program name, so the application sees only its own arguments, as
    // GetCommandLineArguments gives on Windows.
    arguments.removeFirst();
    engine.run(arguments, view);
    // Set after run, this callback shows the window when its first frame is ready. The engine,
    // view and badge handler live on main's stack until exec returns.
    view.onNextFrame([&window] { window.show(); });
    return QApplication::exec();
}
