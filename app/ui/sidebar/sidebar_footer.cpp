/*
 * Shows the user's own state at the foot of the sidebar: id, profile, connection status, the last
 * error or how the last call ended, and an outgoing-call line with a hang-up button. redraw reads
 * every value from AppState each time it runs. Sidebar::redraw calls it, and the constructor calls
 * it once so the labels are filled from the start. paintEvent draws the background and a top
 * border line.
 */
#include "app_state.h"
#include "ui/common/announcer.h"
#include "ui/common/app_theme.h"
#include "ui/common/plain_text.h"
#include "ui/sidebar/sidebar_parts.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvern::sidebar {

namespace {

// Maps each end reason to a sentence. replaced has no case of its own and falls out of the switch
// to the final return, as would any value not listed.
QString endSentence(EndReason reason)
{
    switch (reason) {
    case EndReason::localHangup:
        return QStringLiteral("Call ended.");
    case EndReason::remoteHangup:
        return QStringLiteral("The other side hung up.");
    case EndReason::rejected:
        return QStringLiteral("The call was rejected.");
    case EndReason::peerGone:
        return QStringLiteral("The other side disconnected.");
    case EndReason::signalingLost:
        return QStringLiteral("Connection lost.");
    case EndReason::mediaFailed:
        return QStringLiteral("The media connection failed.");
    case EndReason::callFailed:
        return QStringLiteral("The call could not be started.");
    case EndReason::noAnswer:
        return QStringLiteral("No answer.");
    case EndReason::setupFailed:
        return QStringLiteral("The call could not be set up.");
    case EndReason::notConnected:
        return QStringLiteral("The call could not be connected.");
    case EndReason::replaced:
        break;
    }
    return QStringLiteral("Signed in elsewhere.");
}

} // namespace

SidebarFooter::SidebarFooter(AppState &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    const AppTheme &theme = AppTheme::light();
    setObjectName(QStringLiteral("sidebar-footer"));
    // The id label can be selected with the mouse so the user can copy their id.
    m_id = wrappingLabel(theme.body.font(), theme.text, this);
    m_id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_profile = wrappingLabel(theme.small.font(), theme.mutedText, this);
    m_connection = wrappingLabel(theme.small.font(), theme.mutedText, this);
    m_message = wrappingLabel(theme.small.font(), theme.mutedText, this);
    m_message->setObjectName(QStringLiteral("sidebar-message"));
    m_calling = wrappingLabel(theme.body.font(), theme.text, this);
    m_hangUp = new QPushButton(QStringLiteral("Hang up"), this);
    m_hangUp->setObjectName(QStringLiteral("footer-hangup"));
    m_hangUp->setCursor(Qt::PointingHandCursor);
    m_hangUp->setStyleSheet(theme.filledButtonStyle(theme.error));
    connect(m_hangUp, &QPushButton::clicked, this, [this] { m_state.hangUp(); });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(4);
    for (QWidget *w :
         {static_cast<QWidget *>(m_id), static_cast<QWidget *>(m_profile), static_cast<QWidget *>(m_connection),
          static_cast<QWidget *>(m_message), static_cast<QWidget *>(m_calling)})
        layout->addWidget(w);
    layout->addWidget(m_hangUp, 0, Qt::AlignLeft);
    redraw();
}

void SidebarFooter::redraw()
{
    const AppTheme &theme = AppTheme::light();
    m_id->setText(QLatin1String("Your ID: ") + m_state.myId().value_or(QStringLiteral("(connecting...)")));
    m_profile->setText(QLatin1String("Profile: ") + m_state.profileName());
    m_connection->setText(QLatin1String("Connection: ") + nameOf(m_state.connectionStatus()));

    // An error wins over the end reason, so the two never show together. An error is drawn in the
    // error colour, an end reason in the muted colour.
    if (const auto &error = m_state.lastError()) {
        m_message->setText(*error);
        setTextColor(m_message, theme.error);
    } else if (const auto reason = m_state.lastEndReason()) {
        m_message->setText(endSentence(*reason));
        setTextColor(m_message, theme.mutedText);
    } else {
        m_message->clear();
    }
    // Hidden when empty, so the label takes no room in the layout.
    m_message->setVisible(!m_message->text().isEmpty());
    // A new error or call-end sentence is read out, once.
    if (m_message->text() != m_announced) {
        m_announced = m_message->text();
        if (!m_announced.isEmpty())
            announce(this, m_announced);
    }

    // The calling label and the hang-up button show only while the phase is calling. Outside that
    // phase the label keeps its old text but stays hidden.
    const bool calling = m_state.callPhase() == CallPhase::calling;
    if (calling)
        m_calling->setText(QLatin1String("Calling ")
                           + singleLine(m_state.displayName(m_state.callPeer().value_or(QString()))) + QChar(0x2026));
    m_calling->setVisible(calling);
    m_hangUp->setVisible(calling);
}

void SidebarFooter::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = AppTheme::light();
    QPainter painter(this);
    painter.fillRect(rect(), theme.background);
    // A one-pixel line in the border colour runs across the top and separates the footer from the
    // rows above.
    painter.fillRect(QRect(0, 0, width(), 1), theme.border);
}

} // namespace halvern::sidebar
