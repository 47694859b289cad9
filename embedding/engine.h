#pragma once

#include "app_entry.h"
#include "qt_binary_messenger.h"

#include <QLibrary>
#include <QObject>
#include <QString>
#include <QStringList>

namespace halvern {

class ViewController;

// Loads the application library from the project folder ("data") and starts
// it with the command-line arguments once the event loop runs.
class Engine : public QObject {
    Q_OBJECT

public:
    explicit Engine(QString dataDir, QObject *parent = nullptr);

    // Loads "app.so"; false with `errorString` set when it cannot be loaded.
    bool load();
    QString errorString() const { return m_error; }
    // Calls the entry point on the next event-loop turn.
    void run(const QStringList &arguments, ViewController &view);
    // The channels between host and application.
    QtBinaryMessenger &messenger() { return m_messenger; }
    // For a host whose message loop is not Qt's: the application quits as
    // when Qt's event loop ends, and this returns once it has. Once only.
    void shutDown();

private:
    QString m_dataDir;
    QString m_assetsDir;
    QLibrary m_library;
    HalvernAppEntry m_entry = nullptr;
    QString m_error;
    QList<QByteArray> m_argumentStorage;
    std::vector<const char *> m_argv;
    QByteArray m_assetsUtf8;
    HalvernEmbedding m_embedding{};
    QtBinaryMessenger m_messenger;
    bool m_shutDown = false;
};

} // namespace halvern
