/*
 * Keeps named UTF-8 text files in one folder, with each IoFileStore call checking the name and
 * then handing a blocking helper to runOnIoPool, whose result or exception the coroutine awaits. A
 * write goes to a hidden temporary file beside the target, is flushed to the device, is renamed
 * over the target, and then the folder itself is synced so that the rename lasts. keepAside
 * renames a file to a timestamped corrupt copy and prunes the older copies by name order.
 * openProfileStore creates the profile folder, limits it to its owner and clears stale temporaries
 * before it hands out a store.
 */
#include "storage/file_store.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/time.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

namespace halvern {

namespace {

constexpr int staleTemporarySeconds = 10;
constexpr QFileDevice::Permissions ownerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Builds the message "<what> <name>: <reason>", for example "cannot read notes: invalid UTF-8".
[[noreturn]] void raise(const QString &what, const QString &name, const QString &reason)
{
    throw std::runtime_error((what + QLatin1Char(' ') + name + QLatin1String(": ") + reason).toStdString());
}

// The leading dot hides the file from listFiles and matches the ".*.tmp" pattern of
// removeStaleTemporaries; the microsecond count plus a random 32-bit number keep two writes of one
// name from sharing a temporary path, as in ".notes.<micros>.<random>.tmp".
QString temporaryName(const QString &name)
{
    const qint64 micros = UtcTime::now().microsSinceEpoch;
    return QLatin1Char('.') + name + QLatin1Char('.') + QString::number(micros) + QLatin1Char('.')
           + QString::number(QRandomGenerator::system()->generate()) + QLatin1String(".tmp");
}

// flush only moves Qt's buffer to the system; fsync or _commit then asks the system to put the
// data on the device, and on other systems the flush alone is done.
bool flushToDevice(QFile &file)
{
    if (!file.flush())
        return false;
#if defined(Q_OS_UNIX)
    return ::fsync(file.handle()) == 0;
#elif defined(Q_OS_WIN)
    return ::_commit(file.handle()) == 0;
#else
    return true;
#endif
}

// Gives none only when the file does not exist; open, read and decoding failures raise. The
// decoder flags any invalid UTF-8 sequence through hasError, so a single bad byte rejects the
// whole file.
std::optional<QString> readFile(const QString &path, const QString &name)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        raise(QStringLiteral("cannot read"), name, file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        raise(QStringLiteral("cannot read"), name, file.errorString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        raise(QStringLiteral("cannot read"), name, QStringLiteral("invalid UTF-8"));
    return text;
}

// Puts `from` in the place of `to`, replacing it, durably where the system
// offers it in one call.
void replaceFile(const QString &from, const QString &to, const QString &name)
{
#ifdef Q_OS_WIN
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move is flushed, so no folder
    // sync is needed on Windows.
    if (!::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        raise(QStringLiteral("cannot replace"), name, QStringLiteral("error %1").arg(::GetLastError()));
#else
    // The error_code overload reports a failure instead of throwing; on POSIX the rename replaces
    // an existing target in one step.
    std::error_code error;
    std::filesystem::rename(from.toStdU16String(), to.toStdU16String(), error);
    if (error)
        raise(QStringLiteral("cannot replace"), name, QString::fromStdString(error.message()));
#endif
}

// A rename is durable only once the folder's entry is on the disk too.
void syncFolder(const QString &folder, const QString &name)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // errno is taken before close, which could overwrite it; when open fails, this holds open's
    // error.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        raise(QStringLiteral("cannot sync folder of"), name, QString::fromLocal8Bit(std::strerror(error)));
#else
    Q_UNUSED(folder);
    Q_UNUSED(name);
#endif
}

// The steps go in order: write the temporary, flush it, close it, rename it over the target, and
// sync the folder. The guard is dismissed right after the rename because the temporary path no
// longer exists then. If the folder sync raises, the new contents are already in place even though
// the call fails.
void writeFile(const QString &folder, const QString &name, const QString &contents)
{
    const QString tempPath = folder + QLatin1Char('/') + temporaryName(name);
    QFile file(tempPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerReadWrite))
        raise(QStringLiteral("cannot write"), name, file.errorString());
    // Whatever fails from here on, the temporary file goes with it.
    auto discard = qScopeGuard([&file] {
        file.close();
        file.remove();
    });
    const QByteArray bytes = contents.toUtf8();
    if (file.write(bytes) != bytes.size() || !flushToDevice(file))
        raise(QStringLiteral("cannot write"), name, file.errorString());
    file.close();
    replaceFile(tempPath, folder + QLatin1Char('/') + name, name);
    discard.dismiss();
    syncFolder(folder, name);
}

QString corruptPrefix(const QString &name)
{
    return name + QLatin1String(".corrupt-");
}

// "20261215T082201.123Z": sorts by time, and no file system refuses it.
QString compactUtcNow()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
}

// Gives an empty string when there is no file. A copy made in the same millisecond as an older one
// gets "-2", "-3" and so on appended.
QString keepAsideFile(const QString &folder, const QString &name)
{
    const QString path = folder + QLatin1Char('/') + name;
    if (!QFileInfo::exists(path))
        return {};
    const QString base = corruptPrefix(name) + compactUtcNow();
    QString kept = base;
    for (int n = 2; QFileInfo::exists(folder + QLatin1Char('/') + kept); ++n)
        kept = base + QLatin1Char('-') + QString::number(n);
    replaceFile(path, folder + QLatin1Char('/') + kept, name);
    syncFolder(folder, name);

    // The list is sorted by name, and the timestamp sorts by time, so the oldest copies come
    // first. The loop removes from the front until keptCorruptCopies remain: with five copies and
    // a limit of three, it removes the first two. Failed removals are ignored.
    QStringList copies = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    copies.removeIf([prefix = corruptPrefix(name)](const QString &file) { return !file.startsWith(prefix); });
    for (qsizetype i = 0; i + keptCorruptCopies < copies.size(); ++i)
        QFile::remove(folder + QLatin1Char('/') + copies[i]);
    return kept;
}

// Leaves out dotted names, which hides temporaries and ".lock"; the order is whatever the iterator
// yields.
QStringList listFiles(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString name = it.nextFileInfo().fileName();
        if (!name.startsWith(QLatin1Char('.')))
            names.append(name);
    }
    return names;
}

} // namespace

// The colon is refused along with both separators, and so are control characters and DEL; the
// length is not checked.
void requirePlainFileName(const QString &name)
{
    const bool special = name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..");
    const bool hasPathPart = std::any_of(name.begin(), name.end(), [](QChar c) {
        return c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7F;
    });
    if (special || hasPathPart)
        throw ArgumentError(QStringLiteral("not a plain file name"));
}

IoFileStore::IoFileStore(QString folder) : m_folder(std::move(folder))
{
}

// The name is checked before any work reaches the pool, and the lambda captures the path and the
// name by value.
QCoro::Task<std::optional<QString>> IoFileStore::read(QString name)
{
    requirePlainFileName(name);
    auto reading = runOnIoPool([path = m_folder + QLatin1Char('/') + name, name] { return readFile(path, name); });
    co_return co_await std::move(reading);
}

QCoro::Task<void> IoFileStore::write(QString name, QString contents)
{
    requirePlainFileName(name);
    auto writing =
        runOnIoPool([folder = m_folder, name, contents = std::move(contents)] { writeFile(folder, name, contents); });
    co_await std::move(writing);
}

QCoro::Task<QString> IoFileStore::keepAside(QString name)
{
    requirePlainFileName(name);
    auto keeping = runOnIoPool([folder = m_folder, name] { return keepAsideFile(folder, name); });
    co_return co_await std::move(keeping);
}

QCoro::Task<QStringList> IoFileStore::list()
{
    auto listing = runOnIoPool([folder = m_folder] { return listFiles(folder); });
    co_return co_await std::move(listing);
}

// Matches temporaries of every file name. The age is judged by the last modification time, and a
// file modified less than ten seconds ago stays.
void removeStaleTemporaries(const QString &folder)
{
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-staleTemporarySeconds);
    QDirIterator it(folder, {QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (info.lastModified() < cutoff)
            QFile::remove(info.filePath());
    }
}

QString profileDirPath(const QString &base, const QString &profileName)
{
    return base + QLatin1String("/profiles/") + profileName;
}

// Throws when Qt knows no writable application-data folder. The permissions result is not checked,
// and profileName is used as given.
QCoro::Task<std::unique_ptr<IoFileStore>> openProfileStore(QString profileName)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        throw std::runtime_error("no application-support folder on this system");
    const QString folder = profileDirPath(base, profileName);
    auto creating = runOnIoPool([folder] {
        if (!QDir().mkpath(folder))
            raise(QStringLiteral("cannot create"), folder, QStringLiteral("mkpath failed"));
        // The identity secret lives here: no other local user may read the folder.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        removeStaleTemporaries(folder);
    });
    co_await std::move(creating);
    co_return std::make_unique<IoFileStore>(folder);
}

} // namespace halvern
