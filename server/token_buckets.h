#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <map>

namespace halvern {

// Token buckets by key: each holds up to `burst` tokens and refills at
// `perSecond`. A full bucket is the same as none, so buckets are forgotten as
// they fill up again; each call forgets only those, never walks them all.
class TokenBuckets {
public:
    TokenBuckets(double burst, double perSecond);

    // Takes `cost` tokens from the key's bucket; false (and nothing taken)
    // when it holds fewer.
    bool take(const QString &key, double cost = 1.0);
    double burst() const { return m_burst; }
    double perSecond() const { return m_perMs * 1000.0; }
    // Buckets remembered, for tests.
    qsizetype size() const { return m_buckets.size(); }

private:
    using Expiry = std::multimap<qint64, QString>;
    struct Bucket {
        double tokens = 0;
        qint64 updatedMs = 0;
        Expiry::iterator full;
    };

    void forgetFull(qint64 nowMs);

    double m_burst;
    double m_perMs;
    QElapsedTimer m_clock;
    QHash<QString, Bucket> m_buckets;
    // When each remembered bucket will be full again.
    Expiry m_fullAt;
};

} // namespace halvern
