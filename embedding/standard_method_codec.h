#pragma once

#include "encodable_value.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace halvern {

using BinaryMessage = std::vector<std::uint8_t>;

// Input that is not a well-formed encoding. `offset` is the byte where
// reading stopped.
class CodecError : public std::runtime_error {
public:
    CodecError(const std::string &message, std::size_t offset)
        : std::runtime_error(message + " at offset " + std::to_string(offset)),
          m_offset(offset)
    {
    }
    std::size_t offset() const { return m_offset; }

private:
    std::size_t m_offset;
};

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

struct MethodSuccess {
    EncodableValue value;
};

struct MethodErrorReply {
    std::string code;
    std::string message;
    EncodableValue details;
};

struct MethodNotImplemented {};

// The three kinds of reply to a method call.
using MethodReply = std::variant<MethodSuccess, MethodErrorReply, MethodNotImplemented>;

// The standard method encoding shared by the host program and the
// application library. Decoders throw CodecError and never read outside the
// input; nesting deeper than `maxDepth` is refused so that hostile input
// cannot exhaust the stack.
namespace StandardMethodCodec {

constexpr int maxDepth = 64;

BinaryMessage encodeValue(const EncodableValue &value);
EncodableValue decodeValue(const BinaryMessage &message);

BinaryMessage encodeMethodCall(const MethodCall &call);
MethodCall decodeMethodCall(const BinaryMessage &message);

// The not-implemented reply is the empty message.
BinaryMessage encodeReply(const MethodReply &reply);
MethodReply decodeReply(const BinaryMessage &message);

} // namespace StandardMethodCodec

} // namespace halvern
