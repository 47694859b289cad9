#pragma once

// What this process uses, read from /proc: CPU time per thread and in all,
// resident and proportional memory.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QString>

#include <sys/resource.h>
#include <unistd.h>

namespace halvern::bench {

// CPU seconds of the whole process, threads that ended included.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ThreadTime {
    QString name;
    double seconds = 0;
};

// User and system time of every live thread, by thread id, from
// /proc/self/task/*/stat.
inline QHash<qint64, ThreadTime> threadTimes()
{
    static const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    QHash<qint64, ThreadTime> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(tid + QLatin1String("/stat")));
        if (!file.open(QIODevice::ReadOnly))
            continue; // the thread has just ended
        const QByteArray stat = file.readAll();
        // "tid (name) state ppid ...": the name may hold spaces and parentheses.
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        // Fields 14 and 15 of the line: utime and stime.
        const double ticks = fields[11].toDouble() + fields[12].toDouble();
        threads.insert(tid.toLongLong(),
                       ThreadTime{QString::fromUtf8(stat.mid(open + 1, close - open - 1)), ticks / ticksPerSecond});
    }
    return threads;
}

// A field of /proc/self/status or smaps_rollup ("VmRSS:", "Pss:") in MB.
inline double memoryMegabytes(const char *file, const QByteArray &key)
{
    QFile status(QString::fromLatin1(file));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return -1;
}

inline double residentMegabytes()
{
    return memoryMegabytes("/proc/self/status", "VmRSS:");
}

inline double proportionalMegabytes()
{
    return memoryMegabytes("/proc/self/smaps_rollup", "Pss:");
}

} // namespace halvern::bench
