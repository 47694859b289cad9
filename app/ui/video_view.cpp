/*
 * Shows the latest frame of one video stream, picked by texture id, scaled to cover the widget,
 * optionally mirrored and with rounded corners. When there is no texture, a placeholder label is
 * shown instead. A renderer is reduced to that texture id. The registry's frameAvailable signal
 * triggers repaints, limited to one per display refresh period through a single-shot timer.
 * paintEvent then pulls the newest image from the registry.
 */
#include "ui/video_view.h"

#include "call/engine_video_renderer.h"
#include "frame_registry.h"
#include "ui/app_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

namespace halvern {

namespace {

// The part of a frame that covers `area` with the aspect ratio kept: the
// overflow on the longer side is cut evenly from both ends.
QRectF coveredPart(const QSize &frame, const QSize &area)
{
    // The larger ratio makes the frame fill both sides: 640×480 into 200×100 gives scale 0.3125
    // and a 640×320 source rect starting at y = 80.
    const qreal scale = std::max(qreal(area.width()) / frame.width(), qreal(area.height()) / frame.height());
    const qreal width = area.width() / scale;
    const qreal height = area.height() / scale;
    return QRectF((frame.width() - width) / 2, (frame.height() - height) / 2, width, height);
}

std::optional<qint64> textureOf(const std::shared_ptr<VideoRenderer> &renderer)
{
    // Only engine renderers carry a texture id; a null or other renderer gives none, and the
    // placeholder is shown.
    const auto *engineRenderer = dynamic_cast<const EngineVideoRenderer *>(renderer.get());
    return engineRenderer ? engineRenderer->textureId() : std::nullopt;
}

} // namespace

VideoStreamView::VideoStreamView(std::shared_ptr<VideoRenderer> renderer, const QString &placeholder, bool mirror,
                                 QWidget *parent)
    : QWidget(parent), m_mirror(mirror), m_placeholder(new QLabel(placeholder, this))
{
    const AppTheme &theme = AppTheme::light();
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setFont(theme.body.font());
    QPalette ink = m_placeholder->palette();
    ink.setColor(QPalette::WindowText, theme.callPlaceholder);
    m_placeholder->setPalette(ink);

    // A precise single-shot timer defers the repaint for a frame that arrives too soon after the
    // last paint.
    m_throttle.setSingleShot(true);
    m_throttle.setTimerType(Qt::PreciseTimer);
    connect(&m_throttle, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, this, &VideoStreamView::frameArrived);
    m_texture = textureOf(renderer);
    showTexture();
}

QString VideoStreamView::placeholder() const
{
    return m_placeholder->text();
}

void VideoStreamView::setRenderer(const std::shared_ptr<VideoRenderer> &renderer)
{
    const std::optional<qint64> texture = textureOf(renderer);
    // The same texture, including none before and after, changes nothing.
    if (texture == m_texture)
        return;
    m_texture = texture;
    showTexture();
}

void VideoStreamView::showTexture()
{
    m_throttle.stop();
    m_placeholder->setVisible(!m_texture && !m_placeholder->text().isEmpty());
    updateOpacity();
    update();
}

void VideoStreamView::setCornerRadius(qreal radius)
{
    m_radius = radius;
    updateOpacity();
    update();
}

// A square picture covers every pixel, so nothing behind it needs painting.
void VideoStreamView::updateOpacity()
{
    // With rounded corners the corner pixels stay unpainted, and without a texture paintEvent
    // draws nothing, so both cases stay non-opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, m_texture && m_radius <= 0);
}

void VideoStreamView::resizeEvent(QResizeEvent *)
{
    m_placeholder->setGeometry(rect());
}

void VideoStreamView::frameArrived(qint64 textureId)
{
    // Frames of other streams are ignored, and a pending timer already covers this one.
    if (textureId != m_texture || m_throttle.isActive())
        return;
    const QScreen *display = screen();
    // Falls back to 60 Hz when there is no screen or it reports no rate, giving a period of
    // 16,666,666 ns.
    const qreal refreshHz = display && display->refreshRate() > 0 ? display->refreshRate() : 60;
    const qint64 periodNs = qint64(1e9 / refreshHz);
    // Before the first paint a full period counts as elapsed, so the first frame repaints at once.
    const qint64 sinceNs = m_lastPaint.isValid() ? m_lastPaint.nsecsElapsed() : periodNs;
    if (sinceNs >= periodNs)
        update();
    else
        m_throttle.start(int(std::ceil(double(periodNs - sinceNs) / 1e6)));
}

void VideoStreamView::paintEvent(QPaintEvent *)
{
    // The timestamp is taken even when nothing is drawn, so the throttle counts from every paint.
    m_lastPaint.start();
    if (!m_texture)
        return;
    QPainter painter(this);
    if (m_radius > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath corners;
        corners.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.setClipPath(corners);
    }
    // Shared with the registry, not copied: the next frame replaces it there.
    const QImage frame = FrameRegistry::instance().latestFrame(*m_texture);
    if (frame.isNull() || width() <= 0 || height() <= 0) {
        // No frame yet, or an empty widget: the call background is shown instead.
        painter.fillRect(rect(), AppTheme::light().callBackground);
        return;
    }
    if (m_mirror) {
        // Translating by the width and scaling x by -1 flips the picture horizontally.
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    painter.drawImage(QRectF(rect()), frame, coveredPart(frame.size(), size()));
}

} // namespace halvern
