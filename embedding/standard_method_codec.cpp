/*
 * Encodes EncodableValue trees as tagged bytes and frames method calls and replies on top of them.
 * Writer appends a tag byte, then either a little-endian payload or a size followed by the items.
 * Reader walks the same layout with a cursor, checking each length against the bytes left and the
 * nesting depth, and reports every failure as a CodecError carrying the cursor offset. A call is a
 * string value followed by an arguments value; a reply is an envelope byte followed by the success
 * value, or by the error's code, message and details.
 */
#include "standard_method_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace halvern {

bool operator<(const EncodableValue &a, const EncodableValue &b)
{
    // Values of different kinds are ordered by their position in the variant, whatever their
    // contents.
    if (a.variant().index() != b.variant().index())
        return a.variant().index() < b.variant().index();
    return std::visit(
        [&b](const auto &left) -> bool {
            using T = std::decay_t<decltype(left)>;
            // `b` has the same index as `a` here, so this never yields null.
            const T &right = *b.getIf<T>();
            // Monostate values are all equal. Doubles compare by bit pattern, which gives NaN a
            // place in the order but is not numeric: -1.0 has its sign bit set and sorts after
            // 1.0.
            if constexpr (std::is_same_v<T, std::monostate>)
                return false;
            else if constexpr (std::is_same_v<T, double>)
                return std::bit_cast<std::uint64_t>(left) < std::bit_cast<std::uint64_t>(right);
            else if constexpr (std::is_same_v<T, EncodableList>)
                return std::lexicographical_compare(
                    left.begin(), left.end(), right.begin(), right.end(),
                    [](const EncodableValue &x, const EncodableValue &y) { return x < y; });
            else if constexpr (std::is_same_v<T, EncodableMap>)
                return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                                    [](const auto &x, const auto &y) {
                                                        // Keys are tested for equivalence with `<` both
                                                        // ways, since values are compared here only through
                                                        // `<`; equal keys fall through to comparing the
                                                        // values.
                                                        if (x.first < y.first || y.first < x.first)
                                                            return x.first < y.first;
                                                        return x.second < y.second;
                                                    });
            else
                return left < right;
        },
        a.variant());
}

namespace {

// Tag values not listed here are rejected by Reader::value.
enum Tag : std::uint8_t {
    tagNull = 0,
    tagTrue = 1,
    tagFalse = 2,
    tagInt32 = 3,
    tagInt64 = 4,
    tagDouble = 6,
    tagString = 7,
    tagList = 12,
    tagMap = 13,
};

enum Envelope : std::uint8_t { envelopeSuccess = 0, envelopeError = 1 };

class Writer {
public:
    explicit Writer(BinaryMessage &out) : m_out(out) {}

    void byte(std::uint8_t b) { m_out.push_back(b); }

    template<typename T>
    void littleEndian(T value)
    {
        // Doubles are handled as their 64-bit pattern and other types as the unsigned type of
        // their width. Bytes go out least significant first, so the int32 0x01020304 is written as
        // 04 03 02 01.
        auto bits =
            std::bit_cast<std::make_unsigned_t<std::conditional_t<std::is_same_v<T, double>, std::int64_t, T>>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            byte(std::uint8_t(bits >> (8 * i)));
    }

    // Sizes below 254 take one byte; 254 and 255 announce 16- and 32-bit sizes.
    void size(std::size_t n)
    {
        // For example, 300 is written as 254, 0x2C, 0x01.
        if (n < 254) {
            byte(std::uint8_t(n));
        } else if (n <= 0xffff) {
            byte(254);
            littleEndian(std::uint16_t(n));
        } else {
            byte(255);
            littleEndian(std::uint32_t(n));
        }
    }

    void value(const EncodableValue &v)
    {
        std::visit([this](const auto &x) { write(x); }, v.variant());
    }

private:
    void write(std::monostate) { byte(tagNull); }
    void write(bool b) { byte(b ? tagTrue : tagFalse); }
    void write(std::int32_t i)
    {
        byte(tagInt32);
        littleEndian(i);
    }
    void write(std::int64_t i)
    {
        byte(tagInt64);
        littleEndian(i);
    }
    void write(double d)
    {
        byte(tagDouble);
        littleEndian(d);
    }
    void write(const std::string &s)
    {
        byte(tagString);
        size(s.size());
        m_out.insert(m_out.end(), s.begin(), s.end());
    }
    void write(const EncodableList &list)
    {
        byte(tagList);
        size(list.size());
        for (const EncodableValue &item : list)
            value(item);
    }
    void write(const EncodableMap &map)
    {
        byte(tagMap);
        size(map.size());
        // Entries go out in the map's own order, each key followed by its value.
        for (const auto &[key, item] : map) {
            value(key);
            value(item);
        }
    }

    BinaryMessage &m_out;
};

class Reader {
public:
    explicit Reader(const BinaryMessage &in) : m_in(in) {}

    bool atEnd() const { return m_pos == m_in.size(); }
    std::size_t remaining() const { return m_in.size() - m_pos; }

    void expectEnd() const
    {
        if (!atEnd())
            fail("trailing bytes");
    }

    [[noreturn]] void fail(const std::string &what) const { throw CodecError(what, m_pos); }

    std::uint8_t byte()
    {
        if (atEnd())
            fail("unexpected end of input");
        return m_in[m_pos++];
    }

    template<typename T>
    T littleEndian()
    {
        using Bits = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, double>, std::int64_t, T>>;
        // Checked up front so that the loop never reads past the end.
        if (remaining() < sizeof(T))
            fail("unexpected end of input");
        Bits bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits |= Bits(m_in[m_pos++]) << (8 * i);
        return std::bit_cast<T>(bits);
    }

    // A count of items that each need at least `bytesPerItem` more bytes, so
    // that a forged size cannot make the decoder reserve or loop past the input.
    std::size_t size(std::size_t bytesPerItem)
    {
        // One byte, or a marker followed by a 16- or 32-bit size, mirroring Writer::size.
        std::size_t n = byte();
        if (n == 254)
            n = littleEndian<std::uint16_t>();
        else if (n == 255)
            n = littleEndian<std::uint32_t>();
        // Uses division rather than multiplication so the check cannot overflow; with 3 bytes
        // left, a list claiming 5 items fails here.
        if (n > remaining() / bytesPerItem)
            fail("size exceeds input");
        return n;
    }

    EncodableValue value(int depth = 0)
    {
        // Containers pass depth + 1 to their items, so a value nested inside more than maxDepth
        // containers fails before anything more is read.
        if (depth > StandardMethodCodec::maxDepth)
            fail("nesting too deep");
        switch (byte()) {
        case tagNull:
            return {};
        case tagTrue:
            return true;
        case tagFalse:
            return false;
        case tagInt32:
            return littleEndian<std::int32_t>();
        case tagInt64:
            return littleEndian<std::int64_t>();
        case tagDouble:
            return littleEndian<double>();
        case tagString: {
            // One byte per character, so `n` never exceeds what is left and the copy below stays
            // inside the input.
            const std::size_t n = size(1);
            std::string s(reinterpret_cast<const char *>(m_in.data() + m_pos), n);
            m_pos += n;
            return s;
        }
        case tagList: {
            const std::size_t n = size(1);
            EncodableList list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                list.push_back(value(depth + 1));
            return list;
        }
        case tagMap: {
            // Each entry needs at least a key tag and a value tag, hence 2 bytes per item.
            const std::size_t n = size(2);
            EncodableMap map;
            for (std::size_t i = 0; i < n; ++i) {
                // Read into its own variable so the key is decoded before the value; a repeated
                // key keeps the later value.
                EncodableValue key = value(depth + 1);
                map.insert_or_assign(std::move(key), value(depth + 1));
            }
            return map;
        }
        default:
            // Steps back so that the error offset points at the unknown tag byte itself.
            --m_pos;
            fail("unknown type tag " + std::to_string(m_in[m_pos]));
        }
    }

    std::string string()
    {
        const std::size_t start = m_pos;
        // The whole value is decoded even when it is not a string. The cursor then returns to its
        // start, so the error offset names the value's tag.
        EncodableValue v = value();
        if (auto *s = v.getIf<std::string>())
            return std::move(*s);
        m_pos = start;
        fail("expected a string");
    }

private:
    const BinaryMessage &m_in;
    std::size_t m_pos = 0;
};

} // namespace

namespace StandardMethodCodec {

BinaryMessage encodeValue(const EncodableValue &value)
{
    BinaryMessage out;
    Writer(out).value(value);
    return out;
}

EncodableValue decodeValue(const BinaryMessage &message)
{
    Reader reader(message);
    EncodableValue value = reader.value();
    // Bytes after the one value are an error rather than being ignored.
    reader.expectEnd();
    return value;
}

BinaryMessage encodeMethodCall(const MethodCall &call)
{
    BinaryMessage out;
    Writer writer(out);
    // The name goes out as a full string value, tag included, which decodeMethodCall reads back
    // with Reader::string.
    writer.value(call.method);
    writer.value(call.arguments);
    return out;
}

MethodCall decodeMethodCall(const BinaryMessage &message)
{
    Reader reader(message);
    MethodCall call;
    call.method = reader.string();
    call.arguments = reader.value();
    reader.expectEnd();
    return call;
}

BinaryMessage encodeReply(const MethodReply &reply)
{
    BinaryMessage out;
    Writer writer(out);
    // MethodNotImplemented matches neither branch and leaves `out` empty.
    if (const auto *success = std::get_if<MethodSuccess>(&reply)) {
        writer.byte(envelopeSuccess);
        writer.value(success->value);
    } else if (const auto *error = std::get_if<MethodErrorReply>(&reply)) {
        writer.byte(envelopeError);
        writer.value(error->code);
        writer.value(error->message);
        writer.value(error->details);
    }
    return out;
}

MethodReply decodeReply(const BinaryMessage &message)
{
    // Checked before creating the reader, since reading the envelope byte of an empty message
    // would throw.
    if (message.empty())
        return MethodNotImplemented{};
    Reader reader(message);
    MethodReply reply;
    switch (reader.byte()) {
    case envelopeSuccess:
        reply = MethodSuccess{reader.value()};
        break;
    case envelopeError: {
        MethodErrorReply error;
        error.code = reader.string();
        error.message = reader.string();
        error.details = reader.value();
        reply = std::move(error);
        break;
    }
    default:
        // Throws, so `reply` is never returned from here in its default state.
        reader.fail("unknown reply envelope");
    }
    reader.expectEnd();
    return reply;
}

} // namespace StandardMethodCodec

} // namespace halvern
