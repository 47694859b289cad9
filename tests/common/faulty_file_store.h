#pragma once

#include "storage/file_store.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QFuture>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <stdexcept>

namespace halvern::testing {

// Wraps a real store to force what a real disk rarely does on demand: a
// failed read or write, a slow or held read, or a slow write that a second one could overtake.
// Writes are numbered from 1 in call order; `events` records "begin N" and
// "end N" (or "fail N") around each, `written` the file name of each.
class FaultyFileStore final : public FileStore {
public:
    explicit FaultyFileStore(FileStore &inner) : m_inner(inner) {}

    QSet<int> failingWrites;
    QSet<QString> failingFiles;
    std::chrono::milliseconds writeDelay{0};
    std::chrono::milliseconds readDelay{0};
    bool failReads = false;
    // A read of one of these files waits for its future: held until the test lets it go.
    QHash<QString, QFuture<void>> readGates;
    QStringList events;
    QStringList written;

    QCoro::Task<std::optional<QString>> read(QString name) override
    {
        if (failReads)
            throw std::runtime_error("disk read refused");
        if (readDelay.count() > 0)
            co_await QCoro::sleepFor(readDelay);
        if (const auto gate = readGates.constFind(name); gate != readGates.constEnd()) {
            const QFuture<void> held = *gate;
            co_await held;
        }
        co_return co_await m_inner.read(name);
    }

    QCoro::Task<void> write(QString name, QString contents) override
    {
        const int n = ++m_writes;
        written.append(name);
        const QString number = QString::number(n);
        events.append(QLatin1String("begin ") + number);
        if (writeDelay.count() > 0)
            co_await QCoro::sleepFor(writeDelay);
        if (failingWrites.contains(n) || failingFiles.contains(name)) {
            events.append(QLatin1String("fail ") + number);
            throw std::runtime_error("disk full");
        }
        co_await m_inner.write(name, contents);
        events.append(QLatin1String("end ") + number);
    }

    QCoro::Task<QString> keepAside(QString name) override { return m_inner.keepAside(name); }
    QCoro::Task<QStringList> list() override { return m_inner.list(); }

    int writes() const { return m_writes; }

private:
    FileStore &m_inner;
    int m_writes = 0;
};

} // namespace halvern::testing
