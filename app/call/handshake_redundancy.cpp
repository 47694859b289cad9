/*
 * Adds a buffer probe to a sink pad that sends a second copy of each DTLS handshake record. The
 * probe pushes the copy with gst_pad_chain on the same pad, which runs the probe again on the same
 * thread; the thread_local flag lets that nested pass through unchecked. The original continues
 * afterwards, so the copy goes out first.
 */
#include "call/handshake_redundancy.h"

namespace halvern::engine {

namespace {

constexpr guint8 changeCipherSpec = 20;
constexpr guint8 handshake = 22;
constexpr guint8 dtlsMajorVersion = 0xfe; // DTLS 1.0 is 0xfeff, 1.2 is 0xfefd

// Set while the copy passes, so the probe lets it through alone.
thread_local bool sendingCopy = false;

GstPadProbeReturn onOutgoing(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
    if (sendingCopy)
        return GST_PAD_PROBE_OK;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    // A buffer that cannot be mapped passes through once, without a copy.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    const bool copy = isDtlsHandshake(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (copy) {
        sendingCopy = true;
        gst_pad_chain(pad, gst_buffer_copy(buffer));
        sendingCopy = false;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

bool isDtlsHandshake(const guint8 *data, gsize size)
{
    // 13 bytes is the DTLS record header: type, version, epoch, sequence number and length.
    constexpr gsize recordHeader = 13;
    // Checks the content type (handshake or change cipher spec) and the first version byte, which
    // DTLS 1.0 and 1.2 share.
    return size > recordHeader && (data[0] == handshake || data[0] == changeCipherSpec) && data[1] == dtlsMajorVersion;
}

void sendHandshakeTwice(GstElement *sink)
{
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onOutgoing, nullptr, nullptr);
    gst_object_unref(pad);
}

} // namespace halvern::engine
