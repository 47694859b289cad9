#pragma once

// The parts of the sidebar: its rows, the avatar and badge they draw, and the footer.

#include "lobby/contact_row.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QStaticText>
#include <QWidget>

#include <optional>

class QPushButton;

namespace halvern {

class AppState;

namespace sidebar {

enum class Presence { online, busy, offline };

// A pill with an unread count, white on primary.
class UnreadBadge : public QLabel {
    Q_OBJECT

public:
    explicit UnreadBadge(QWidget *parent);
    void setCount(int count);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The presence dot over a contact's avatar, with a white ring.
class PresenceDot : public QWidget {
    Q_OBJECT

public:
    static constexpr int diameter = 11;
    static constexpr int ring = 2;

    explicit PresenceDot(QWidget *parent);
    void setPresence(Presence presence);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Presence m_presence = Presence::offline;
};

// What a row shows; a row repaints only when this changes.
struct RowContent {
    QString title;
    QString preview;
    QString time;
    int unread = 0;
    bool selected = false;
    std::optional<Presence> presence;

    bool operator==(const RowContent &) const = default;
};

// One tappable conversation row, painted in one piece: avatar, title,
// preview, time; the badge and the presence dot are child elements.
class ConversationRow : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int height = 64;

    ConversationRow(bool lobby, const QString &badgeKey, QWidget *parent);
    void setContent(const RowContent &content);
    const RowContent &content() const { return m_content; }
    // The title as drawn at the row's width, cut to fit.
    QString shownTitle();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The texts as drawn at one width: shaped once, not at every paint.
    struct Texts {
        int width = -1;
        QString avatar;
        QStaticText time;
        QStaticText title;
        QStaticText preview;
        QPointF timeAt;
        QPointF titleAt;
        QPointF previewAt;
    };

    void placeChildren();
    void layoutTexts();

    const bool m_lobby;
    RowContent m_content;
    std::optional<Texts> m_texts;
    UnreadBadge *m_badge;
    PresenceDot *m_dot = nullptr;
};

class LobbyRow : public ConversationRow {
    Q_OBJECT

public:
    explicit LobbyRow(QWidget *parent);
};

class ContactRowWidget : public ConversationRow {
    Q_OBJECT

public:
    ContactRowWidget(const QString &peerId, QWidget *parent);
    const QString &peerId() const { return m_peerId; }

private:
    const QString m_peerId;
};

// "Start chat with <query>", under the contact rows.
class StartChatRow : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int height = 52;

    explicit StartChatRow(QWidget *parent);
    void setQuery(const QString &query);
    const QString &query() const { return m_query; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_query;
};

// The rows stacked top to bottom at their fixed heights; only placed anew
// when their order or the width changes. The list is one stop of the Tab
// order: Up, Down, Home and End move its current row, Enter and Space open it.
class RowList : public QWidget {
    Q_OBJECT

public:
    explicit RowList(QWidget *parent);
    void setRows(QList<QWidget *> rows);
    // The row the keyboard is on, or null.
    QAbstractButton *currentRow() const { return m_current; }
    void setCurrentRow(QAbstractButton *row);
    // True when `row` is the current row of a focused list.
    static bool showsFocusOn(const QWidget *row);

signals:
    // Enter or Space opened the current row.
    void rowOpened();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void place();
    QList<QAbstractButton *> shownRows() const;

    QList<QPointer<QWidget>> m_rows;
    QPointer<QAbstractButton> m_current;
};

// The user's own state at the foot of the sidebar.
class SidebarFooter : public QWidget {
    Q_OBJECT

public:
    SidebarFooter(AppState &state, QWidget *parent);
    void redraw();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppState &m_state;
    QLabel *m_id;
    QLabel *m_profile;
    QLabel *m_connection;
    QLabel *m_message;
    QString m_announced;
    QLabel *m_calling;
    QPushButton *m_hangUp;
};

} // namespace sidebar
} // namespace halvern
