/*
 * Loads the application library from the data directory and resolves its entry symbol; run then
 * queues one call of that entry for the next event-loop turn. The UTF-8 arguments, assets path and
 * embedding are kept as members because the library gets pointers into them. load must succeed
 * before run, since the queued call uses m_entry.
 */
#include "engine.h"

#include "view_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QTimer>

namespace halvern {

namespace {
QString libraryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("app.dll");
#else
    return QStringLiteral("app.so");
#endif
}
} // namespace

Engine::Engine(QString dataDir, QObject *parent)
    : QObject(parent),
      m_dataDir(std::move(dataDir)),
      m_assetsDir(m_dataDir + QLatin1String("/assets"))
{
}

bool Engine::load()
{
    m_library.setFileName(m_dataDir + QLatin1Char('/') + libraryFileName());
    if (!m_library.load()) {
        m_error = m_library.errorString();
        return false;
    }
    m_entry = reinterpret_cast<HalvernAppEntry>(m_library.resolve(HALVERN_APP_ENTRY_SYMBOL));
    if (!m_entry) {
        m_error = m_library.errorString();
        return false;
    }
    return true;
}

void Engine::run(const QStringList &arguments, ViewController &view)
{
    // The byte arrays are filled before any pointer is taken, so the pointers refer to stored data
    // and not to temporaries.
    for (const QString &argument : arguments)
        m_argumentStorage.append(argument.toUtf8());
    for (const QByteArray &argument : m_argumentStorage)
        m_argv.push_back(argument.constData());
    m_assetsUtf8 = m_assetsDir.toUtf8();
    m_embedding = HalvernEmbedding{HALVERN_EMBEDDING_VERSION, m_assetsUtf8.constData(), view.view(), &m_messenger};
    // With this as context, the call is dropped if the engine is destroyed first.
    QTimer::singleShot(0, this, [this] { m_entry(int(m_argv.size()), m_argv.data(), &m_embedding); });
}

void Engine::shutDown()
{
    // A second call returns at once, as does a call made with no application object.
    if (std::exchange(m_shutDown, true) || !QCoreApplication::instance())
        return;
    // The application finishes its work when the event loop is about to
    // quit: run one that quits at once.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

} // namespace halvern
