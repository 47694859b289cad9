#include "storage/profile_lock.h"

#include <QDir>

namespace halvern {

std::unique_ptr<QLockFile> lockProfileFolder(const QString &folder)
{
    auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QStringLiteral(".lock")));
    // A lock is stale only when its process is gone, however long it has been held.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError)
        throw ProfileInUse();
    throw std::runtime_error("cannot lock the profile folder");
}

} // namespace halvern
