#pragma once

#include <QString>
#include <QStringView>

namespace halvern {

// Strips Unicode White_Space and U+FEFF from both ends.
QString trimmed(QStringView text);

// Extended grapheme clusters (UAX #29): what a user counts as characters.
qsizetype graphemeCount(QStringView text);

// The first `count` grapheme clusters of `text`, never cutting one in half.
QString leadingGraphemes(QStringView text, qsizetype count);

} // namespace halvern
