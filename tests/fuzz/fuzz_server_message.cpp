// Feeds arbitrary frames to the server-message parser, as the signaling client
// receives them. A frame may be refused only with FormatError; one that is
// accepted must encode to a frame that parses to the same encoding again.
#include "core/errors.h"
#include "fuzz_support.h"
#include "signaling/messages.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const QString once = encodeMessage(parseServerMessage(frame));
        fuzzing::require(encodeMessage(parseServerMessage(once)) == once);
    } catch (const FormatError &) {
    }
    return 0;
}
