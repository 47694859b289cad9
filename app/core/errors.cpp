/*
 * Turns a stored exception into text for log lines, either as its message or as its type name
 * alone. The type name is demangled on GCC and Clang, and the halvern:: prefix is removed.
 */
#include "core/errors.h"

#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace halvern {

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

namespace {
QString readableName(const std::type_info &type)
{
#if defined(__GNUC__)
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which std::free releases here; on failure status
    // is non-zero and the raw name is used instead.
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    QString text = QString::fromUtf8(status == 0 && name ? name.get() : type.name());
#else
    // MSVC names read "class halvern::FormatError".
    QString text = QString::fromUtf8(type.name()).section(QLatin1Char(' '), -1);
#endif
    if (text.startsWith(QLatin1String("halvern::")))
        text.remove(0, int(sizeof("halvern::") - 1));
    return text;
}
} // namespace

QString errorTypeName(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return readableName(typeid(e));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace halvern
