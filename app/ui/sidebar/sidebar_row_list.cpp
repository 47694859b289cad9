// The sidebar's list of rows: placing them, moving through them by keyboard,
// and how assistive technology sees them (a list of selectable items).

#include "ui/sidebar/sidebar_parts.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QScrollArea>

namespace halvern::sidebar {

namespace {

// A conversation row: an item of the list, selected while its conversation
// is open, pressed to open it.
class RowItem final : public QAccessibleWidget {
public:
    // Presents a conversation row to assistive technology as an item of a list.
    explicit RowItem(ConversationRow *row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    ConversationRow *row() const { return static_cast<ConversationRow *>(widget()); }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        // selected follows the row's content, that is, whether its conversation is open. focused
        // is true only for the current row of a focused list.
        s.selected = row()->content().selected;
        s.focusable = true;
        s.focused = RowList::showsFocusOn(row());
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // The press action clicks the row as the mouse would, which opens its conversation.
        if (name == pressAction())
            row()->click();
    }
};

class ListItem final : public QAccessibleWidget {
public:
    explicit ListItem(RowList *list) : QAccessibleWidget(list, QAccessible::List) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The list reports itself as focusable, to match its StrongFocus policy.
        s.focusable = true;
        return s;
    }
};

QAccessibleInterface *rowFactory(const QString &className, QObject *object)
{
    // Only widgets of these two classes are wrapped; everything else gets null, so Qt's default
    // interfaces apply.
    if (!object || !object->isWidgetType())
        return nullptr;
    // Qt asks the factory with each class name up the meta-object chain, so LobbyRow and
    // ContactRowWidget are matched here through their base.
    if (className == QLatin1String("halvern::sidebar::ConversationRow"))
        return new RowItem(static_cast<ConversationRow *>(object));
    if (className == QLatin1String("halvern::sidebar::RowList"))
        return new ListItem(static_cast<RowList *>(object));
    return nullptr;
}

} // namespace

RowList::RowList(QWidget *parent) : QWidget(parent)
{
    // The static initialiser runs once per process, so the factory is installed once however many
    // lists are built.
    static const bool installed = [] {
        QAccessible::installFactory(rowFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("sidebar-rows"));
    setAccessibleName(QStringLiteral("Conversations"));
    setFocusPolicy(Qt::StrongFocus);
}

void RowList::setRows(QList<QWidget *> rows)
{
    // Rows are held as QPointer, so a row deleted elsewhere reads as null and is skipped instead
    // of dangling.
    m_rows.clear();
    for (QWidget *row : rows)
        m_rows.append(row);
    place();
}

void RowList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void RowList::place()
{
    int y = 0;
    // Stacks the visible rows from y 0 at their current heights, each as wide as the list; hidden
    // rows take no space.
    for (const QPointer<QWidget> &row : std::as_const(m_rows)) {
        if (!row || row->isHidden())
            continue;
        const int h = row->height();
        row->setGeometry(0, y, width(), h);
        y += h;
    }
    // The minimum height equals the stacked total, so the resizable scroll area cannot squeeze the
    // rows and scrolls instead.
    setMinimumHeight(y);
}

QList<QAbstractButton *> RowList::shownRows() const
{
    QList<QAbstractButton *> shown;
    for (const QPointer<QWidget> &row : m_rows) {
        // Only visible buttons count as keyboard stops.
        if (auto *button = qobject_cast<QAbstractButton *>(row.data()); button && !button->isHidden())
            shown.append(button);
    }
    return shown;
}

bool RowList::showsFocusOn(const QWidget *row)
{
    const auto *list = qobject_cast<const RowList *>(row->parentWidget());
    // A row whose parent is not a RowList, or not the focused one, gives false.
    return list && list->hasFocus() && list->m_current == row;
}

void RowList::setCurrentRow(QAbstractButton *row)
{
    // Nothing happens when the row is current already. Otherwise both the old and the new row
    // repaint, so the focus mark moves.
    if (m_current == row)
        return;
    if (m_current)
        m_current->update();
    m_current = row;
    if (!row)
        return;
    row->update();
    // Finds the nearest enclosing QScrollArea and scrolls the row into view with no margin.
    for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(up)) {
            area->ensureWidgetVisible(row, 0, 0);
            break;
        }
    }
    // Screen readers learn of the move only while the list has focus.
    if (hasFocus() && QAccessible::isActive()) {
        QAccessibleEvent focused(row, QAccessible::Focus);
        QAccessible::updateAccessibility(&focused);
    }
}

void RowList::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    const QList<QAbstractButton *> shown = shownRows();
    // The current row is kept if it is still shown. Otherwise the start is the open conversation's
    // row, or the first shown row when none is selected.
    if (!m_current || !shown.contains(m_current.data())) {
        // The open conversation's row, else the first.
        QAbstractButton *start = shown.isEmpty() ? nullptr : shown.first();
        for (QAbstractButton *row : shown) {
            if (auto *conversation = qobject_cast<ConversationRow *>(row);
                conversation && conversation->content().selected)
                start = row;
        }
        // Cleared directly, so a hidden or unlisted old row is not repainted, and a non-null start
        // is treated as new: it is repainted, scrolled to and announced.
        m_current = nullptr;
        setCurrentRow(start);
    } else {
        // The row was current already, so it only repaints its focus mark and is announced again.
        m_current->update();
        if (QAccessible::isActive()) {
            QAccessibleEvent focused(m_current.data(), QAccessible::Focus);
            QAccessible::updateAccessibility(&focused);
        }
    }
}

void RowList::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // Repaints the current row so its focus mark goes away.
    if (m_current)
        m_current->update();
}

void RowList::keyPressEvent(QKeyEvent *event)
{
    const QList<QAbstractButton *> shown = shownRows();
    // -1 when no row is current, so Down goes to index 0 and Up clamps to 0.
    const qsizetype at = m_current ? shown.indexOf(m_current.data()) : -1;
    // Keys with Ctrl or Alt, and any key on an empty list, go to QWidget's handler and are not
    // consumed here.
    if (shown.isEmpty() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        // Moves stop at the ends instead of wrapping; e.g. with 3 rows at index 2, Down gives
        // min(2, 3) = 2 and stays put.
        setCurrentRow(shown[std::max<qsizetype>(0, at - 1)]);
        break;
    case Qt::Key_Down:
        setCurrentRow(shown[std::min(shown.size() - 1, at + 1)]);
        break;
    case Qt::Key_Home:
        setCurrentRow(shown.first());
        break;
    case Qt::Key_End:
        setCurrentRow(shown.last());
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (m_current) {
            m_current->click();
            // click() emits clicked, which the sidebar turns into a selection. rowOpened follows
            // so the main screen can take focus, also when the row's conversation is open already.
            emit rowOpened();
        }
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

} // namespace halvern::sidebar
