#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QObject>

namespace halvern {

// The textures video renderers draw into. A renderer registers a texture and
// publishes frames from its streaming thread; the GUI thread reads the latest
// frame when told. Neither side waits for the other: publishing replaces the
// frame under a lock held only for the swap, and at most one notification per
// texture is queued at a time.
class FrameRegistry : public QObject {
    Q_OBJECT

public:
    // The one registry, on the GUI thread.
    static FrameRegistry &instance();

    qint64 registerTexture();
    void unregisterTexture(qint64 textureId);

    // Any thread. Frames for unknown textures are dropped. Gives the frame
    // replaced, so that the publisher can draw the next one into it once no
    // reader holds it any more.
    QImage publish(qint64 textureId, QImage frame);
    // A null image until the first frame arrives.
    QImage latestFrame(qint64 textureId) const;

signals:
    // GUI thread: `textureId` has a new frame.
    void frameAvailable(qint64 textureId);

private:
    FrameRegistry() = default;

    struct Texture {
        QImage frame;
        bool notifying = false;
    };

    mutable QMutex m_mutex;
    QHash<qint64, Texture> m_textures;
    qint64 m_nextId = 1;
};

} // namespace halvern
