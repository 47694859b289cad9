#pragma once

#include <QString>

#include <compare>
#include <optional>
#include <utility>

namespace halvern {

// A position in the text of one row of a message list.
struct TextPoint {
    int row = 0;
    int pos = 0;
    auto operator<=>(const TextPoint &) const = default;
};

// Text selected in a message list: from where a drag began to where it is
// now, within one row or across rows.
class TextSelection {
public:
    bool isEmpty() const { return !m_anchor || *m_anchor == m_focus; }
    void clear() { m_anchor.reset(); }
    void start(TextPoint point) { m_anchor = m_focus = point; }
    // Moves the end that follows the mouse; a selection not started starts here.
    void extendTo(TextPoint point);
    void select(TextPoint from, TextPoint to);

    TextPoint first() const;
    TextPoint last() const;
    // The selected part of one row's text, [start, end); empty when none.
    std::pair<int, int> rangeIn(int row, int textLength) const;
    // Keeps the selection on its rows when rows are replaced before it; a
    // selection touching the replaced rows is dropped.
    void rowsReplaced(int at, int removed, int inserted);

private:
    std::optional<TextPoint> m_anchor;
    TextPoint m_focus;
};

// The word that holds the character at `index` of `text`, as [start, end):
// a run of white space or a sign on its own when that character is no word's.
std::pair<int, int> wordAt(const QString &text, int index);

} // namespace halvern
