/*
 * Builds the single light theme and the small drawing helpers that screens use with it.
 */
#include "ui/common/app_theme.h"

#include <QLabel>
#include <QPainter>
#include <QWidget>

namespace halvern {

QFont TextStyle::font() const
{
    return AppTheme::font(size, weight);
}

QFont AppTheme::font(qreal pixelSize, QFont::Weight weight)
{
    QFont f;
    // Sizes are rounded to whole pixels, so 12.5 becomes 13.
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    return f;
}

QString AppTheme::filledButtonStyle(const QColor &fill) const
{
    // Hover darkens the given fill. Disabled always falls back to the border colour with muted
    // text, whatever the fill.
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                          " padding: 7px 16px; font-size: 14px; font-weight: 600; }"
                          " QPushButton:hover { background: %3; }"
                          " QPushButton:disabled { background: %4; color: %5; }")
        .arg(fill.name(), onPrimary.name(), fill.darker(115).name(), border.name(), mutedText.name());
}

const AppTheme &AppTheme::light()
{
    // A function-local static, built on the first call and shared afterwards.
    static const AppTheme theme;
    return theme;
}

// Overlay alphas are fractions of 255, rounded: 0.54 gives 138.
AppTheme::AppTheme()
    : primary(0x22, 0x6B, 0x70),
      onPrimary(Qt::white),
      text(0x20, 0x32, 0x3D),
      mutedText(0x58, 0x6B, 0x76),
      border(0xDC, 0xE3, 0xE7),
      background(0xF2, 0xF5, 0xF7),
      surface(Qt::white),
      highlight(0xDF, 0xEF, 0xED),
      error(0xB3, 0x3A, 0x3A),
      danger(0xC6, 0x28, 0x28),
      online(0x2E, 0x7B, 0x58),
      busy(0xB6, 0x6A, 0x19),
      offline(0x84, 0x91, 0x98),
      callBackground(Qt::black),
      callPlaceholder(255, 255, 255, qRound(0.70 * 255)),
      previewBorder(255, 255, 255, qRound(0.24 * 255)),
      previewFill(0, 0, 0, qRound(0.87 * 255)),
      statsFill(0, 0, 0, qRound(0.54 * 255)),
      statsText(Qt::white),
      callError(0xE5, 0x39, 0x35),
      callWarning(0xFF, 0xB3, 0x00),
      secondaryOnLight(0, 0, 0, qRound(0.54 * 255)),
      largeTitle{18, QFont::DemiBold, 1.25, text},
      mediumTitle{15, QFont::DemiBold, 1.3, text},
      body{15, QFont::Normal, 1.4, text},
      small{12, QFont::Normal, 1.35, mutedText}
{
}

void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius)
{
    // Saving and restoring keeps the caller's pen, brush and render hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppTheme::light().primary, 2));
    painter.setBrush(Qt::NoBrush);
    // The 2 px pen straddles the path, so an inset of 1 keeps the whole ring inside rect; a radius
    // of 0 or less draws square corners.
    const QRectF ring = rect.adjusted(1, 1, -1, -1);
    if (radius > 0)
        painter.drawRoundedRect(ring, radius, radius);
    else
        painter.drawRect(ring);
    painter.restore();
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    // An equal colour returns early, so no new palette is set.
    if (p.color(QPalette::WindowText) == color)
        return;
    p.setColor(QPalette::WindowText, color);
    widget->setPalette(p);
}

QLabel *wrappingLabel(const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Plain text format draws any markup in the content literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

} // namespace halvern
