/*
 * Unicode helpers for user-entered text: trimming a fixed set of whitespace code units from both
 * ends, and counting or taking grapheme clusters with an ICU character break iterator kept per
 * thread. When ICU cannot build the iterator, counting and cutting fall back to UTF-16 code units.
 */
#include "core/text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace halvern {

namespace {

bool isTrimmable(char16_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        // Covers U+2000 through U+200A; U+200B is not in the set and is kept.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Building a break iterator loads ICU rules; one per thread is kept for reuse.
icu::BreakIterator *characterIterator()
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // If creation fails, a null iterator is cached for the thread, and callers treat null as
        // the code-unit fallback.
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

} // namespace

QString trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin].unicode()))
        ++begin;
    // The condition end > begin stops this loop on an all-whitespace text, which gives an empty
    // string.
    while (end > begin && isTrimmable(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

qsizetype graphemeCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    icu::BreakIterator *it = characterIterator();
    if (!it)
        return text.size();
    // Read-only alias: ICU does not copy the UTF-16 buffer.
    const icu::UnicodeString alias(false, reinterpret_cast<const char16_t *>(text.utf16()), int32_t(text.size()));
    it->setText(alias);
    qsizetype count = 0;
    // next() returns each boundary after the start, so the number of boundaries equals the number
    // of clusters; for example, "e" followed by a combining acute accent counts as one.
    for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next())
        ++count;
    return count;
}

QString leadingGraphemes(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    icu::BreakIterator *it = characterIterator();
    if (!it)
        return text.left(count).toString();
    const icu::UnicodeString alias(false, reinterpret_cast<const char16_t *>(text.utf16()), int32_t(text.size()));
    it->setText(alias);
    int32_t end = 0;
    // The loop stops early at DONE when the text has fewer clusters than count, and then the whole
    // text is returned.
    for (qsizetype taken = 0; taken < count; ++taken) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE)
            break;
        end = next;
    }
    return text.first(end).toString();
}

} // namespace halvern
