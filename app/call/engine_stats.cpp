/*
 * Turns webrtcbin's stats reply into a list of StatsSnapshot reports. statsFromReply walks the
 * reply's top-level fields and keeps only those that hold a nested structure. It flattens each one
 * through membersOf, which converts every field with valueOf and renames it with camelCase; a
 * nested structure recurses back into membersOf and becomes a nested map. An inbound-rtp report is
 * then looked up by ssrc in the InboundTracks map to add its "kind" and, for video, the current
 * decoded-frame count.
 */
#include "call/engine_stats.h"

namespace halvern::engine {

namespace {

// Each dash or underscore is dropped and upper-cases the next character, but not at the start:
// "bytes-received" gives "bytesReceived", "-x" gives "x" because the result is still empty, and
// "a--b" gives "aB".
QString camelCase(const char *name)
{
    QString result;
    bool upper = false;
    for (const char *c = name; *c; ++c) {
        if (*c == '-' || *c == '_') {
            upper = !result.isEmpty();
            continue;
        }
        result += upper ? QChar::fromLatin1(*c).toUpper() : QChar::fromLatin1(*c);
        upper = false;
    }
    return result;
}

QString enumNick(const GValue *value)
{
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(value)));
    const GEnumValue *entry = g_enum_get_value(klass, g_value_get_enum(value));
    // A value with no registered entry gives a null QString, not a failure.
    const QString nick = entry ? QString::fromUtf8(entry->value_nick) : QString();
    g_type_class_unref(klass);
    return nick;
}

// Declared ahead because valueOf and membersOf call each other for nested structures.
QVariantMap membersOf(const GstStructure *structure);

QVariant valueOf(const GValue *value)
{
    const GType type = G_VALUE_TYPE(value);
    // Switching on the fundamental type lets every registered enum type reach the G_TYPE_ENUM
    // case.
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_INT:
        return qint64(g_value_get_int(value));
    case G_TYPE_UINT:
        return qint64(g_value_get_uint(value));
    case G_TYPE_LONG:
        return qint64(g_value_get_long(value));
    // Unsigned 64-bit kinds stay quint64, since their values can exceed qint64; 32-bit unsigned
    // values fit in qint64.
    case G_TYPE_ULONG:
        return quint64(g_value_get_ulong(value));
    case G_TYPE_INT64:
        return qint64(g_value_get_int64(value));
    case G_TYPE_UINT64:
        return quint64(g_value_get_uint64(value));
    case G_TYPE_DOUBLE:
        return g_value_get_double(value);
    case G_TYPE_FLOAT:
        return double(g_value_get_float(value));
    case G_TYPE_BOOLEAN:
        return bool(g_value_get_boolean(value));
    case G_TYPE_STRING:
        return QString::fromUtf8(g_value_get_string(value));
    case G_TYPE_ENUM:
        return enumNick(value);
    default:
        // A structure value becomes a nested map; a null structure or any other type gives an
        // invalid QVariant.
        if (type == GST_TYPE_STRUCTURE && gst_value_get_structure(value))
            return membersOf(gst_value_get_structure(value));
        return {};
    }
}

QVariantMap membersOf(const GstStructure *structure)
{
    QVariantMap members;
    const int count = gst_structure_n_fields(structure);
    for (int i = 0; i < count; ++i) {
        const char *name = gst_structure_nth_field_name(structure, i);
        const QVariant value = valueOf(gst_structure_get_value(structure, name));
        // Invalid values are dropped, so unsupported fields are missing from the report rather
        // than present as null entries.
        if (value.isValid())
            members.insert(camelCase(name), value);
    }
    return members;
}

} // namespace

QList<StatsSnapshot> statsFromReply(const GstStructure *reply, const InboundTracks &inbound)
{
    QList<StatsSnapshot> reports;
    if (!reply)
        return reports;
    const int count = gst_structure_n_fields(reply);
    for (int i = 0; i < count; ++i) {
        const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        // Top-level fields that are not structures carry no report and are skipped.
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE)
            continue;
        StatsSnapshot report;
        report.values = membersOf(gst_value_get_structure(value));
        report.type = report.values.value(QStringLiteral("type")).toString();
        if (report.type == QLatin1String("inbound-rtp")) {
            // A missing "ssrc" reads as 0 and is looked up as ssrc 0.
            const auto found = inbound.find(quint32(report.values.value(QStringLiteral("ssrc")).toLongLong()));
            if (found != inbound.end()) {
                // An ssrc absent from `inbound` leaves the report without "kind".
                report.values.insert(QStringLiteral("kind"), nameOf(found->second.kind));
                if (found->second.kind == TrackKind::video)
                    report.values.insert(QStringLiteral("framesDecoded"), found->second.framesDecoded->load());
            }
        }
        reports.append(std::move(report));
    }
    return reports;
}

} // namespace halvern::engine
