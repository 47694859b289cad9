/*
 * Draws the sidebar's rows: a conversation row (the lobby or a contact) with an avatar, title,
 * message preview, time, unread badge and an optional presence dot, and a row offering to start a
 * chat with a typed query. ConversationRow stores the content handed to setContent, updates its
 * child badge and dot, and rebuilds its spoken name from it. It also drops a cache of laid-out
 * static texts, which paintEvent and shownTitle rebuild whenever it is missing or was made for
 * another width. Child widgets are placed again after each content change and each resize. Every
 * colour and font comes from the light theme.
 */
#include "ui/common/app_theme.h"
#include "ui/common/icons.h"
#include "ui/common/plain_text.h"
#include "ui/sidebar/sidebar.h"
#include "ui/sidebar/sidebar_parts.h"

#include <QPainter>
#include <QPainterPath>

namespace halvern::sidebar {

namespace {

constexpr int padding = 12;
constexpr int avatarSize = 36;
// 12 + 36 + 12 = 60: text starts after the left padding, the avatar and a 12-pixel gap.
constexpr int textLeft = padding + avatarSize + 12;
// Caps what is flattened and measured for elision, so a 4,000-character message costs no more to
// lay out than a 300-character one.
constexpr int previewChars = 300;
// A screen reader hears the start of a long message, not all 4,000 characters.
constexpr int spokenPreviewChars = 100;

// Offline breaks out of the switch, so the return after it also covers any value outside the three
// cases.
QString presenceLabel(Presence presence)
{
    switch (presence) {
    case Presence::online:
        return QStringLiteral("online");
    case Presence::busy:
        return QStringLiteral("busy");
    case Presence::offline:
        break;
    }
    return QStringLiteral("offline");
}

// Same shape as presenceLabel: the fallback after the switch gives the offline colour.
QColor presenceColor(Presence presence)
{
    const AppTheme &theme = AppTheme::light();
    switch (presence) {
    case Presence::online:
        return theme.online;
    case Presence::busy:
        return theme.busy;
    case Presence::offline:
        break;
    }
    return theme.offline;
}

// What a screen reader says for a row: its visible texts in reading order.
QString spokenText(const RowContent &content)
{
    // The title always comes first; e.g. title "Ann", online, preview "hi", time "10:02" and 3
    // unread are joined as "Ann, online, hi, 10:02, 3 unread".
    QStringList parts{content.title};
    if (content.presence)
        parts.append(presenceLabel(*content.presence));
    if (!content.preview.isEmpty()) {
        // One character over the limit is kept so the check below can tell an exact 100-character
        // preview, which stays whole, from a longer one, which is cut to 100 characters plus an
        // ellipsis.
        QString preview = singleLine(content.preview.left(spokenPreviewChars + 1));
        if (preview.size() > spokenPreviewChars)
            preview = preview.left(spokenPreviewChars) + QChar(0x2026);
        parts.append(preview);
    }
    if (!content.time.isEmpty())
        parts.append(content.time);
    // A zero or negative count adds nothing.
    if (content.unread > 0)
        parts.append(QString::number(content.unread) + QLatin1String(" unread"));
    return parts.join(QLatin1String(", "));
}

// Selection wins over hover; a row that is neither is not filled, so whatever is behind it shows.
void fillRow(QPainter &painter, const QRect &rect, bool selected, bool hovered)
{
    const AppTheme &theme = AppTheme::light();
    if (selected)
        painter.fillRect(rect, theme.highlight);
    else if (hovered)
        painter.fillRect(rect, theme.background);
}

// The round avatar: the lobby's speech bubbles, or a peer's letter.
void paintAvatar(QPainter &painter, const QRectF &circle, bool lobby, const QString &letter)
{
    const AppTheme &theme = AppTheme::light();
    // save and restore keep the antialiasing, pen, brush and font set here out of the caller's
    // later drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.background);
    painter.drawEllipse(circle);
    if (lobby) {
        // The icon is 56% of the circle, centred on it: a 36-pixel avatar gets a 20.16-pixel icon.
        const qreal icon = circle.width() * 0.56;
        paintIcon(painter, Icon::conversation,
                  QRectF(circle.center() - QPointF(icon / 2, icon / 2), QSizeF(icon, icon)), theme.primary);
    } else {
        painter.setPen(theme.primary);
        // The letter's size is 44% of the circle's height, about 15.8 for a 36-pixel avatar.
        painter.setFont(AppTheme::font(circle.height() * 0.44, QFont::DemiBold));
        painter.drawText(circle, Qt::AlignCenter, letter);
    }
    painter.restore();
}

} // namespace

UnreadBadge::UnreadBadge(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setFont(AppTheme::font(11, QFont::DemiBold));
    // Stays hidden until setCount receives a positive count.
    hide();
}

void UnreadBadge::setCount(int count)
{
    // Text and accessible name are set even for zero, and resize keeps the geometry matching the
    // new text width.
    setText(QString::number(count));
    setAccessibleName(text() + QLatin1String(" unread"));
    resize(sizeHint());
    setVisible(count > 0);
}

QSize UnreadBadge::sizeHint() const
{
    // The text advance plus 12 pixels of margin, never under 20, so short text gives a 20×20
    // circle and longer text a pill.
    const int textWidth = fontMetrics().horizontalAdvance(text()) + 12;
    return QSize(qMax(20, textWidth), 20);
}

void UnreadBadge::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = AppTheme::light();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.primary);
    // A radius of half the height turns the ends into semicircles.
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    painter.setPen(theme.onPrimary);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

PresenceDot::PresenceDot(QWidget *parent) : QWidget(parent)
{
    // The outer disc, in the surface colour, shows as a ring of width ring around the coloured
    // dot.
    setFixedSize(diameter + 2 * ring, diameter + 2 * ring);
    setAccessibleName(presenceLabel(m_presence));
}

void PresenceDot::setPresence(Presence presence)
{
    // An unchanged presence causes no repaint.
    if (presence == m_presence)
        return;
    m_presence = presence;
    setAccessibleName(presenceLabel(presence));
    update();
}

void PresenceDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::light().surface);
    painter.drawEllipse(QRectF(rect()));
    painter.setBrush(presenceColor(m_presence));
    painter.drawEllipse(QRectF(ring, ring, diameter, diameter));
}

// The badge is created here and named by badgeKey; the presence dot is created only once content
// carries a presence.
ConversationRow::ConversationRow(bool lobby, const QString &badgeKey, QWidget *parent)
    : QAbstractButton(parent),
      m_lobby(lobby),
      m_badge(new UnreadBadge(this))
{
    setFixedHeight(height);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // The list takes the keyboard and shows which row it is on.
    setFocusPolicy(Qt::NoFocus);
    m_badge->setObjectName(badgeKey);
}

void ConversationRow::setContent(const RowContent &content)
{
    // Equal content is skipped only after an earlier call has set the accessible name, so the
    // first call always runs in full even if its content equals the default.
    if (content == m_content && !accessibleName().isEmpty())
        return;
    // Compared before m_content is overwritten below.
    const bool badgeChanged = content.unread != m_content.unread;
    m_content = content;
    if (content.presence) {
        // The dot is made on the first content with a presence; later calls only update it.
        if (!m_dot) {
            m_dot = new PresenceDot(this);
            m_dot->show();
        }
        m_dot->setPresence(*content.presence);
    }
    // Empty badge text means setCount has never run, so the first call sets the count even when
    // unread matches the default.
    if (badgeChanged || m_badge->text().isEmpty())
        m_badge->setCount(content.unread);
    setAccessibleName(spokenText(content));
    // Dropping the cache makes the next paint or shownTitle lay the texts out again.
    m_texts.reset();
    placeChildren();
    update();
}

void ConversationRow::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeChildren();
}

void ConversationRow::placeChildren()
{
    // height is the row's fixed-height constant, so the avatar is centred vertically in the row.
    const int avatarTop = (height - avatarSize) / 2;
    // Puts the dot over the avatar's lower-right corner; its coloured disc reaches ring + 1 pixels
    // past the avatar's right and bottom edges.
    if (m_dot)
        m_dot->move(padding + avatarSize - PresenceDot::diameter + 1,
                    avatarTop + avatarSize - PresenceDot::diameter + 1);
    // The badge sits below the time when there is one, else centred on the row.
    const int badgeTop = m_content.time.isEmpty() ? (height - m_badge->height()) / 2 : 34;
    m_badge->move(width() - padding - m_badge->width(), badgeTop);
}

void ConversationRow::layoutTexts()
{
    const AppTheme &theme = AppTheme::light();
    Texts texts;
    // The width is stored so that a resize invalidates the cache.
    texts.width = width();
    texts.avatar = m_lobby ? QString() : avatarText(m_content.title);
    const int right = width() - padding;
    int timeWidth = 0;
    if (!m_content.time.isEmpty()) {
        const QFontMetrics metrics(theme.small.font());
        timeWidth = metrics.horizontalAdvance(m_content.time);
        texts.time.setText(m_content.time);
        // The time is right-aligned and centred vertically in an 18-pixel band that starts at y =
        // 12.
        texts.timeAt = QPointF(right - timeWidth, 12 + (18 - metrics.height()) / 2.0);
    }
    const bool twoLines = !m_content.preview.isEmpty();
    // The badge reserves its width plus an 8-pixel gap, but only while there are unread messages.
    const int badgeSpace = m_content.unread > 0 ? m_badge->width() + 8 : 0;
    // With a time, the title leaves room only for the time, because the badge then sits on the
    // preview line. E.g. width 300 and a 40-pixel time give titleRight 240 and a 180-pixel title.
    const int titleRight = right - (timeWidth > 0 ? timeWidth + 8 : badgeSpace);
    const QFontMetrics titleMetrics(theme.mediumTitle.font());
    texts.title.setText(titleMetrics.elidedText(singleLine(m_content.title), Qt::ElideRight, titleRight - textLeft));
    // With a preview, the title goes in the top band at y = 12; without one, its 20-pixel band is
    // centred in the row.
    texts.titleAt = QPointF(textLeft, (twoLines ? 12 : (height - 20) / 2) + (20 - titleMetrics.height()) / 2.0);
    if (twoLines) {
        const QFontMetrics metrics(AppTheme::font(13));
        // A row never shows more than the start of a long message.
        const QString line = singleLine(m_content.preview.left(previewChars));
        // The preview leaves room for the badge that shares its line.
        texts.preview.setText(metrics.elidedText(line, Qt::ElideRight, right - badgeSpace - textLeft));
        texts.previewAt = QPointF(textLeft, 34 + (18 - metrics.height()) / 2.0);
    }
    // Plain-text format shows markup in names or messages exactly as typed.
    for (QStaticText *text : {&texts.time, &texts.title, &texts.preview}) {
        text->setTextFormat(Qt::PlainText);
        text->setPerformanceHint(QStaticText::AggressiveCaching);
    }
    m_texts = std::move(texts);
}

// Returns the title as elided for the current width, laying the texts out first if needed.
QString ConversationRow::shownTitle()
{
    if (!m_texts || m_texts->width != width())
        layoutTexts();
    return m_texts->title.text();
}

void ConversationRow::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = AppTheme::light();
    if (!m_texts || m_texts->width != width())
        layoutTexts();
    QPainter painter(this);
    // underMouse drives the hover fill; WA_Hover, set in the constructor, repaints the row on
    // enter and leave.
    fillRow(painter, rect(), m_content.selected, underMouse());
    paintAvatar(painter, QRectF(padding, (height - avatarSize) / 2.0, avatarSize, avatarSize), m_lobby,
                m_texts->avatar);
    painter.setFont(theme.small.font());
    painter.setPen(theme.mutedText);
    // Time and preview are drawn even when absent; their static texts are then empty.
    painter.drawStaticText(m_texts->timeAt, m_texts->time);
    painter.setFont(theme.mediumTitle.font());
    painter.setPen(theme.mediumTitle.color);
    painter.drawStaticText(m_texts->titleAt, m_texts->title);
    painter.setFont(AppTheme::font(13));
    painter.setPen(theme.mutedText);
    painter.drawStaticText(m_texts->previewAt, m_texts->preview);
    // The ring is drawn only when the list reports that its keyboard position is on this row.
    if (RowList::showsFocusOn(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 1, -2, -1), 8);
}

LobbyRow::LobbyRow(QWidget *parent) : ConversationRow(true, QStringLiteral("sidebar-unread-lobby"), parent)
{
    setObjectName(QStringLiteral("sidebar-row-lobby"));
}

ContactRowWidget::ContactRowWidget(const QString &peerId, QWidget *parent)
    : ConversationRow(false, QLatin1String("sidebar-unread-") + peerId, parent),
      m_peerId(peerId)
{
    setObjectName(QLatin1String("sidebar-row-") + peerId);
    // Starts with the peer id as title and offline presence, which also creates the dot named on
    // the next line.
    setContent(RowContent{peerId, {}, {}, 0, false, Presence::offline});
    // Depends on the setContent call above having created the dot.
    findChild<PresenceDot *>()->setObjectName(QLatin1String("presence-") + peerId);
}

StartChatRow::StartChatRow(QWidget *parent) : QAbstractButton(parent)
{
    setFixedHeight(height);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // Stays hidden until its owner shows it.
    hide();
}

void StartChatRow::setQuery(const QString &query)
{
    // An unchanged query leaves the name, text and accessible name as they are.
    if (query == m_query)
        return;
    m_query = query;
    setObjectName(QLatin1String("sidebar-start-") + query);
    setText(QLatin1String("Start chat with ") + query);
    setAccessibleName(text());
    update();
}

void StartChatRow::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = AppTheme::light();
    QPainter painter(this);
    fillRow(painter, rect(), false, underMouse());
    const qreal icon = 24;
    paintIcon(painter, Icon::addConversation,
              QRectF(padding + (avatarSize - icon) / 2, (height - icon) / 2, icon, icon), theme.primary);
    painter.setFont(theme.body.font());
    painter.setPen(theme.text);
    // The text runs from textLeft to the right padding and is elided to fit.
    const int textWidth = width() - textLeft - padding;
    painter.drawText(QRect(textLeft, 0, textWidth, height), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, textWidth));
    if (RowList::showsFocusOn(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 1, -2, -1), 8);
}

} // namespace halvern::sidebar
