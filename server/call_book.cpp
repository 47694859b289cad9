/*
 * Keeps the calls of one server in a single hash from participant id to call record, so each call
 * is stored twice, under its caller and its callee, and every change rewrites or removes both
 * copies together. A user with an entry is in a call, which is how ring, restore and the ringing
 * lookup tell who is busy.
 */
#include "call_book.h"

namespace halvern {

std::optional<CallRecord> LocalCallBook::callOf(const QString &id)
{
    const auto it = m_callOf.constFind(id);
    if (it == m_callOf.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> LocalCallBook::ring(const CallRecord &call)
{
    // The caller is checked first: when both parties are busy, the refusal is already_in_call.
    if (m_callOf.contains(call.caller))
        return QStringLiteral("already_in_call");
    if (m_callOf.contains(call.callee))
        return QStringLiteral("target_busy");
    m_callOf.insert(call.caller, call);
    m_callOf.insert(call.callee, call);
    return std::nullopt;
}

std::optional<CallRecord> LocalCallBook::ringing(const QString &callee, const QString &callId)
{
    const std::optional<CallRecord> call = callOf(callee);
    // A wrong call id, a `callee` who is in fact the caller, or a call already accepted all give
    // none, so a caller can never accept or reject their own call.
    if (!call || call->callId != callId || call->callee != callee || call->accepted)
        return std::nullopt;
    return call;
}

std::optional<CallRecord> LocalCallBook::accept(const QString &callee, const QString &callId)
{
    std::optional<CallRecord> call = ringing(callee, callId);
    if (call) {
        call->accepted = true;
        // The record is a copy, so both map entries are written again to stay equal.
        m_callOf.insert(call->caller, *call);
        m_callOf.insert(call->callee, *call);
    }
    return call;
}

std::optional<CallRecord> LocalCallBook::reject(const QString &callee, const QString &callId)
{
    const std::optional<CallRecord> call = ringing(callee, callId);
    if (call)
        remove(*call);
    return call;
}

std::optional<CallRecord> LocalCallBook::end(const QString &id, const QString &callId)
{
    const std::optional<CallRecord> call = callOf(id);
    // An empty `callId` ends whatever call `id` is in.
    if (!call || (!callId.isEmpty() && call->callId != callId))
        return std::nullopt;
    remove(*call);
    return call;
}

void LocalCallBook::restore(const CallRecord &call)
{
    if (m_callOf.contains(call.caller) || m_callOf.contains(call.callee))
        return;
    m_callOf.insert(call.caller, call);
    m_callOf.insert(call.callee, call);
}

void LocalCallBook::remove(const CallRecord &call)
{
    m_callOf.remove(call.caller);
    m_callOf.remove(call.callee);
}

} // namespace halvern
