// Feeds arbitrary "identity.json" files to IdentityStore.load. The load never
// raises, logs nothing but an offset, and an identity it gives is saved and
// read back unchanged.
#include "core/log.h"
#include "fuzz_support.h"
#include "identity/identity_store.h"

#include <QRegularExpression>

using namespace halvern;
using fuzzing::require;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A line may carry an offset or an error without file content, nothing else.
    static const QRegularExpression allowed(QStringLiteral("^malformed identity file, offset=(\\d+|null)$"));
    bool leaked = false;
    setLogHandler(
        [&](const QString &, const QString &message) { leaked = leaked || !allowed.match(message).hasMatch(); });

    fuzzing::MemoryFileStore files;
    files.files.insert(QStringLiteral("identity.json"),
                       QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    IdentityStore store(files);
    const std::optional<StoredIdentity> identity = fuzzing::finish(store.load());
    require(!leaked);
    if (identity) {
        fuzzing::finish(store.save(*identity));
        IdentityStore again(files);
        require(fuzzing::finish(again.load()) == identity);
    }
    setLogHandler({});
    return 0;
}
