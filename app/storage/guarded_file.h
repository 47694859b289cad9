#pragma once

#include "storage/file_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace halvern {

// One file of the profile folder that a store reads once and then replaces.
// Content this run could not take in is never written over silently: a file
// that could not be read (after a few attempts) or that the store could not
// make sense of is kept aside as "<name>.corrupt-<UTC time>" before the first
// write over it.
class GuardedFile {
public:
    GuardedFile(FileStore &files, QString name, QString channel);

    const QString &name() const { return m_name; }

    // The file's text; none when it does not exist. A read failure is retried
    // a few times and then raised.
    QCoro::Task<std::optional<QString>> read();
    // The store could not make sense of the text read() gave.
    void markUnusable();

    // For a store that can merge: when the last read failed, reads once more
    // and gives the text if that now works; the caller takes it in or calls
    // markUnusable(). When it still fails, keeps the file aside. Gives none
    // in every other case.
    QCoro::Task<std::optional<QString>> recover();

    // Replaces the file, keeping the old one aside first when it was not
    // taken in. Raises when either step fails; nothing is overwritten then.
    QCoro::Task<void> write(QString contents);

private:
    enum class Seen { fine, unreadable, unusable };

    QCoro::Task<void> keepAside();

    FileStore *m_files;
    QString m_name;
    QString m_channel;
    Seen m_seen = Seen::fine;
};

} // namespace halvern
