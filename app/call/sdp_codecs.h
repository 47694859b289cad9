#pragma once

// What a session description offers, read from its text: the media sections
// with their direction and RTP codecs. Lenient: lines it does not know are
// skipped, so any peer's description reads.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvern {

struct RtpCodec {
    int payload = -1;
    QString name; // upper case, "OPUS", "VP8"
    int clockRate = 0;

    bool operator==(const RtpCodec &) const = default;
};

struct MediaSection {
    QString kind;      // "audio", "video", ...
    QString direction; // "sendrecv" unless the section says otherwise
    QList<RtpCodec> codecs;

    // The payload number of `name` at `clockRate`, if offered.
    std::optional<int> payloadOf(const QString &name, int clockRate) const;
};

QList<MediaSection> mediaSectionsOf(const QString &sdp);

// Names of the video codecs offered in sections that carry none we decode
// (VP8); empty when every video section can be played. Retransmission and
// error-correction formats are not codecs of their own and are left out.
QStringList undecodableVideoCodecs(const QString &sdp);

} // namespace halvern
