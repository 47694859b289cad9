/*
 * Shows a MessageList to assistive technology through Qt's accessibility framework: a factory
 * installed once gives the list a ListItem, whose children are RowItems, each with one StaticText
 * PartItem per piece of the bubble. MessageListAccessibility hands out one registered RowItem per
 * message identifier and caches it, and the list calls rowsReplaced, rowChanged and rowFocused to
 * send the matching events. A RowItem looks its row up by message identifier on each call, so it
 * stays right as rows move and becomes invalid once its message leaves the list.
 */
#include "ui/chat/message_list_accessibility.h"

#include "ui/chat/message_list.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <vector>

namespace halvern {

namespace {

// One part of a row: the sender, the text, the time or the mark.
class PartItem final : public QAccessibleInterface {
public:
    // A part keeps the text it was made with; rowChanged drops a changed row's parts so new ones
    // are read from its new bubble.
    PartItem(QAccessibleInterface *row, QString text) : m_row(row), m_text(std::move(text)) {}

    bool isValid() const override { return m_row->isValid(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_row->window(); }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return m_row; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? m_text : QString(); }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override { return m_row->rect(); }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State s = m_row->state();
        // Parts take the row's state, except that only the row itself can be selected.
        s.selectable = false;
        return s;
    }

private:
    QAccessibleInterface *m_row;
    QString m_text;
};

class RowItem final : public QAccessibleInterface {
public:
    // Keyed by message identifier rather than row index, so the item follows its message when rows
    // before it are replaced.
    RowItem(MessageList *list, QString msgId) : m_list(list), m_msgId(std::move(msgId)) {}
    ~RowItem() override { dropParts(); }

    // Each query looks the row up again: -1 once the message left the list, or once the list is
    // destroyed and the QPointer is null.
    bool isValid() const override { return index() >= 0; }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_list ? m_list->window()->windowHandle() : nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_list.data()); }
    QAccessibleInterface *child(int index) const override
    {
        // Parts are registered only when a child is asked for.
        makeParts();
        return index >= 0 && index < int(m_parts.size()) ? QAccessible::accessibleInterface(m_parts[size_t(index)])
                                                         : nullptr;
    }
    // Counted from the bubble without making the parts: three, or four when the bubble has a mark.
    int childCount() const override { return isValid() ? int(partTexts().size()) : 0; }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (size_t i = 0; i < m_parts.size(); ++i) {
            if (QAccessible::accessibleInterface(m_parts[i]) == child)
                return int(i);
        }
        return -1;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid())
            return {};
        return m_list->bubble(index()).accessibleName();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect bubble = m_list->bubbleRect(index());
        // bubbleRect is in viewport coordinates; the rect reported here is in screen coordinates.
        return QRect(m_list->viewport()->mapToGlobal(bubble.topLeft()), bubble.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        s.selectable = true;
        s.focusable = true;
        if (isValid() && m_list->currentRow() == index()) {
            s.focused = m_list->hasFocus();
            s.active = true;
        }
        // A valid row scrolled out of view is offscreen but not invisible; only a row whose
        // message is gone is invisible too.
        if (!isValid() || !m_list->viewport()->rect().intersects(m_list->bubbleRect(index()))) {
            s.offscreen = true;
            s.invisible = !isValid();
        }
        return s;
    }

    const QString &msgId() const { return m_msgId; }
    // The parts were read from an older bubble.
    void dropParts()
    {
        for (const QAccessible::Id id : m_parts)
            QAccessible::deleteAccessibleInterface(id);
        m_parts.clear();
    }

private:
    int index() const { return m_list ? m_list->rowOfMsgId(m_msgId) : -1; }
    QStringList partTexts() const
    {
        const MessageBubble &bubble = m_list->bubble(index());
        QStringList texts{bubble.senderLabel, bubble.text, bubble.timeLabel};
        if (bubble.mark)
            texts.append(*bubble.mark);
        return texts;
    }
    void makeParts() const
    {
        if (!m_parts.empty() || !isValid())
            return;
        // const_cast because makeParts is const; the PartItem keeps the row as its parent.
        for (const QString &text : partTexts())
            m_parts.push_back(
                QAccessible::registerAccessibleInterface(new PartItem(const_cast<RowItem *>(this), text)));
    }

    QPointer<MessageList> m_list;
    QString m_msgId;
    mutable std::vector<QAccessible::Id> m_parts;
};

class ListItem final : public QAccessibleWidget {
public:
    explicit ListItem(MessageList *list) : QAccessibleWidget(list, QAccessible::List) {}

    MessageList *list() const { return static_cast<MessageList *>(widget()); }
    int childCount() const override { return list()->count(); }
    QAccessibleInterface *child(int index) const override { return MessageListAccessibility::rowOf(list(), index); }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Among the interfaces made here only RowItem has the ListItem role, which the cast below
        // relies on.
        if (child->role() != QAccessible::ListItem)
            return -1;
        return list()->rowOfMsgId(static_cast<const RowItem *>(child)->msgId());
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // childAt gets screen coordinates; the row is found from the y in the viewport.
        const QPoint inViewport = list()->viewport()->mapFromGlobal(QPoint(x, y));
        const int row = list()->rowAt(inViewport.y());
        return row >= 0 ? child(row) : nullptr;
    }
};

QAccessibleInterface *listFactory(const QString &className, QObject *object)
{
    // The class name comes from the meta-object, namespace included.
    if (className == QLatin1String("halvern::MessageList") && object && object->isWidgetType())
        return new ListItem(static_cast<MessageList *>(object));
    return nullptr;
}

} // namespace

MessageListAccessibility::MessageListAccessibility(MessageList *list) : m_list(list)
{
    // The function-local static installs the factory once per process, however many lists are
    // made.
    static const bool installed = [] {
        QAccessible::installFactory(listFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

MessageListAccessibility::~MessageListAccessibility()
{
    // Row items were registered with QAccessible, so they are deleted through it when the list
    // goes.
    for (const QAccessible::Id id : std::as_const(m_rows))
        QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface *MessageListAccessibility::row(int index)
{
    if (index < 0 || index >= m_list->count())
        return nullptr;
    const QString &msgId = m_list->msgId(index);
    // One item per message: asking twice for the same message gives the same interface.
    if (const auto it = m_rows.constFind(msgId); it != m_rows.cend())
        return QAccessible::accessibleInterface(*it);
    const QAccessible::Id id = QAccessible::registerAccessibleInterface(new RowItem(m_list, msgId));
    m_rows.insert(msgId, id);
    return QAccessible::accessibleInterface(id);
}

QAccessibleInterface *MessageListAccessibility::rowOf(MessageList *list, int index)
{
    return list->m_accessibility->row(index);
}

void MessageListAccessibility::rowsReplaced(int at, int inserted)
{
    // Every cached item is checked, not just the replaced range: an item stays while its message
    // is anywhere in the list, so a message kept by the replacement keeps its item.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        QAccessibleInterface *item = QAccessible::accessibleInterface(*it);
        if (item && item->isValid()) {
            ++it;
            continue;
        }
        // Listeners hear of the item's destruction only while accessibility is active, and before
        // it is deleted.
        if (item && QAccessible::isActive()) {
            QAccessibleEvent gone(item, QAccessible::ObjectDestroyed);
            QAccessible::updateAccessibility(&gone);
        }
        QAccessible::deleteAccessibleInterface(*it);
        it = m_rows.erase(it);
    }
    if (!QAccessible::isActive() || inserted == 0)
        return;
    // One ObjectCreated per new row, given as a child index of the list.
    for (int i = at; i < at + inserted; ++i) {
        QAccessibleEvent added(m_list, QAccessible::ObjectCreated);
        added.setChild(i);
        QAccessible::updateAccessibility(&added);
    }
}

void MessageListAccessibility::rowChanged(int index)
{
    const auto it = m_rows.constFind(m_list->msgId(index));
    if (it == m_rows.cend())
        return;
    auto *item = static_cast<RowItem *>(QAccessible::accessibleInterface(*it));
    // The parts are rebuilt from the new bubble on the next request; the row's name is read live
    // from the list.
    item->dropParts();
    if (QAccessible::isActive()) {
        QAccessibleEvent renamed(item, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
    }
}

void MessageListAccessibility::rowFocused(int index)
{
    // Focus events go out only while the list itself has focus, as RowItem::state reports it.
    if (!QAccessible::isActive() || !m_list->hasFocus())
        return;
    QAccessibleEvent focused(row(index), QAccessible::Focus);
    QAccessible::updateAccessibility(&focused);
}

} // namespace halvern
