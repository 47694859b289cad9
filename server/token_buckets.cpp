/*
 * Keeps a rate limit per key: take tops a bucket up by the time since its last use, capped at the
 * burst, charges the cost, and files the key in m_fullAt under the time it will be full again, so
 * forgetFull pops due buckets off the front.
 */
#include "token_buckets.h"

#include <algorithm>
#include <cmath>

namespace halvern {

TokenBuckets::TokenBuckets(double burst, double perSecond) : m_burst(burst), m_perMs(perSecond / 1000.0)
{
    m_clock.start();
}

void TokenBuckets::forgetFull(qint64 nowMs)
{
    while (!m_fullAt.empty() && m_fullAt.begin()->first <= nowMs) {
        m_buckets.remove(m_fullAt.begin()->second);
        m_fullAt.erase(m_fullAt.begin());
    }
}

bool TokenBuckets::take(const QString &key, double cost)
{
    const qint64 now = m_clock.elapsed();
    forgetFull(now);
    auto it = m_buckets.find(key);
    double tokens = m_burst;
    if (it != m_buckets.end())
        tokens = std::min(m_burst, it->tokens + double(now - it->updatedMs) * m_perMs);
    if (tokens < cost)
        return false;
    // Taking 1 from a full bucket with burst 5 at 2 per second leaves 4, which is filed to be full
    // again ceil(1 / 0.002) = 500 ms later.
    tokens -= cost;
    // Erasing the old expiry entry before filing a new one keeps at most one m_fullAt entry per
    // key.
    if (it == m_buckets.end())
        it = m_buckets.insert(key, Bucket{0, 0, m_fullAt.end()});
    else if (it->full != m_fullAt.end())
        m_fullAt.erase(it->full);
    it->tokens = tokens;
    it->updatedMs = now;
    // Without a refill the bucket is remembered for as long as the server runs.
    it->full =
        m_perMs > 0 ? m_fullAt.emplace(now + qint64(std::ceil((m_burst - tokens) / m_perMs)), key) : m_fullAt.end();
    return true;
}

} // namespace halvern
