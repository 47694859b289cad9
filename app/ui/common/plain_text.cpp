/*
 * Helpers that fit text from elsewhere onto one line and show bidi marks as signs instead of
 * letting them take effect.
 */
#include "ui/common/plain_text.h"

namespace halvern {

bool isBidiControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool readsRightToLeft(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A valid surrogate pair is joined so the direction looked up is the whole character's; a
        // lone surrogate is looked up as it stands.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        // Bidi controls are neither left-to-right nor right-to-left: skipped.
        switch (QChar::direction(c)) {
        case QChar::DirL:
            return false;
        case QChar::DirR:
        case QChar::DirAL:
            return true;
        default:
            break;
        }
    }
    // Text with no strong character, digits only for example, counts as left to right.
    return false;
}

QString singleLine(const QString &text)
{
    // Each replacement swaps one UTF-16 unit for one, so the length never changes.
    QString line = text;
    for (QChar &c : line) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
        else if (isBidiControl(u))
            c = QChar(0x25CC);
    }
    return line;
}

} // namespace halvern
