/*
 * Shows who is ringing and the Accept and Reject buttons, centred in a column below a painted top
 * bar. A StateWatcher reruns redraw on each state change, which reads the call peer again; the
 * buttons only forward to AppState. The caller's line is announced once, when the screen is built.
 */
#include "ui/call/incoming_screen.h"

#include "app_state.h"
#include "ui/common/announcer.h"
#include "ui/common/app_theme.h"
#include "ui/common/plain_text.h"
#include "ui/call/call_button.h"
#include "ui/common/state_watcher.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace halvern {

namespace {

constexpr int topBarHeight = 56;
constexpr int margin = 24;
constexpr int buttonGap = 16;
constexpr int gapAboveButtons = 24;
constexpr int gapBelowName = 4;
// Font size of the raw id line under the name.
constexpr int idSize = 12;

QLabel *centredLabel(const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = wrappingLabel(font, color, parent);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

} // namespace

IncomingScreen::IncomingScreen(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_caller(centredLabel(AppTheme::light().largeTitle.font(), AppTheme::light().largeTitle.color, this)),
      m_callerId(centredLabel(AppTheme::font(idSize), AppTheme::light().secondaryOnLight, this)),
      m_accept(new CallButton(QStringLiteral("Accept"), CallButton::Tone::accept, this)),
      m_reject(new CallButton(QStringLiteral("Reject"), CallButton::Tone::danger, this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The gap is the id line's own top margin, so it goes away together with that line when it is
    // hidden.
    m_callerId->setContentsMargins(0, gapBelowName, 0, 0);
    connect(m_accept, &CallButton::clicked, this, [this] { m_state.acceptIncoming(); });
    connect(m_reject, &CallButton::clicked, this, [this] { m_state.rejectIncoming(); });
    // A ring is answered by Enter or Space, or Tab to Reject.
    setFocusProxy(m_accept);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(buttonGap);
    buttons->addStretch();
    buttons->addWidget(m_accept);
    buttons->addWidget(m_reject);
    buttons->addStretch();

    auto *column = new QVBoxLayout(this);
    // The top margin clears the painted bar as well as the margin.
    column->setContentsMargins(margin, topBarHeight + margin, margin, margin);
    column->setSpacing(0);
    // Stretches above and below keep the name and buttons centred vertically.
    column->addStretch();
    column->addWidget(m_caller);
    column->addWidget(m_callerId);
    column->addSpacing(gapAboveButtons);
    column->addLayout(buttons);
    column->addStretch();

    new StateWatcher(state, this, [this] { redraw(); });
    redraw();
    // Announced after the first redraw, so the text already carries the caller's name.
    announce(this, m_caller->text());
}

void IncomingScreen::redraw()
{
    const std::optional<QString> &peer = m_state.callPeer();
    const QString name = peer ? m_state.displayName(*peer) : QStringLiteral("unknown");
    // Names pass through singleLine before being shown in the wrapping label.
    m_caller->setText(QLatin1String("Incoming call from ") + singleLine(name));
    const bool aliased = peer && m_state.aliasOf(*peer);
    if (aliased)
        m_callerId->setText(QLatin1Char('(') + singleLine(*peer) + QLatin1Char(')'));
    m_callerId->setVisible(aliased);
}

void IncomingScreen::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = AppTheme::light();
    QPainter painter(this);
    painter.fillRect(rect(), theme.background);
    painter.fillRect(QRect(0, 0, width(), topBarHeight), theme.surface);
    // A one-pixel line in the border colour along the bar's bottom edge.
    painter.fillRect(QRect(0, topBarHeight - 1, width(), 1), theme.border);
}

} // namespace halvern
