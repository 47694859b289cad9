/*
 * Turns a client's text frame into a SignalingMessage by looking up its "type" string in a table
 * of readers, one per message type a client may send, each calling that type's fromJson.
 */
#include "client_messages.h"

#include "core/errors.h"

#include <QHash>

namespace halvern {

namespace {

using Reader = SignalingMessage (*)(const Json &);

template<typename M>
SignalingMessage readAs(const Json &json)
{
    return M::fromJson(json);
}

template<typename M>
void add(QHash<QString, Reader> &readers)
{
    // Keyed by M::type as UTF-8; a second type with the same string would replace the first
    // reader.
    readers.insert(QString::fromUtf8(M::type.data(), qsizetype(M::type.size())), &readAs<M>);
}

const QHash<QString, Reader> &clientReaders()
{
    // Built once, at first use; a function-local static is initialised only once even across
    // threads.
    static const QHash<QString, Reader> readers = [] {
        QHash<QString, Reader> r;
        add<Hello>(r);
        add<Call>(r);
        add<Accept>(r);
        add<Reject>(r);
        add<Hangup>(r);
        add<Offer>(r);
        add<Answer>(r);
        add<Ice>(r);
        add<ChatSend>(r);
        return r;
    }();
    return readers;
}

} // namespace

SignalingMessage parseClientMessage(const QString &text)
{
    const Json json = parseJson(text);
    if (!json.is_object())
        throw FormatError(QStringLiteral("message is not a JSON object"));
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string())
        throw FormatError(QStringLiteral("message is missing \"type\""));
    // value() gives a null reader for an unknown type, which the check below refuses.
    const Reader reader = clientReaders().value(stringOf(*type));
    if (!reader)
        throw FormatError(QStringLiteral("unknown message type"));
    return reader(json);
}

} // namespace halvern
