#pragma once

// A lost DTLS handshake datagram costs a whole retransmission timeout, and
// OpenSSL's start at 1 s and double (GStreamer offers no way to shorten them):
// at 10 % loss a call waited 8 s between ICE and media. Each handshake
// datagram goes out twice, so a flight is lost only when both copies are.

#include <gst/gst.h>

namespace halvern::engine {

// A DTLS record carrying the handshake (or its cipher change), not SRTP,
// STUN or application data.
bool isDtlsHandshake(const guint8 *data, gsize size);

// Sends every handshake datagram reaching `sink` (nicesink) twice.
void sendHandshakeTwice(GstElement *sink);

} // namespace halvern::engine
