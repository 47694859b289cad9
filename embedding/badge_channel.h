#pragma once

#include "encodable_value.h"

#include <cstdint>
#include <optional>

namespace halvern::badge_channel {

// The contract both hosts keep with the application on "halvern/badge".
constexpr const char name[] = "halvern/badge";
constexpr const char badArgsCode[] = "bad_args";
constexpr const char badArgsMessage[] = "setUnread requires an int 'count'";

// The count of a "setUnread" call: a map whose "count" is a 32- or 64-bit
// integer; anything else is no count.
inline std::optional<std::int64_t> unreadCount(const EncodableValue &arguments)
{
    const auto *map = arguments.getIf<EncodableMap>();
    if (!map)
        return std::nullopt;
    const auto found = map->find(EncodableValue("count"));
    if (found == map->end())
        return std::nullopt;
    if (const auto *count = found->second.getIf<std::int32_t>())
        return *count;
    if (const auto *count = found->second.getIf<std::int64_t>())
        return *count;
    return std::nullopt;
}

} // namespace halvern::badge_channel
