#include "ui/call/video_view.h"

#include "call/engine_video_renderer.h"
#include "frame_registry.h"
#include "ui/common/app_theme.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace halvern {

namespace {

// The part of a frame that covers `area` with the aspect ratio kept: the
// overflow on the longer side is cut evenly from both ends.
QRectF coveredPart(const QSize &frame, const QSize &area)
{
    const qreal scale = std::max(qreal(area.width()) / frame.width(), qreal(area.height()) / frame.height());
    const qreal width = area.width() / scale;
    const qreal height = area.height() / scale;
    return QRectF((frame.width() - width) / 2, (frame.height() - height) / 2, width, height);
}

std::optional<qint64> textureOf(const std::shared_ptr<VideoRenderer> &renderer)
{
    const auto *engineRenderer = dynamic_cast<const EngineVideoRenderer *>(renderer.get());
    return engineRenderer ? engineRenderer->textureId() : std::nullopt;
}

} // namespace

VideoStreamView::VideoStreamView(std::shared_ptr<VideoRenderer> renderer, const QString &placeholder, bool mirror,
                                 QWidget *parent)
    : QWidget(parent),
      m_mirror(mirror),
      m_placeholder(new QLabel(placeholder, this))
{
    const AppTheme &theme = AppTheme::light();
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setFont(theme.body.font());
    setTextColor(m_placeholder, theme.callPlaceholder);

    m_throttle.setSingleShot(true);
    m_throttle.setTimerType(Qt::PreciseTimer);
    connect(&m_throttle, &QTimer::timeout, this, &VideoStreamView::repaintForFrame);
    connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, this, &VideoStreamView::frameArrived);
    m_texture = textureOf(renderer);
    showTexture();
}

void VideoStreamView::setRenderer(const std::shared_ptr<VideoRenderer> &renderer)
{
    const std::optional<qint64> texture = textureOf(renderer);
    if (texture == m_texture)
        return;
    m_texture = texture;
    showTexture();
}

void VideoStreamView::showTexture()
{
    m_throttle.stop();
    m_placeholder->setVisible(!m_texture && !m_placeholder->text().isEmpty());
    // The picture covers every pixel, so nothing behind it needs painting.
    setAttribute(Qt::WA_OpaquePaintEvent, m_texture.has_value());
    update();
}

void VideoStreamView::resizeEvent(QResizeEvent *)
{
    m_placeholder->setGeometry(rect());
}

void VideoStreamView::frameArrived(qint64 textureId)
{
    if (textureId != m_texture || m_throttle.isActive())
        return;
    const QScreen *display = screen();
    const qreal refreshHz = display && display->refreshRate() > 0 ? display->refreshRate() : 60;
    const qint64 periodNs = qint64(1e9 / refreshHz);
    // Paints for other reasons (an overlay changing) do not count: they may
    // cover only part of the view.
    const qint64 sinceNs = m_lastFrameUpdate.isValid() ? m_lastFrameUpdate.nsecsElapsed() : periodNs;
    if (sinceNs >= periodNs)
        repaintForFrame();
    else
        m_throttle.start(int(std::ceil(double(periodNs - sinceNs) / 1e6)));
}

void VideoStreamView::repaintForFrame()
{
    m_lastFrameUpdate.start();
    update();
}

void VideoStreamView::paintEvent(QPaintEvent *event)
{
    if (!m_texture)
        return;
    QPainter painter(this);
    // Shared with the registry, not copied: the next frame replaces it there.
    const QImage frame = FrameRegistry::instance().latestFrame(*m_texture);
    if (frame.isNull() || width() <= 0 || height() <= 0) {
        painter.fillRect(rect(), AppTheme::light().callBackground);
        return;
    }
    const QRectF source = coveredPart(frame.size(), size());
    const QTransform flip = m_mirror ? QTransform(-1, 0, 0, 1, width(), 0) : QTransform();
    // One rectangle at a time: opaque overlays cut holes in the update, and
    // a clip of several rectangles would leave Qt's fast scaled blit for a
    // per-pixel path several times slower.
    for (const QRect &part : event->region()) {
        painter.resetTransform();
        painter.setClipRect(part);
        painter.setTransform(flip);
        painter.drawImage(QRectF(rect()), frame, source);
    }
}

} // namespace halvern
