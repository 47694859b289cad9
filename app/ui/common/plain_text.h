#pragma once

#include <QString>

namespace halvern {

// Marks that reorder the text around them: a text from the network may not
// hide or rearrange what is shown next to it.
bool isBidiControl(char16_t c);

// Whether a text reads right to left: its first strong character, bidi
// controls skipped (they are shown as signs, not obeyed), is right to left.
bool readsRightToLeft(const QString &text);

// A text for one line: line and paragraph breaks (\n, \r, U+2028, U+2029)
// become spaces, and bidi controls a visible sign.
QString singleLine(const QString &text);

} // namespace halvern
