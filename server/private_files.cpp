#include "private_files.h"

#include "core/log.h"
#include "server_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
constexpr QFile::Permissions ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;

// Every missing folder on the way is made owner-only as it is created.
void createFolders(const QString &folder)
{
    if (QFileInfo(folder).isDir())
        return;
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent != folder)
        createFolders(parent);
    if (!QDir().mkdir(folder, ownerOnlyFolder) && !QFileInfo(folder).isDir())
        throw StoreError(("cannot create folder " + folder).toStdString());
}

// A folder that others share (a sticky one such as /tmp, the home folder, or
// one of another user) keeps its mode: only a folder of the server's own is
// tightened.
bool ownsFolder(const QString &folder)
{
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        return false;
    return status.st_uid == ::getuid() && (status.st_mode & S_ISVTX) == 0
           && QFileInfo(folder).canonicalFilePath() != QFileInfo(QDir::homePath()).canonicalFilePath();
#else
    Q_UNUSED(folder);
    return false;
#endif
}

void tighten(const QString &path, QFile::Permissions mode)
{
    constexpr QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    if (!QFileInfo::exists(path) || !(QFile::permissions(path) & others))
        return;
    if (QFile::setPermissions(path, mode))
        log(QStringLiteral("made ") + path + QStringLiteral(" readable by its owner only"), channel);
    else
        log(QStringLiteral("cannot restrict the permissions of ") + path, channel);
}

} // namespace

void preparePrivateDatabase(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    createFolders(folder);
    if (ownsFolder(folder))
        tighten(folder, ownerOnlyFolder);
    if (!QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnlyFile))
            throw StoreError(("cannot create " + path + ": " + file.errorString()).toStdString());
    }
    // SQLite gives its side files the mode of the database, as it finds it.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        tighten(path + QLatin1String(suffix), ownerOnlyFile);
}

} // namespace halvern
