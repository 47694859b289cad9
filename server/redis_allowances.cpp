// The shared allowances of RedisBroker: one Lua script per take, so that
// reading, refilling and taking a bucket is one atomic step for all nodes.
#include "redis_broker.h"

#include <hiredis/hiredis.h>

namespace halvern {

namespace {

// KEYS[1]: the bucket, a hash of its level `v` at time `t` (Redis's clock,
// the one all nodes share). ARGV: burst, tokens per second. A bucket expires
// once it would be full again, which is the same as none.
constexpr char takeScript[] = R"lua(
local now = redis.call('TIME')
local t = tonumber(now[1]) + tonumber(now[2]) / 1000000
local burst, rate = tonumber(ARGV[1]), tonumber(ARGV[2])
local state = redis.call('HMGET', KEYS[1], 't', 'v')
local level = burst
if state[1] and state[2] then
  level = math.min(burst, tonumber(state[2]) + math.max(0, t - tonumber(state[1])) * rate)
end
local taken = 0
if level >= 1 then
  level = level - 1
  taken = 1
end
redis.call('HSET', KEYS[1], 't', string.format('%.6f', t), 'v', string.format('%.9g', level))
if rate > 0 then
  redis.call('PEXPIRE', KEYS[1], math.ceil((burst - level) / rate * 1000) + 1000)
end
return taken
)lua";

} // namespace

bool RedisBroker::take(const QString &key, double burst, double perSecond)
{
    const Reply reply = command({QByteArrayLiteral("EVAL"), QByteArray(takeScript), QByteArrayLiteral("1"),
                                 QByteArrayLiteral("limit:") + key.toUtf8(), QByteArray::number(burst, 'g', 12),
                                 QByteArray::number(perSecond, 'g', 12)});
    if (reply->type != REDIS_REPLY_INTEGER)
        throw BrokerError("the broker gave no answer to a limit");
    return reply->integer == 1;
}

} // namespace halvern
