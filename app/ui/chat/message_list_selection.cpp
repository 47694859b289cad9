// The selection inside a message list, and what the mouse, the keyboard and
// the context menu do with it.

#include "ui/chat/message_list_selection.h"

#include "ui/chat/message_list.h"
#include "ui/chat/message_list_accessibility.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace halvern {

// With no anchor, after clear() or before any start, the point becomes both ends. The selection
// stays empty until a later call moves the focus away, so Shift+click with nothing selected starts
// a selection there.
void TextSelection::extendTo(TextPoint point)
{
    if (!m_anchor)
        m_anchor = point;
    m_focus = point;
}

// The anchor may come after the focus; first() and last() put them in order.
void TextSelection::select(TextPoint from, TextPoint to)
{
    m_anchor = from;
    m_focus = to;
}

TextPoint TextSelection::first() const
{
    // The defaulted <=> compares row first, then pos, so {2,9} comes before {3,0}.
    return m_anchor ? std::min(*m_anchor, m_focus) : TextPoint{};
}

TextPoint TextSelection::last() const
{
    return m_anchor ? std::max(*m_anchor, m_focus) : TextPoint{};
}

// Example: a selection from {2,5} to {4,3} gives {5,len} in row 2, {0,len} in row 3 and {0,3} in
// row 4. The clamps keep a stored position inside a text shorter than it, and max keeps the pair
// from inverting.
std::pair<int, int> TextSelection::rangeIn(int row, int textLength) const
{
    if (isEmpty())
        return {0, 0};
    const TextPoint from = first();
    const TextPoint to = last();
    if (row < from.row || row > to.row)
        return {0, 0};
    const int start = row == from.row ? std::clamp(from.pos, 0, textLength) : 0;
    const int end = row == to.row ? std::clamp(to.pos, 0, textLength) : textLength;
    return {start, std::max(start, end)};
}

// A selection ending before `at` is left alone. One that begins before at + removed and reaches
// `at` is dropped, which also covers a pure insertion inside it. Otherwise both ends shift: rows
// 5–6 with at=2, removed=1, inserted=3 become rows 7–8.
void TextSelection::rowsReplaced(int at, int removed, int inserted)
{
    if (!m_anchor)
        return;
    const TextPoint from = first();
    const TextPoint to = last();
    if (to.row < at)
        return;
    if (from.row < at + removed) {
        m_anchor.reset();
        return;
    }
    m_anchor->row += inserted - removed;
    m_focus.row += inserted - removed;
}

std::pair<int, int> wordAt(const QString &text, int index)
{
    const int length = int(text.size());
    if (length == 0)
        return {0, 0};
    // Clamping lets an index equal to the length, such as a cursor at the end, take the last
    // character.
    index = std::clamp(index, 0, length - 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(index);
    // Example: "hi there" has word boundaries 0, 2, 3 and 8. Index 4 gives {3,8}. Index 2 sits on
    // a boundary and gives {2,3}, the space alone. A missing next boundary (-1) becomes the
    // length.
    const int start = finder.isAtBoundary() ? index : int(finder.toPreviousBoundary());
    finder.setPosition(index);
    const int end = int(finder.toNextBoundary());
    return {std::max(start, 0), end < 0 ? length : end};
}

TextPoint MessageList::textPointAt(QPoint viewportPos, bool onCharacter)
{
    // The row tops and heights read below must reflect the current width and rows.
    if (m_layoutDirty)
        layOut();
    if (m_rows.empty())
        return {};
    const int y = viewportPos.y() + verticalScrollBar()->value();
    // A point below the content maps to the end of the last row's text, and one above it clamps to
    // y 0, the first row.
    if (y >= contentHeight())
        return {count() - 1, int(m_rows.back()->bubble().text.size())};
    const int row = rowAtContentY(std::max(y, 0));
    const QPointF inRow(viewportPos.x(), y - m_tops[size_t(row)]);
    return {row, m_rows[size_t(row)]->cursorAt(m_frame, inRow, onCharacter)};
}

QString MessageList::selectedText() const
{
    if (m_selection.isEmpty())
        return {};
    QStringList parts;
    // Stopping at count() bounds a selection whose rows reach past the end. Rows with an empty
    // range add no empty line to the join.
    for (int i = m_selection.first().row; i <= m_selection.last().row && i < count(); ++i) {
        const QString &text = m_rows[size_t(i)]->bubble().text;
        const auto [start, end] = m_selection.rangeIn(i, int(text.size()));
        if (end > start)
            parts.append(text.mid(start, end - start));
    }
    return parts.join(QLatin1Char('\n'));
}

void MessageList::selectText(TextPoint from, TextPoint to)
{
    m_selection.select(from, to);
    viewport()->update();
}

void MessageList::copy()
{
    // With nothing selected, the current row's whole text is copied.
    if (!m_selection.isEmpty())
        copyText(selectedText());
    else if (m_currentRow >= 0 && m_currentRow < count())
        copyText(bubble(m_currentRow).text);
}

void MessageList::copyText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

void MessageList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        // The right button only picks the row a context menu will act on, and leaves the selection
        // as it is.
        m_currentRow = rowAt(event->position().toPoint().y());
        return;
    }
    if (event->button() != Qt::LeftButton || m_rows.empty())
        return;
    const TextPoint point = textPointAt(event->position().toPoint());
    if (event->modifiers().testFlag(Qt::ShiftModifier))
        m_selection.extendTo(point);
    else
        m_selection.start(point);
    m_currentRow = point.row;
    m_dragging = true;
    viewport()->update();
}

void MessageList::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (!m_dragging) {
        const int row = rowAt(pos.y());
        const bool overText = row >= 0 && textRect(row).contains(pos);
        viewport()->setCursor(overText ? Qt::IBeamCursor : Qt::ArrowCursor);
        return;
    }
    // Dragging past an edge scrolls that way, faster the farther out.
    QScrollBar *bar = verticalScrollBar();
    // The step is half the distance beyond the edge plus one pixel, so it is never zero. At y -10
    // the value falls by 6, and 10 pixels below the bottom it rises by 6.
    if (pos.y() < 0)
        bar->setValue(bar->value() + pos.y() / 2 - 1);
    else if (pos.y() > viewport()->height())
        bar->setValue(bar->value() + (pos.y() - viewport()->height()) / 2 + 1);
    // textPointAt reads the scroll value, so the point already reflects the scroll just made.
    m_selection.extendTo(textPointAt(pos));
    viewport()->update();
}

void MessageList::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging)
        return;
    m_dragging = false;
    // Where the platform has a primary selection, a finished drag also fills it, without touching
    // the ordinary clipboard.
    if (QClipboard *clipboard = QGuiApplication::clipboard(); clipboard->supportsSelection() && !m_selection.isEmpty())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void MessageList::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_rows.empty())
        return;
    // onCharacter picks the character under the pointer, so the word hit is the one clicked and
    // not the one after the nearest gap.
    const TextPoint point = textPointAt(event->position().toPoint(), true);
    const auto [start, end] = wordAt(bubble(point.row).text, point.pos);
    m_selection.select({point.row, start}, {point.row, end});
    m_currentRow = point.row;
    // Ending the drag keeps the following mouse moves from reshaping the word selection.
    m_dragging = false;
    viewport()->update();
}

void MessageList::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll) && !m_rows.empty()) {
        selectText({0, 0}, {count() - 1, int(m_rows.back()->bubble().text.size())});
    } else if ((key == Qt::Key_Up || key == Qt::Key_Down) && !m_rows.empty()
               && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        // With no current row, Up starts from count() and lands on the last row, while Down starts
        // from -1 and lands on row 0.
        const int from = m_currentRow < 0 ? (key == Qt::Key_Up ? count() : -1) : m_currentRow;
        moveCurrent(from + (key == Qt::Key_Up ? -1 : 1), event->modifiers().testFlag(Qt::ShiftModifier));
    } else if (key == Qt::Key_Home) {
        verticalScrollBar()->setValue(0);
    } else if (key == Qt::Key_End) {
        scrollToEnd();
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}

// Up and Down walk the messages; with Shift the whole messages passed over
// are selected from where the walk began.
void MessageList::moveCurrent(int row, bool extend)
{
    // Example of extending: from current row 3, Shift+Down twice fixes start row 3 and selects
    // rows 3–5 whole. The start row is fixed only while the selection is empty.
    row = std::clamp(row, 0, count() - 1);
    if (extend) {
        if (m_selection.isEmpty())
            m_selectionStartRow = m_currentRow < 0 ? row : m_currentRow;
        const int first = std::min(m_selectionStartRow, row);
        const int last = std::max(m_selectionStartRow, row);
        m_selection.select({first, 0}, {last, int(bubble(last).text.size())});
    } else {
        m_selection.clear();
    }
    m_currentRow = row;
    ensureRowVisible(row);
    viewport()->update();
    m_accessibility->rowFocused(row);
}

void MessageList::ensureRowVisible(int row)
{
    const QRect band = rowRect(row);
    QScrollBar *bar = verticalScrollBar();
    // rowRect is in viewport coordinates. A row above the top is scrolled to the top. For a row
    // below, the scroll is by its overflow but never more than its top, so a tall row keeps its
    // top visible: with viewport height 400 and a band from 350 to 500, the scroll is min(350,
    // 100) = 100.
    if (band.top() < 0)
        bar->setValue(bar->value() + band.top());
    else if (band.bottom() > viewport()->height())
        bar->setValue(bar->value() + std::min(band.top(), band.bottom() - viewport()->height()));
}

// The menu is not run in a nested loop: a redraw while it is open may delete
// this list (and the menu with it), or put other rows in front of the one it
// was opened on, so its action finds that message again by its identifier.
void MessageList::contextMenuEvent(QContextMenuEvent *event)
{
    const bool byMouse = event->reason() == QContextMenuEvent::Mouse;
    // From the keyboard, the menu acts on the current row and opens at the centre of its bubble.
    const int row = byMouse ? rowAt(event->pos().y()) : m_currentRow;
    const bool hasSelection = !m_selection.isEmpty();
    const QString msgId = row >= 0 && row < count() ? this->msgId(row) : QString();
    QPoint at = event->globalPos();
    if (!byMouse && !msgId.isEmpty())
        at = viewport()->mapToGlobal(bubbleRect(row).center());

    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("message-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copyAction = menu->addAction(QStringLiteral("Copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection || !msgId.isEmpty());
    // The lambda captures the identifier and whether a selection existed, not the row. If the
    // selection was cleared meanwhile, it copies the message found by identifier, or nothing if
    // that message is gone.
    connect(copyAction, &QAction::triggered, this, [this, hasSelection, msgId] {
        if (hasSelection && !m_selection.isEmpty()) {
            copyText(selectedText());
        } else if (const int found = rowOfMsgId(msgId); found >= 0) {
            copyText(bubble(found).text);
        }
    });
    menu->popup(at);
}

} // namespace halvern
