/*
 * Draws a pill-shaped push button whose fill and text colour come from its tone, with the text
 * held by a child label laid out inside fixed padding. The constructor sets up font, cursor, hover
 * tracking and the label, then routes the first text through setLabel, which keeps the button
 * text, accessible name and label in step. focusInEvent records whether focus arrived by Tab or
 * Backtab, and paintEvent reads that flag to draw the focus ring and darkens the fill while
 * pressed or hovered.
 */
#include "ui/call_button.h"

#include "ui/app_theme.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace halvern {

namespace {

constexpr int paddingH = 20;
constexpr int paddingV = 10;
constexpr qreal focusRing = 2;

// The neutral tone falls out of the switch to the surface colour; accept and danger take primary
// and callError.
QColor fillOf(CallButton::Tone tone)
{
    const AppTheme &theme = AppTheme::light();
    switch (tone) {
    case CallButton::Tone::accept:
        return theme.primary;
    case CallButton::Tone::danger:
        return theme.callError;
    case CallButton::Tone::neutral:
        break;
    }
    return theme.surface;
}

// Only neutral uses the ordinary text colour; both filled tones share onPrimary.
QColor inkOf(CallButton::Tone tone)
{
    const AppTheme &theme = AppTheme::light();
    return tone == CallButton::Tone::neutral ? theme.text : theme.onPrimary;
}

} // namespace

CallButton::CallButton(const QString &text, Tone tone, QWidget *parent)
    : QAbstractButton(parent),
      m_tone(tone),
      m_label(new QLabel(this))
{
    const AppTheme &theme = AppTheme::light();
    setFont(theme.body.font());
    setCursor(Qt::PointingHandCursor);
    // A click does not take the focus: the ring shows only for keyboard users.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);

    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A button's children would otherwise take the button-text role.
    m_label->setForegroundRole(QPalette::WindowText);
    setTextColor(m_label, inkOf(tone));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(paddingH, paddingV, paddingH, paddingV);
    layout->addWidget(m_label);
    // With a fixed policy the button keeps its size hint: the label's own size plus 20 pixels each
    // side and 10 above and below.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLabel(text);
}

void CallButton::setLabel(const QString &text)
{
    // An equal text returns early; an empty text at construction equals the empty initial text, so
    // the label and accessible name stay unset.
    if (text == this->text())
        return;
    setText(text);
    setAccessibleName(text);
    m_label->setText(text);
}

void CallButton::focusInEvent(QFocusEvent *event)
{
    // Any other reason, such as a programmatic setFocus, clears the flag, so the ring stays
    // hidden.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void CallButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = fillOf(m_tone);
    // Pressed wins over hover: darker(125) scales the colour's value to 1/1.25, 80%, and
    // darker(110) to about 91%; a disabled button is never hover-darkened.
    if (isDown())
        fill = fill.darker(125);
    else if (underMouse() && isEnabled())
        fill = fill.darker(110);
    if (!isEnabled())
        painter.setOpacity(0.45);
    // The half-pixel inset keeps the antialiased edge inside the widget, and a radius of half the
    // height gives round ends.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, radius, radius);
    if (hasFocus() && m_keyboardFocus) {
        // With a 2-pixel ring the inset is 2: the pen is centred 2 pixels inside the box, so the
        // ring's outer edge sits 1 pixel within the fill, and the radius shrinks by the same 2 so
        // the curves stay concentric.
        const qreal inset = focusRing / 2 + 1;
        const AppTheme &theme = AppTheme::light();
        // The ring's colour contrasts with the fill: primary on the neutral surface, onPrimary on
        // the filled tones.
        painter.setPen(QPen(m_tone == Tone::neutral ? theme.primary : theme.onPrimary, focusRing));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
    }
}

} // namespace halvern
