/*
 * Parses SDP text line by line into media sections. Each "m=" line opens a section whose kind is
 * its first word and whose direction defaults to sendrecv. The "a=" lines after it set the
 * direction or add rtpmap codecs, and lines before the first "m=" are ignored.
 * undecodableVideoCodecs uses these sections to name the codecs of video sections that lack VP8 at
 * 90000.
 */
#include "call/sdp_codecs.h"

#include <QRegularExpression>

namespace halvern {

namespace {

bool isRepairFormat(const QString &name)
{
    // The upper-case names match because parsed codec names are upper-cased.
    static const QStringList repair{QStringLiteral("RTX"), QStringLiteral("RED"), QStringLiteral("ULPFEC"),
                                    QStringLiteral("FLEXFEC-03")};
    return repair.contains(name);
}

} // namespace

std::optional<int> MediaSection::payloadOf(const QString &name, int clockRate) const
{
    for (const RtpCodec &codec : codecs) {
        if (codec.name == name && codec.clockRate == clockRate)
            return codec.payload;
    }
    return std::nullopt;
}

QList<MediaSection> mediaSectionsOf(const QString &sdp)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    // "a=rtpmap:111 opus/48000/2" gives payload 111, name "opus" and rate 48000; the channel count
    // after a second slash is ignored.
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+)\\s+([^/\\s]+)/(\\d+)"));
    static const QStringList directions{QStringLiteral("sendrecv"), QStringLiteral("sendonly"),
                                        QStringLiteral("recvonly"), QStringLiteral("inactive")};
    QList<MediaSection> sections;
    for (const QString &line : sdp.split(lineBreak)) {
        if (line.startsWith(QLatin1String("m="))) {
            sections.append(MediaSection{line.mid(2).section(QLatin1Char(' '), 0, 0), QStringLiteral("sendrecv"), {}});
            continue;
        }
        if (sections.isEmpty() || !line.startsWith(QLatin1String("a=")))
            continue;
        MediaSection &section = sections.last();
        // Only an attribute that is exactly a direction word matches, so "a=sendonly" sets the
        // direction but "a=sendonly:x" does not.
        if (directions.contains(line.mid(2))) {
            section.direction = line.mid(2);
            continue;
        }
        const QRegularExpressionMatch match = rtpmap.match(line);
        if (match.hasMatch())
            section.codecs.append(
                RtpCodec{match.captured(1).toInt(), match.captured(2).toUpper(), match.captured(3).toInt()});
    }
    return sections;
}

QStringList undecodableVideoCodecs(const QString &sdp)
{
    QStringList names;
    for (const MediaSection &section : mediaSectionsOf(sdp)) {
        // Any VP8 payload, even 0, makes the optional true and skips the section.
        if (section.kind != QLatin1String("video") || section.payloadOf(QStringLiteral("VP8"), 90000))
            continue;
        for (const RtpCodec &codec : section.codecs) {
            // Names are collected once across all sections, in the order they were first seen.
            if (!isRepairFormat(codec.name) && !names.contains(codec.name))
                names.append(codec.name);
        }
    }
    return names;
}

} // namespace halvern
