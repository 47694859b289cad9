#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace halvern {

// Malformed input: a file, a message or a command-line value that cannot be read.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message, std::optional<qint64> offset = std::nullopt)
        : std::runtime_error(message.toStdString()),
          m_message(message),
          m_offset(offset)
    {
    }

    const QString &message() const { return m_message; }
    // Byte offset of the fault in the input, when the parser knows it.
    std::optional<qint64> offset() const { return m_offset; }

private:
    QString m_message;
    std::optional<qint64> m_offset;
};

// A caller passed a value the operation does not accept.
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const QString &message) : std::invalid_argument(message.toStdString()) {}
};

// The text of any exception for a log line or an error detail.
QString errorText(const std::exception_ptr &error);

// The name of the exception's type ("FormatError", "std::runtime_error"), for
// log lines that must not carry the error's message.
QString errorTypeName(const std::exception_ptr &error);

} // namespace halvern
