#include "storage/file_store.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/time.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringDecoder>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#endif

namespace halvern {

namespace {

constexpr QFileDevice::Permissions ownerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

[[noreturn]] void raise(const QString &what, const QString &name, const QString &reason)
{
    throw std::runtime_error((what + QLatin1Char(' ') + name + QLatin1String(": ") + reason).toStdString());
}

QString temporaryName(const QString &name)
{
    const qint64 micros = UtcTime::now().microsSinceEpoch;
    return QLatin1Char('.') + name + QLatin1Char('.') + QString::number(micros) + QLatin1Char('.')
           + QString::number(QRandomGenerator::system()->generate()) + QLatin1String(".tmp");
}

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

void writeFile(const QString &folder, const QString &name, const QString &contents)
{
    const QString tempPath = folder + QLatin1Char('/') + temporaryName(name);
    QFile file(tempPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerReadWrite))
        raise(QStringLiteral("cannot write"), name, file.errorString());
    const QByteArray bytes = contents.toUtf8();
    if (file.write(bytes) != bytes.size() || !flushToDevice(file))
        raise(QStringLiteral("cannot write"), name, file.errorString());
    file.close();

    std::error_code error;
    std::filesystem::rename(tempPath.toStdU16String(), (folder + QLatin1Char('/') + name).toStdU16String(), error);
    if (error)
        raise(QStringLiteral("cannot replace"), name, QString::fromStdString(error.message()));
}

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

void requirePlainFileName(const QString &name)
{
    const bool special = name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..");
    const bool hasPathPart = std::any_of(name.begin(), name.end(), [](QChar c) {
        return c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7F;
    });
    if (special || hasPathPart)
        throw ArgumentError(QStringLiteral("not a plain file name"));
}

IoFileStore::IoFileStore(QString folder) : m_folder(std::move(folder)) {}

QCoro::Task<std::optional<QString>> IoFileStore::read(QString name)
{
    requirePlainFileName(name);
    // Closures are named before co_await: g++ 12 destroys a temporary one twice.
    auto job = [path = m_folder + QLatin1Char('/') + name, name] { return readFile(path, name); };
    co_return co_await runOnIoPool(std::move(job));
}

QCoro::Task<void> IoFileStore::write(QString name, QString contents)
{
    requirePlainFileName(name);
    auto job = [folder = m_folder, name, contents = std::move(contents)] { writeFile(folder, name, contents); };
    co_await runOnIoPool(std::move(job));
}

QCoro::Task<QStringList> IoFileStore::list()
{
    auto job = [folder = m_folder] { return listFiles(folder); };
    co_return co_await runOnIoPool(std::move(job));
}

QString profileDirPath(const QString &base, const QString &profileName)
{
    return base + QLatin1String("/profiles/") + profileName;
}

QCoro::Task<std::unique_ptr<FileStore>> openProfileStore(QString profileName)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        throw std::runtime_error("no application-support folder on this system");
    const QString folder = profileDirPath(base, profileName);
    auto job = [folder] {
        if (!QDir().mkpath(folder))
            raise(QStringLiteral("cannot create"), folder, QStringLiteral("mkpath failed"));
        // The identity secret lives here: no other local user may read the folder.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    co_await runOnIoPool(std::move(job));
    co_return std::make_unique<IoFileStore>(folder);
}

} // namespace halvern
