#pragma once

#include <QString>
#include <QStringList>

namespace halvern::testing {

// Records every log line while alive, instead of writing to stderr.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Messages logged on one channel, in order.
    QStringList messages(const QString &channel) const;
    // Every line as "channel: message".
    const QStringList &lines() const { return m_lines; }
    qsizetype count(const QString &channel, const QString &message) const;
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
};

} // namespace halvern::testing
