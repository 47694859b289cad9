#pragma once

#include <QString>

namespace halvern {

// Token buckets that every node of a cluster draws on together, so that
// spreading attempts over nodes does not multiply an allowance.
class SharedAllowances {
public:
    virtual ~SharedAllowances() = default;

    // Takes one token from the bucket `key`, which holds up to `burst` and
    // refills at `perSecond`; false when it is empty. Raises BrokerError when
    // the buckets cannot be reached.
    virtual bool take(const QString &key, double burst, double perSecond) = 0;
};

} // namespace halvern
