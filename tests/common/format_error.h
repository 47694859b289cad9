#pragma once

#include "core/errors.h"

#include <QString>

namespace halvern::testing {

// The message of the FormatError that `f` raises, or "(accepted)" when it raises none.
template<typename F>
QString formatErrorMessage(F f)
{
    try {
        f();
    } catch (const FormatError &e) {
        return e.message();
    }
    return QStringLiteral("(accepted)");
}

} // namespace halvern::testing
