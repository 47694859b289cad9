// Feeds arbitrary bytes to every decoder of the standard method codec. A
// decoder may refuse input only with CodecError; whatever it accepts must
// encode to bytes that decode to the same encoding again.
#include "standard_method_codec.h"

#include <cstdlib>

using namespace halvern;

namespace {
template<typename Decode, typename Encode>
void check(const BinaryMessage &input, Decode decode, Encode encode)
{
    try {
        const BinaryMessage once = encode(decode(input));
        if (encode(decode(once)) != once)
            std::abort();
    } catch (const CodecError &) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const BinaryMessage input(data, data + size);
    check(input, StandardMethodCodec::decodeValue, StandardMethodCodec::encodeValue);
    check(input, StandardMethodCodec::decodeMethodCall, StandardMethodCodec::encodeMethodCall);
    check(input, StandardMethodCodec::decodeReply, StandardMethodCodec::encodeReply);
    return 0;
}
