#pragma once

#include "ui/chat/message_bubble.h"
#include "ui/chat/message_list_layout.h"
#include "ui/chat/message_list_selection.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace halvern {

class MessageListAccessibility;

// The messages of one conversation, newest at the bottom: one widget that
// paints the rows on screen and keeps a light layout object per message. Rows
// are changed one range at a time, so a new message or a new mark costs only
// its own row. Heights are exact for the rows on screen and measured for the
// others a slice at a time, the screen staying on the message it shows.
class MessageList : public QAbstractScrollArea {
    Q_OBJECT

public:
    struct Row {
        QString msgId;
        MessageBubble bubble;
    };

    explicit MessageList(QWidget *parent = nullptr);
    ~MessageList() override;

    // Rows are keyed this prefix followed by their message identifier.
    void setKeyPrefix(const QString &prefix) { m_keyPrefix = prefix; }
    const QString &keyPrefix() const { return m_keyPrefix; }

    int count() const { return int(m_rows.size()); }
    const QString &msgId(int row) const { return m_rows[size_t(row)]->msgId(); }
    const MessageBubble &bubble(int row) const { return m_rows[size_t(row)]->bubble(); }
    QString key(int row) const { return m_keyPrefix + msgId(row); }
    // -1 when no row has it.
    int rowOfMsgId(const QString &msgId) const;
    int rowOfKey(const QString &key) const;

    // Replaces `count` rows from `at` by `rows`; a message that stays keeps
    // what was measured of it.
    void replaceRows(int at, int count, const QList<Row> &rows);
    void setBubble(int row, const MessageBubble &bubble);

    // Viewport coordinates, laid out first.
    QRect rowRect(int row);
    QRect bubbleRect(int row);
    QRect textRect(int row);
    // The row whose band holds `y`, or -1 below the last row and on an empty list.
    int rowAt(int y);
    bool isAtEnd();
    void scrollToEnd();
    // True while some heights are still guessed.
    bool isMeasuring() const { return m_guessed > 0; }

    QString selectedText() const;
    const TextSelection &selection() const { return m_selection; }
    void selectText(TextPoint from, TextPoint to);
    // The message the keyboard is on (and a copy without a selection takes), or -1.
    int currentRow() const { return m_currentRow; }
    // The selection, else the whole message last clicked, goes to the clipboard.
    void copy();

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // What the screen shows: a row and how far its top is above the screen's,
    // or the end of the list.
    struct Anchor {
        QString msgId;
        int row = 0;
        int offset = 0;
        bool atEnd = false;
    };

    // Layout and measuring (message_list.cpp).
    void changedFrom(int row);
    void keepAnchor(bool atEndStays);
    void layOut();
    void updateOffsets();
    int anchoredValue() const;
    bool measureRows(int top, int bottom);
    void measureSlice();
    void noteLayout(BubbleLayout &row, bool hadLayout);
    void dropFarLayouts(int first, int last);
    int guessed(const BubbleLayout &row) const { return row.isMeasured(m_frame) ? 0 : 1; }
    int rowAtContentY(int y) const;
    int contentHeight() const { return m_tops.back(); }
    int maxValue() const;
    // Selection (message_list_selection.cpp).
    TextPoint textPointAt(QPoint viewportPos, bool onCharacter = false);
    void copyText(const QString &text);
    void moveCurrent(int row, bool extend);
    void ensureRowVisible(int row);

    std::vector<std::unique_ptr<BubbleLayout>> m_rows;
    // m_tops[i] is the top of row i; the last entry is the end of the list.
    std::vector<int> m_tops{0};
    // Offsets are valid up to this row's top.
    int m_validTops = 0;
    // Row of each message identifier, rebuilt after edits other than appends.
    mutable QHash<QString, int> m_index;
    mutable bool m_indexValid = true;
    QString m_keyPrefix;

    BubbleFrame m_frame;
    int m_laidOutWidth = -1;
    bool m_layoutDirty = false;
    bool m_layoutPosted = false;
    bool m_inLayout = false;
    std::optional<Anchor> m_anchor;
    // Rows whose height at this width is still a guess: kept up as rows
    // change, at most too high until a measuring pass has seen every row.
    int m_guessed = 0;
    // The rows that took a text layout since the last drop (some may have lost it since).
    std::vector<BubbleLayout *> m_laidOut;
    QTimer m_measureTimer;

    TextSelection m_selection;
    bool m_dragging = false;
    // The row last clicked: what a copy without a selection takes.
    int m_currentRow = -1;
    // Where a keyboard selection of whole messages began.
    int m_selectionStartRow = -1;

    std::unique_ptr<MessageListAccessibility> m_accessibility;
    friend class MessageListAccessibility;
};

} // namespace halvern
