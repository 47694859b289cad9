/*
 * Handles sign-in identities. Identifiers and secrets are drawn from the system's secure random
 * source. Secrets are stored as a SHA-256 hash over a random salt and the secret, and a candidate
 * secret is checked by hashing it again with that salt. recognise() keeps an identity whose secret
 * matches, issue() stores a new one and retries on clashing identifiers, and prune() forgets stale
 * identities in bounded slices.
 */
#include "identities.h"

#include "core/log.h"
#include "core/time.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace halvern {

namespace {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // bounded(256) gives each byte a uniform value from 0 to 255.
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

QByteArray hashOf(const QByteArray &salt, const QString &secret)
{
    // The salt is followed by the secret's UTF-8 bytes.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(secret.toUtf8());
    return hash.result();
}

bool equalInConstantTime(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Every byte pair is folded in with no early exit, so the time depends only on the length.
    // SHA-256 results are always 32 bytes.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A clash with an identifier already issued is rare among 36^6 of them.
constexpr int idAttempts = 16;
// Identities forgotten per prune call: a slice short enough not to hold up the server.
constexpr int pruneSlice = 2000;

} // namespace

QString newIdentityId()
{
    // 36 symbols over 6 places give 36^6 = 2,176,782,336 identifiers.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString id;
    for (int i = 0; i < 6; ++i)
        id.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]));
    return id;
}

QString randomHex(int bytes)
{
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

QString newSecret()
{
    return randomHex(16);
}

Credential hashSecret(const QString &secret)
{
    Credential credential;
    credential.salt = randomBytes(16);
    credential.hash = hashOf(credential.salt, secret);
    return credential;
}

bool secretMatches(const QString &secret, const Credential &credential)
{
    return equalInConstantTime(hashOf(credential.salt, secret), credential.hash);
}

std::optional<Welcome> Identities::recognise(const Hello &hello)
{
    // Without both an id and a secret there is nothing to check, and a new identity follows.
    if (hello.id && hello.secret) {
        const std::optional<Credential> known = m_store.credential(*hello.id);
        if (known && secretMatches(*hello.secret, *known)) {
            // Only for expiry: a sign-in does not fail for want of recording it.
            try {
                m_store.touchIdentity(*hello.id, formatIso8601(UtcTime::now()));
            } catch (const StoreError &error) {
                log(QStringLiteral("database failure: ") + QString::fromStdString(error.what()),
                    QStringLiteral("server"));
            }
            return Welcome{*hello.id, std::nullopt};
        }
        // A wrong secret for a known id is logged but not refused: the caller then issues a fresh
        // identity.
        if (known)
            log(QStringLiteral("wrong secret for id=") + *hello.id + QStringLiteral(", issuing a new identity"),
                QStringLiteral("server"));
    }
    return std::nullopt;
}

Welcome Identities::issue()
{
    const QString secret = newSecret();
    // Each attempt draws a new id with the same secret, and the database's refusal of a taken id
    // triggers a retry; after 16 refusals this throws.
    for (int attempt = 0; attempt < idAttempts; ++attempt) {
        const QString id = newIdentityId();
        if (m_store.addIdentity(id, hashSecret(secret), formatIso8601(UtcTime::now())))
            return Welcome{id, secret};
    }
    throw StoreError("no free identifier found");
}

bool Identities::prune(int days)
{
    constexpr qint64 microsPerDay = 86'400'000'000;
    // For example, days = 30 moves the cutoff back 30 × 86,400,000,000 = 2,592,000,000,000 µs.
    const UtcTime cutoff{UtcTime::now().microsSinceEpoch - days * microsPerDay};
    const int forgotten = m_store.forgetIdentitiesBefore(formatIso8601(cutoff), pruneSlice);
    if (forgotten > 0)
        log(QStringLiteral("forgot ") + QString::number(forgotten) + QStringLiteral(" unused identities"),
            QStringLiteral("server"));
    // A full slice may leave more behind. Exactly 2000 left returns true, and the next call
    // forgets 0 and returns false.
    return forgotten >= pruneSlice;
}

} // namespace halvern
