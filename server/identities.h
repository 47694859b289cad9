#pragma once

#include "server_store.h"
#include "signaling/messages.h"

namespace halvern {

// Sign-in: a known identifier with its secret keeps that identity; anything
// else gets a new one. Secrets are kept only as salted hashes.
class Identities {
public:
    explicit Identities(ServerStore &store) : m_store(store) {}

    // The `Welcome` for a `Hello` with a known identifier and its secret: the
    // same id with no secret; none when a new identity is needed. Raises
    // StoreError when the database fails.
    std::optional<Welcome> recognise(const Hello &hello);
    // A new id and secret, stored. Raises StoreError when the database fails.
    Welcome issue();
    // Forgets, a slice at a time, identities not seen for `days`; true when
    // more may be left.
    bool prune(int days);

private:
    ServerStore &m_store;
};

// `bytes` random bytes from the system's secure source, as lower-case hexadecimal.
QString randomHex(int bytes);
// 6 characters [A-Z0-9], short enough to type.
QString newIdentityId();
// 128 random bits as 32 lower-case hexadecimal characters.
QString newSecret();
// A fresh random salt and the hash of salt + secret.
Credential hashSecret(const QString &secret);
// Compares in time independent of where the hashes differ.
bool secretMatches(const QString &secret, const Credential &credential);

} // namespace halvern
