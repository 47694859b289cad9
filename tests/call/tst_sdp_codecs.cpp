// Offers of other implementations read by codec name and clock rate.

#include "call/sdp_codecs.h"

#include <QTest>

using namespace halvern;

namespace {

// Trimmed from a Firefox ESR offer: its own payload numbers.
const char *const firefoxOffer = "v=0\r\n"
                                 "o=mozilla...THIS_IS_SDPARTA-115 1 0 IN IP4 0.0.0.0\r\n"
                                 "s=-\r\n"
                                 "t=0 0\r\n"
                                 "a=group:BUNDLE 0 1\r\n"
                                 "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101\r\n"
                                 "a=sendrecv\r\n"
                                 "a=mid:0\r\n"
                                 "a=rtpmap:109 opus/48000/2\r\n"
                                 "a=rtpmap:9 G722/8000/1\r\n"
                                 "a=rtpmap:0 PCMU/8000\r\n"
                                 "a=rtpmap:8 PCMA/8000\r\n"
                                 "a=rtpmap:101 telephone-event/8000/1\r\n"
                                 "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98\r\n"
                                 "a=recvonly\r\n"
                                 "a=mid:1\r\n"
                                 "a=rtpmap:120 VP8/90000\r\n"
                                 "a=rtpmap:124 rtx/90000\r\n"
                                 "a=rtpmap:121 VP9/90000\r\n"
                                 "a=rtpmap:125 rtx/90000\r\n"
                                 "a=rtpmap:126 H264/90000\r\n"
                                 "a=rtpmap:127 rtx/90000\r\n"
                                 "a=rtpmap:97 H264/90000\r\n"
                                 "a=rtpmap:98 rtx/90000\r\n";

// Uses bare newlines and an uppercase OPUS. The video section offers H264 alongside rtx and red
// payloads.
const char *const h264Only = "v=0\n"
                             "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
                             "a=rtpmap:111 OPUS/48000/2\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 102 103 127\n"
                             "a=rtpmap:102 H264/90000\n"
                             "a=rtpmap:103 rtx/90000\n"
                             "a=rtpmap:127 red/90000\n";

} // namespace

class TstSdpCodecs : public QObject {
    Q_OBJECT

private slots:
    void sections()
    {
        const QList<MediaSection> sections = mediaSectionsOf(QString::fromLatin1(firefoxOffer));
        QCOMPARE(sections.size(), 2);
        QCOMPARE(sections[0].kind, QString("audio"));
        QCOMPARE(sections[0].direction, QString("sendrecv"));
        // The offer writes "opus/48000/2", yet the codec compares equal to {109, "OPUS", 48000}.
        // So names come out uppercased and the channel count is not part of the match.
        QCOMPARE(sections[0].codecs.first(), (RtpCodec{109, "OPUS", 48000}));
        QCOMPARE(sections[0].payloadOf("OPUS", 48000), 109);
        // payloadOf matches on clock rate as well as name, so the same codec at 16000 Hz yields no
        // payload.
        QCOMPARE(sections[0].payloadOf("OPUS", 16000), std::nullopt);
        QCOMPARE(sections[1].kind, QString("video"));
        QCOMPARE(sections[1].direction, QString("recvonly"));
        QCOMPARE(sections[1].payloadOf("VP8", 90000), 120);
        // All eight rtpmap entries are kept, the rtx ones included.
        QCOMPARE(sections[1].codecs.size(), 8);
    }

    void undecodable_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QStringList>("codecs");
        // Expects the video codec names when none of them can be decoded. The Firefox offer
        // includes VP8, so the list is empty.
        QTest::newRow("VP8 among others") << QString::fromLatin1(firefoxOffer) << QStringList{};
        // Only H264 is reported: rtx and red, though offered, are not listed.
        QTest::newRow("H264 only") << QString::fromLatin1(h264Only) << QStringList{"H264"};
        QTest::newRow("no video") << QString("v=0\nm=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n") << QStringList{};
        // With no m=video section, or with text that is not SDP at all, there is nothing to
        // report.
        QTest::newRow("garbage") << QString("not sdp at all") << QStringList{};
    }
    void undecodable()
    {
        QFETCH(QString, sdp);
        QFETCH(QStringList, codecs);
        QCOMPARE(undecodableVideoCodecs(sdp), codecs);
    }
};

QTEST_MAIN(TstSdpCodecs)
#include "tst_sdp_codecs.moc"
