/*
 * Keeps the latest frame of each registered texture id behind one mutex, shared by publishers on
 * any thread and the GUI thread. publish swaps the new frame in and returns the old one. If no
 * notification is pending, it queues one that clears the pending flag and then emits
 * frameAvailable, so a burst of publishes yields one signal.
 */
#include "frame_registry.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace halvern {

FrameRegistry &FrameRegistry::instance()
{
    // Moved to the application's thread so that the queued notifications run there; if no
    // QCoreApplication exists yet, it stays on the thread that first calls instance().
    static FrameRegistry *registry = [] {
        auto *created = new FrameRegistry;
        if (QCoreApplication::instance())
            created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *registry;
}

qint64 FrameRegistry::registerTexture()
{
    QMutexLocker lock(&m_mutex);
    const qint64 id = m_nextId++;
    m_textures.insert(id, Texture{});
    return id;
}

void FrameRegistry::unregisterTexture(qint64 textureId)
{
    // Declared before the lock, so the old frame is freed only after the mutex has been released.
    QImage released;
    QMutexLocker lock(&m_mutex);
    auto it = m_textures.find(textureId);
    if (it == m_textures.end())
        return;
    released = std::move(it->frame);
    m_textures.erase(it);
}

QImage FrameRegistry::publish(qint64 textureId, QImage frame)
{
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_textures.find(textureId);
        if (it == m_textures.end())
            return frame;
        std::swap(it->frame, frame);
        if (it->notifying)
            return frame;
        it->notifying = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this, textureId] {
            {
                QMutexLocker lock(&m_mutex);
                auto it = m_textures.find(textureId);
                if (it == m_textures.end())
                    return;
                it->notifying = false;
            }
            emit frameAvailable(textureId);
        },
        Qt::QueuedConnection);
    return frame;
}

QImage FrameRegistry::latestFrame(qint64 textureId) const
{
    QMutexLocker lock(&m_mutex);
    return m_textures.value(textureId).frame;
}

} // namespace halvern
