#include "ui/call/call_button.h"

#include "ui/common/app_theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

namespace halvern {

namespace {

constexpr int paddingH = 20;
constexpr int paddingV = 10;
constexpr qreal focusRing = 2;

QColor fillOf(CallButton::Tone tone)
{
    const AppTheme &theme = AppTheme::light();
    switch (tone) {
    case CallButton::Tone::accept:
        return theme.primary;
    case CallButton::Tone::danger:
        return theme.danger;
    case CallButton::Tone::neutral:
        break;
    }
    return theme.surface;
}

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
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLabel(text);
}

void CallButton::setLabel(const QString &text)
{
    if (text == this->text())
        return;
    setText(text);
    setAccessibleName(text);
    m_label->setText(text);
    updateToolTip();
}

void CallButton::setShortcutText(const QString &keys)
{
    m_shortcutText = keys;
    updateToolTip();
}

void CallButton::updateToolTip()
{
    setToolTip(m_shortcutText.isEmpty() ? QString() : text() + QLatin1String(" (") + m_shortcutText + QLatin1Char(')'));
}

// Enter presses a focused call button as Space does: Accept is where the
// keyboard lands when a call rings.
void CallButton::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CallButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = fillOf(m_tone);
    if (isDown())
        fill = fill.darker(125);
    else if (underMouse() && isEnabled())
        fill = fill.darker(110);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, radius, radius);
    // Clicks never take the focus, so a ring means the keyboard is here: the
    // primary ring on the edge, with a gap of the label's colour inside it on
    // a filled button so it shows on any fill.
    if (hasFocus()) {
        const AppTheme &theme = AppTheme::light();
        painter.setBrush(Qt::NoBrush);
        if (m_tone != Tone::neutral) {
            const qreal gap = focusRing * 1.5 + 1;
            painter.setPen(QPen(theme.onPrimary, focusRing));
            painter.drawRoundedRect(box.adjusted(gap, gap, -gap, -gap), radius - gap, radius - gap);
        }
        const qreal inset = focusRing / 2;
        painter.setPen(QPen(theme.primary, focusRing));
        painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
    }
}

} // namespace halvern
