#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvern {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, EncodableList, EncodableMap>;

// One value of the standard method encoding: null, bool, 32- and 64-bit
// integers, double, UTF-8 string, list and map (keys of any kind). It holds
// the variant rather than deriving from it, because the standard library's
// three-way comparison of a variant that contains itself does not compile.
class EncodableValue {
public:
    EncodableValue() = default;
    template<typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, EncodableValue> && std::is_constructible_v<EncodableVariant, T &&>)
        EncodableValue(T &&value)
        : m_value(std::forward<T>(value))
    {
    }
    // A string literal is text, not bool.
    EncodableValue(const char *text) : m_value(std::string(text)) {}

    const EncodableVariant &variant() const { return m_value; }
    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    template<typename T>
    const T *getIf() const
    {
        return std::get_if<T>(&m_value);
    }
    template<typename T>
    T *getIf()
    {
        return std::get_if<T>(&m_value);
    }

    friend bool operator==(const EncodableValue &a, const EncodableValue &b) { return a.m_value == b.m_value; }
    // A strict total order (doubles by their bits), so that map keys from
    // untrusted input, NaN included, keep the map consistent.
    friend bool operator<(const EncodableValue &a, const EncodableValue &b);

private:
    EncodableVariant m_value;
};

} // namespace halvern
