/*
 * Keeps a text selection across message rows as an anchor and a focus point, where a missing
 * anchor means no selection. The selection is cut down to one row's text on request, and it shifts
 * or is dropped when rows are replaced. wordAt finds the word around an index with Qt's word
 * boundary finder.
 */
#include "ui/message_list_selection.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace halvern {

void TextSelection::extendTo(TextPoint point)
{
    if (!m_anchor)
        m_anchor = point;
    m_focus = point;
}

void TextSelection::select(TextPoint from, TextPoint to)
{
    m_anchor = from;
    m_focus = to;
}

TextPoint TextSelection::first() const
{
    return m_anchor ? std::min(*m_anchor, m_focus) : TextPoint{};
}

TextPoint TextSelection::last() const
{
    return m_anchor ? std::max(*m_anchor, m_focus) : TextPoint{};
}

std::pair<int, int> TextSelection::rangeIn(int row, int textLength) const
{
    if (isEmpty())
        return {0, 0};
    const TextPoint from = first();
    const TextPoint to = last();
    if (row < from.row || row > to.row)
        return {0, 0};
    // Only the first and last rows are cut at their positions, and rows between take their whole
    // text; e.g. selection (2,5)-(4,3) gives row 3 the range 0 to its length.
    const int start = row == from.row ? std::clamp(from.pos, 0, textLength) : 0;
    const int end = row == to.row ? std::clamp(to.pos, 0, textLength) : textLength;
    return {start, std::max(start, end)};
}

void TextSelection::rowsReplaced(int at, int removed, int inserted)
{
    if (!m_anchor)
        return;
    const TextPoint from = first();
    const TextPoint to = last();
    if (to.row < at)
        return;
    // Any overlap with the replaced rows drops the selection, and a selection wholly below them
    // shifts by the net row count.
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
    index = std::clamp(index, 0, length - 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(index);
    const int start = finder.isAtBoundary() ? index : int(finder.toPreviousBoundary());
    finder.setPosition(index);
    const int end = int(finder.toNextBoundary());
    // A failed boundary search returns -1, so start falls back to 0 and end to the text length.
    return {std::max(start, 0), end < 0 ? length : end};
}

} // namespace halvern
