#pragma once

#include <QAccessible>
#include <QHash>
#include <QString>

namespace halvern {

class MessageList;

// Shows assistive technology each row of a message list as a list item named
// sender, text, time and mark, with one child per part. Row items are made on
// demand and live while their message is in the list.
class MessageListAccessibility {
public:
    explicit MessageListAccessibility(MessageList *list);
    ~MessageListAccessibility();
    MessageListAccessibility(const MessageListAccessibility &) = delete;
    MessageListAccessibility &operator=(const MessageListAccessibility &) = delete;

    QAccessibleInterface *row(int index);
    // The item of a row of `list`.
    static QAccessibleInterface *rowOf(MessageList *list, int index);
    // After the list replaced rows from `at` by `inserted` others.
    void rowsReplaced(int at, int inserted);
    void rowChanged(int index);
    // Tells a screen reader the keyboard moved onto a row.
    void rowFocused(int index);

private:
    MessageList *m_list;
    // Row items handed out so far, by message identifier.
    QHash<QString, QAccessible::Id> m_rows;
};

} // namespace halvern
