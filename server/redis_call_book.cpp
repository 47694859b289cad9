/*
 * Keeps each call as one record stored under both parties' `call:{id}` keys, so either party finds
 * the call with a single GET. Ring, answer, end and restore are each one Lua script over those
 * keys, so the checks and the writes happen as one atomic step for every node. Answers come back
 * as text through RedisBroker::evaluate and callOfRecord parses them. A Lua false arrives as nil,
 * a null first text, which means there is no call.
 */
#include "redis_call_book.h"

#include "redis_broker.h"

namespace halvern {

namespace {

// Both parties free: the call is written as it was.
const QByteArray restoreScript = QByteArrayLiteral("if redis.call('EXISTS', KEYS[1], KEYS[2]) > 0 then return 0 end "
                                                   "redis.call('SET', KEYS[1], ARGV[1]) "
                                                   "redis.call('SET', KEYS[2], ARGV[1]) return 1");
// Both parties free: the call is theirs; else who is not.
const QByteArray ringScript =
    QByteArrayLiteral("if redis.call('EXISTS', KEYS[1]) == 1 then return 'already_in_call' end "
                      "if redis.call('EXISTS', KEYS[2]) == 1 then return 'target_busy' end "
                      "redis.call('SET', KEYS[1], ARGV[1]) "
                      "redis.call('SET', KEYS[2], ARGV[1]) return ''");
// Accepts or rejects the call ARGV[2] only while it rings for ARGV[1].
const QByteArray answerScript =
    QByteArrayLiteral("local record = redis.call('GET', KEYS[1]) if not record then return false end "
                      "local id, caller, callee, accepted = string.match(record, '^(%S+) (%S+) (%S+) (%d)$') "
                      "if id ~= ARGV[2] or callee ~= ARGV[1] or accepted ~= '0' then return false end "
                      "if ARGV[3] == 'accept' then "
                      "local now = id .. ' ' .. caller .. ' ' .. callee .. ' 1' "
                      "redis.call('SET', KEYS[1], now) redis.call('SET', 'call:' .. caller, now) return now end "
                      "redis.call('DEL', KEYS[1], 'call:' .. caller) return record");
// Ends the call of KEYS[1] (only the call ARGV[1] when given) for both parties.
const QByteArray endScript =
    QByteArrayLiteral("local record = redis.call('GET', KEYS[1]) if not record then return false end "
                      "local id, caller, callee = string.match(record, '^(%S+) (%S+) (%S+)') "
                      "if ARGV[1] ~= '' and ARGV[1] ~= id then return false end "
                      "redis.call('DEL', 'call:' .. caller, 'call:' .. callee) return record");

QByteArray callKey(const QString &id)
{
    return "call:" + id.toUtf8();
}

// {"c1","ann","bob",false} gives "c1 ann bob 0". The fields are joined by single spaces, so none
// may hold one if the scripts' %S+ patterns and callOfRecord are to split them back.
QByteArray recordOf(const CallRecord &call)
{
    return call.callId.toUtf8() + ' ' + call.caller.toUtf8() + ' ' + call.callee.toUtf8() + ' '
           + (call.accepted ? '1' : '0');
}

// A missing or null first text gives nullopt; a record that does not have exactly four fields
// throws.
std::optional<CallRecord> callOfRecord(const QList<QByteArray> &answer)
{
    if (answer.isEmpty() || answer.constFirst().isNull())
        return std::nullopt;
    const QList<QByteArray> parts = answer.constFirst().split(' ');
    if (parts.size() != 4)
        throw BrokerError("broker: unreadable call record");
    return CallRecord{QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]),
                      parts[3] == "1"};
}

} // namespace

std::optional<CallRecord> RedisCallBook::callOf(const QString &id)
{
    return callOfRecord(m_broker.run({"GET", callKey(id)}));
}

// The caller's key is checked first. The script returns '' on success, which gives nullopt;
// otherwise it gives the reason text, 'already_in_call' or 'target_busy'.
std::optional<QString> RedisCallBook::ring(const CallRecord &call)
{
    const QList<QByteArray> answer =
        m_broker.evaluate(ringScript, {callKey(call.caller), callKey(call.callee)}, {recordOf(call)});
    if (answer.isEmpty() || answer.constFirst().isEmpty())
        return std::nullopt;
    return QString::fromUtf8(answer.constFirst());
}

// Acts only while the callee's record names this call id and this callee and is not yet accepted.
// Accept rewrites both keys with the flag '1' and returns the new record. Reject deletes both keys
// and returns the record as it was; anything else gives nullopt.
std::optional<CallRecord> RedisCallBook::answer(const QString &callee, const QString &callId, const QByteArray &how)
{
    return callOfRecord(m_broker.evaluate(answerScript, {callKey(callee)}, {callee.toUtf8(), callId.toUtf8(), how}));
}

std::optional<CallRecord> RedisCallBook::accept(const QString &callee, const QString &callId)
{
    return answer(callee, callId, "accept");
}

std::optional<CallRecord> RedisCallBook::reject(const QString &callee, const QString &callId)
{
    return answer(callee, callId, "reject");
}

// An empty callId ends whatever call `id` is in. Both parties' keys are deleted using the names in
// the record, and the ended record is returned.
std::optional<CallRecord> RedisCallBook::end(const QString &id, const QString &callId)
{
    return callOfRecord(m_broker.evaluate(endScript, {callKey(id)}, {callId.toUtf8()}));
}

void RedisCallBook::restore(const CallRecord &call)
{
    // Writes both keys only when neither exists; otherwise it changes nothing and the result is
    // not reported.
    m_broker.evaluate(restoreScript, {callKey(call.caller), callKey(call.callee)}, {recordOf(call)});
}

} // namespace halvern
