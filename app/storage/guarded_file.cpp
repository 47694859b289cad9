/*
 * Wraps one store file with a record of how its last read ended, so that a write only replaces
 * content this run took in. read retries failures and marks the file fine or unreadable, and
 * markUnusable records content the caller rejected. write and recover consult that record and call
 * keepAside, which renames the old file aside and resets the record to fine.
 */
#include "storage/guarded_file.h"

#include "core/errors.h"
#include "core/log.h"

#include <QCoroTimer>

#include <chrono>

namespace halvern {

namespace {
// A virus scanner or a backup tool holds a file for a moment.
constexpr int readAttempts = 3;
constexpr std::chrono::milliseconds retryPause{100};
} // namespace

GuardedFile::GuardedFile(FileStore &files, QString name, QString channel)
    : m_files(&files),
      m_name(std::move(name)),
      m_channel(std::move(channel))
{
}

QCoro::Task<std::optional<QString>> GuardedFile::read()
{
    // With three attempts, attempts one and two pause 100 ms each and attempt three rethrows.
    for (int attempt = 1;; ++attempt) {
        // The exception is held outside the handler because co_await is not allowed inside a catch
        // block.
        std::exception_ptr failure;
        try {
            std::optional<QString> text = co_await m_files->read(m_name);
            m_seen = Seen::fine;
            co_return text;
        } catch (const ArgumentError &) {
            // A refused name fails the same way every time, and so do its writes.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt == readAttempts) {
            m_seen = Seen::unreadable;
            std::rethrow_exception(failure);
        }
        co_await QCoro::sleepFor(retryPause);
    }
}

void GuardedFile::markUnusable()
{
    m_seen = Seen::unusable;
}

QCoro::Task<std::optional<QString>> GuardedFile::recover()
{
    if (m_seen != Seen::unreadable)
        co_return std::nullopt;
    std::optional<QString> text;
    try {
        text = co_await m_files->read(m_name);
        m_seen = Seen::fine;
        co_return text;
    } catch (...) {
        log(QLatin1String("file still unreadable before a write, name=") + m_name + QLatin1String(", error=")
                + errorText(std::current_exception()),
            m_channel);
    }
    co_await keepAside();
    co_return std::nullopt;
}

QCoro::Task<void> GuardedFile::write(QString contents)
{
    if (m_seen != Seen::fine)
        co_await keepAside();
    co_await m_files->write(m_name, std::move(contents));
}

// The record turns fine only after the rename succeeds; if keepAside raises, write stops before
// overwriting anything.
QCoro::Task<void> GuardedFile::keepAside()
{
    const QString kept = co_await m_files->keepAside(m_name);
    m_seen = Seen::fine;
    if (!kept.isEmpty())
        log(QLatin1String("kept unusable file aside, name=") + m_name + QLatin1String(", as=") + kept, m_channel);
}

} // namespace halvern
