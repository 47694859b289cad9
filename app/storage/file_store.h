#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvern {

// Named text files (UTF-8) inside one folder. Names are plain file names.
class FileStore {
public:
    virtual ~FileStore() = default;

    // The whole file; none when it does not exist. Other failures are raised.
    virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
    // Atomic replace: completes when the new contents are in place.
    virtual QCoro::Task<void> write(QString name, QString contents) = 0;
    // Files directly inside the folder, without those whose name begins with ".".
    virtual QCoro::Task<QStringList> list() = 0;
};

// The file-system store on the profile folder. Reads and writes run on the
// I/O pool and complete on the calling thread.
class IoFileStore final : public FileStore {
public:
    explicit IoFileStore(QString folder);

    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString contents) override;
    QCoro::Task<QStringList> list() override;

    const QString &folder() const { return m_folder; }

private:
    QString m_folder;
};

// Refuses names that could leave the folder or are not plain file names.
void requirePlainFileName(const QString &name);

QString profileDirPath(const QString &base, const QString &profileName);

// Creates <application-support folder>/profiles/<name> (owner-only on Unix).
QCoro::Task<std::unique_ptr<FileStore>> openProfileStore(QString profileName);

} // namespace halvern
