/*
 * Draws the application's icons from vector paths on a 24-unit grid, scaled to whatever box they
 * are given. paintIcon fills an icon's filled path and strokes its outline path with round 2-unit
 * lines; each of the six icons defines exactly one of the two. makeIcon wraps this in a QIcon
 * engine that paints afresh for each size and mode, and IconView paints one icon into a widget.
 */
#include "ui/common/icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace halvern {

namespace {

// Paths on a 24-unit grid.
QPainterPath bubble(qreal x, qreal y, qreal w, qreal h, bool tailLeft)
{
    // A rounded box with a small triangular tail below its bottom edge, united into one path so a
    // stroke draws no line where they meet. Example: tailLeft with x 3 puts tx at 6, and the tail
    // runs from (4, y+h−1) down to (4, y+h+4) and back to (8, y+h−1).
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), 3, 3);
    QPainterPath tail;
    const qreal tx = tailLeft ? x + 3 : x + w - 3;
    tail.moveTo(tx - 2, y + h - 1);
    tail.lineTo(tailLeft ? tx - 2 : tx + 2, y + h + 4);
    tail.lineTo(tx + 2, y + h - 1);
    tail.closeSubpath();
    return path.united(tail);
}

QPainterPath outlinePath(Icon icon)
{
    QPainterPath path;
    switch (icon) {
    case Icon::search:
        path.addEllipse(QPointF(10, 10), 6, 6);
        path.moveTo(14.5, 14.5);
        path.lineTo(20, 20);
        break;
    case Icon::addConversation:
        path = bubble(3, 4, 18, 13, true);
        path.moveTo(12, 7.5);
        path.lineTo(12, 13.5);
        path.moveTo(9, 10.5);
        path.lineTo(15, 10.5);
        break;
    case Icon::rename:
        path.moveTo(4, 20);
        path.lineTo(5, 15);
        path.lineTo(15.5, 4.5);
        path.lineTo(19.5, 8.5);
        path.lineTo(9, 19);
        path.closeSubpath();
        path.moveTo(13, 7);
        path.lineTo(17, 11);
        break;
    default:
        break;
    }
    return path;
}

QPainterPath filledPath(Icon icon)
{
    QPainterPath path;
    switch (icon) {
    case Icon::conversation:
        // Two bubbles with tails on opposite sides, overlapped and united into one filled shape.
        path = bubble(2, 3, 14, 10, true).united(bubble(9, 9, 13, 9, false));
        break;
    case Icon::call: {
        // A handset: two ear pieces joined by a curved grip.
        path.moveTo(6.6, 10.8);
        path.cubicTo(8, 13.6, 10.4, 16, 13.2, 17.4);
        path.lineTo(15.4, 15.2);
        path.cubicTo(15.7, 14.9, 16.1, 14.8, 16.4, 14.9);
        path.cubicTo(17.5, 15.3, 18.7, 15.5, 20, 15.5);
        path.cubicTo(20.6, 15.5, 21, 15.9, 21, 16.5);
        path.lineTo(21, 20);
        path.cubicTo(21, 20.6, 20.6, 21, 20, 21);
        path.cubicTo(10.6, 21, 3, 13.4, 3, 4);
        path.cubicTo(3, 3.4, 3.4, 3, 4, 3);
        path.lineTo(7.5, 3);
        path.cubicTo(8.1, 3, 8.5, 3.4, 8.5, 4);
        path.cubicTo(8.5, 5.3, 8.7, 6.5, 9.1, 7.6);
        path.cubicTo(9.2, 7.9, 9.1, 8.3, 8.9, 8.6);
        path.closeSubpath();
        break;
    }
    case Icon::send:
        // An arrow whose back is notched in to (16, 12), closed into one filled shape.
        path.moveTo(3, 20.5);
        path.lineTo(22, 12);
        path.lineTo(3, 3.5);
        path.lineTo(3, 10);
        path.lineTo(16, 12);
        path.lineTo(3, 14);
        path.closeSubpath();
        break;
    default:
        break;
    }
    return path;
}

} // namespace

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // Grid units map onto the box: a 20 px box scales by 20/24, so the 2-unit stroke comes out at
    // about 1.7 px.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    const QPainterPath filled = filledPath(icon);
    if (!filled.isEmpty())
        painter.fillPath(filled, color);
    const QPainterPath outline = outlinePath(icon);
    if (!outline.isEmpty()) {
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outline);
    }
    painter.restore();
}

namespace {

class PathIconEngine final : public QIconEngine {
public:
    PathIconEngine(Icon icon, const QColor &color, const QColor &disabledColor)
        : m_icon(icon),
          m_color(color),
          m_disabledColor(disabledColor)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        paintIcon(*painter, m_icon, QRectF(rect), colorFor(mode));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` is in device pixels; the pixmap carries `scale` so it draws at size / scale.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        // The icon is painted at the full device size before the ratio is set, so no pixel is ever
        // resampled.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintIcon(painter, m_icon, QRectF(QPointF(0, 0), QSizeF(size)), colorFor(mode));
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    // Paths fit any size, so every requested size is returned as given.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    // The copy keeps the icon and both colours.
    QIconEngine *clone() const override { return new PathIconEngine(m_icon, m_color, m_disabledColor); }

private:
    // Disabled mode uses the disabled colour; every other mode uses the main one.
    QColor colorFor(QIcon::Mode mode) const { return mode == QIcon::Disabled ? m_disabledColor : m_color; }

    const Icon m_icon;
    const QColor m_color;
    const QColor m_disabledColor;
};

} // namespace

QIcon makeIcon(Icon icon, const QColor &color, const QColor &disabledColor)
{
    return QIcon(new PathIconEngine(icon, color, disabledColor));
}

IconView::IconView(Icon icon, const QColor &color, QWidget *parent) : QWidget(parent), m_icon(icon), m_color(color)
{
    // Clicks pass through to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintIcon(painter, m_icon, QRectF(rect()), m_color);
}

} // namespace halvern
