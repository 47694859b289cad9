#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;

namespace halvern {

class VideoRenderer;

// One video stream, scaled to cover the view, or a placeholder while there is
// nothing to show. Only the media engine's renderer has frames to draw: they
// come from the frame registry, and each new one repaints this view alone, at
// most once per display refresh. The view keeps no frame between paints.
class VideoStreamView : public QWidget {
    Q_OBJECT

public:
    VideoStreamView(std::shared_ptr<VideoRenderer> renderer, const QString &placeholder, bool mirror,
                    QWidget *parent = nullptr);

    // Shows another renderer, or picks up the texture the same one now has.
    void setRenderer(const std::shared_ptr<VideoRenderer> &renderer);

    // The texture drawn; none while the placeholder shows.
    std::optional<qint64> textureId() const { return m_texture; }
    bool isMirrored() const { return m_mirror; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showTexture();
    void frameArrived(qint64 textureId);
    void repaintForFrame();

    const bool m_mirror;
    std::optional<qint64> m_texture;
    QLabel *m_placeholder;
    QTimer m_throttle;
    // When a frame last asked for a repaint.
    QElapsedTimer m_lastFrameUpdate;
};

} // namespace halvern
