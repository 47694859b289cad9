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
    // Atomic and durable replace: completes when the new contents are on the
    // disk. A failed write leaves the old file as it was.
    virtual QCoro::Task<void> write(QString name, QString contents) = 0;
    // Renames the file to "<name>.corrupt-<UTC time>" so that nothing is
    // written over content this run could not take in, and removes all but the
    // newest few such copies. Gives the new name; empty when there was no file.
    virtual QCoro::Task<QString> keepAside(QString name) = 0;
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
    QCoro::Task<QString> keepAside(QString name) override;
    QCoro::Task<QStringList> list() override;

    const QString &folder() const { return m_folder; }

private:
    QString m_folder;
};

// Refuses names that could leave the folder or are not plain file names.
void requirePlainFileName(const QString &name);

// How many kept-aside copies of one file stay.
inline constexpr int keptCorruptCopies = 3;

// Removes the temporary files that writes interrupted by a crash left in
// `folder`. Only those older than a few seconds: a younger one may belong to
// a write in progress in another instance.
void removeStaleTemporaries(const QString &folder);

QString profileDirPath(const QString &base, const QString &profileName);

// Creates <application-support folder>/profiles/<name> (owner-only on Unix)
// and clears what crashed writes left there.
QCoro::Task<std::unique_ptr<IoFileStore>> openProfileStore(QString profileName);

} // namespace halvern
