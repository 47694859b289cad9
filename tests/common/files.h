#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace halvern::testing {

// The bytes of a file as they are on disk, or "<missing>".
inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Puts a file in place by hand, bypassing the stores.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace halvern::testing
