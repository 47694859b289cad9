// DTLS handshake datagrams go out twice, everything else once, through a real
// GStreamer sink.

#include "call/engine_gst.h"
#include "call/handshake_redundancy.h"

#include <QTest>

#include <gst/app/gstappsrc.h>

#include <vector>

using namespace halvern::engine;

namespace {

// Builds a datagram of `size` bytes filled with 0x07 and overwrites its start with `head`. For
// example, record({22, 0xfe, 0xfd}) gives 40 bytes beginning 22, 0xfe, 0xfd. `head` must have at
// most `size` entries.
QByteArray record(std::initializer_list<int> head, int size = 40)
{
    QByteArray bytes(size, '\x07');
    int i = 0;
    for (int byte : head)
        bytes[i++] = char(byte);
    return bytes.left(size);
}

// Runs as fakesink's handoff callback. It copies each buffer's bytes into the vector passed as
// user data, so `sent` lists datagrams in the order the sink received them. The copy is made
// before unmapping, since map.data is only valid while mapped.
void handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer sent)
{
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    static_cast<std::vector<QByteArray> *>(sent)->emplace_back(reinterpret_cast<const char *>(map.data),
                                                               qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
}

} // namespace

class TstHandshakeRedundancy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ensureInitialized(); }
    void recognises_data();
    void recognises();
    void sendsHandshakeTwice();
};

void TstHandshakeRedundancy::recognises_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("handshake");
    // The first byte is the record type and the next two are the version. Only types 22 and 20
    // with version 0xfe 0xfd or 0xfe 0xff are expected to count.
    QTest::newRow("DTLS 1.2 handshake") << record({22, 0xfe, 0xfd}) << true;
    QTest::newRow("DTLS 1.0 client hello") << record({22, 0xfe, 0xff}) << true;
    QTest::newRow("cipher change") << record({20, 0xfe, 0xfd}, 14) << true;
    QTest::newRow("application data") << record({23, 0xfe, 0xfd}) << false;
    QTest::newRow("alert") << record({21, 0xfe, 0xfd}) << false;
    QTest::newRow("SRTP") << record({0x80, 0x6f, 0x12}) << false;
    QTest::newRow("STUN binding request") << record({0x00, 0x01, 0x00}) << false;
    QTest::newRow("TLS, not DTLS") << record({22, 0x03, 0x03}) << false;
    // With the same handshake bytes, 13 bytes is rejected while the 14-byte row above is accepted,
    // so the length cutoff lies between them.
    QTest::newRow("shorter than a record header") << record({22, 0xfe, 0xfd}, 13) << false;
}

void TstHandshakeRedundancy::recognises()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, handshake);
    QCOMPARE(isDtlsHandshake(reinterpret_cast<const guint8 *>(datagram.constData()), gsize(datagram.size())),
             handshake);
}

void TstHandshakeRedundancy::sendsHandshakeTwice()
{
    GstElement *pipeline =
        gst_parse_launch("appsrc name=source ! fakesink name=sink signal-handoffs=true sync=false", nullptr);
    QVERIFY(pipeline);
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::vector<QByteArray> sent;
    g_signal_connect(sink, "handoff", G_CALLBACK(handoff), &sent);
    // Installed on the sink before the pipeline plays, so it applies to the first buffer pushed.
    sendHandshakeTwice(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // The fourth byte differs (1, 2, 3), so each datagram can be told apart in `sent`.
    const QByteArray hello = record({22, 0xfe, 0xfd, 1});
    const QByteArray media = record({0x80, 0x6f, 0, 2});
    const QByteArray finished = record({20, 0xfe, 0xfd, 3});
    for (const QByteArray &datagram : {hello, media, finished})
        gst_app_src_push_buffer(GST_APP_SRC(source),
                                gst_buffer_new_memdup(datagram.constData(), gsize(datagram.size())));
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus *bus = gst_element_get_bus(pipeline);
    // Waits up to ten seconds for end of stream, which is reached only after every pushed buffer
    // has gone through the sink. An error or timeout fails the check below.
    GstMessage *end =
        gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    QVERIFY(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    // Each handshake copy follows its original directly, and media passes once in its place.
    QCOMPARE(sent, (std::vector<QByteArray>{hello, hello, media, finished, finished}));
}

QTEST_GUILESS_MAIN(TstHandshakeRedundancy)
#include "tst_handshake_redundancy.moc"
