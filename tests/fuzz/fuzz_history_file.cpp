// Feeds arbitrary history files to both readers behind decodeHistory. The
// reader of the written form must agree with the general reader on every
// file it accepts; whatever either accepts must be written back in the form
// the fast reader takes, with the same messages.
#include "chat/history_file.h"
#include "core/errors.h"
#include "fuzz_support.h"

using namespace halvern;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Files reach the readers as text read as UTF-8: invalid sequences are already replaced.
    const std::string text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)).toStdString();
    const std::optional<QList<ChatMessage>> fast = decodeWrittenHistory(text);
    std::optional<QList<ChatMessage>> general;
    try {
        general = decodeAnyHistory(text);
    } catch (const FormatError &) {
    }
    if (fast)
        require(general == fast);
    if (general) {
        const std::string written = encodeHistory(*general).toStdString();
        require(decodeWrittenHistory(written) == general);
        require(decodeHistory(written) == general);
    }
    return 0;
}
