#pragma once

#include <QColor>
#include <QFont>

class QLabel;

class QPainter;
class QRectF;
class QWidget;

namespace halvern {

// One text style: pixel size, weight, line height as a multiple of the size, colour.
struct TextStyle {
    qreal size;
    QFont::Weight weight;
    qreal lineHeight;
    QColor color;

    QFont font() const;
    // The height of one line of this style, in logical pixels.
    qreal lineHeightPx() const { return size * lineHeight; }
};

// The application's one theme: every colour and text style a screen draws
// with comes from here.
class AppTheme {
public:
    // Built on first use, shared by every screen.
    static const AppTheme &light();

    // Palette, by role.
    QColor primary;
    QColor onPrimary;
    QColor text;
    QColor mutedText;
    QColor border;
    QColor background;
    QColor surface;
    QColor highlight;
    QColor error;
    // The fill of Reject and Hang up, under white text.
    QColor danger;
    QColor online;
    QColor busy;
    QColor offline;

    // The call screens: black ground, white overlays, red and amber warnings.
    QColor callBackground;
    QColor callPlaceholder;
    QColor previewBorder;
    QColor previewFill;
    QColor statsFill;
    QColor statsText;
    QColor callError;
    QColor callWarning;
    QColor secondaryOnLight;

    TextStyle largeTitle;
    TextStyle mediumTitle;
    TextStyle body;
    TextStyle small;

    // Input fields.
    qreal inputRadius = 12;
    qreal inputBorder = 1;
    qreal inputFocusedBorder = 1.5;
    int inputMarginH = 14;
    int inputMarginV = 12;

    // A font of the given pixel size and weight in the theme's family.
    static QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

    // A style sheet for a push button filled with `fill`, its label in on-primary.
    QString filledButtonStyle(const QColor &fill) const;

private:
    AppTheme();
};

// The ring every focused control shows: 2 px in the primary colour inside `rect`.
void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius);

// Sets the colour a label or line draws its text in; no change, no repaint.
void setTextColor(QWidget *widget, const QColor &color);

// A label of plain text that wraps, in `font` and `color`.
QLabel *wrappingLabel(const QFont &font, const QColor &color, QWidget *parent);

} // namespace halvern
