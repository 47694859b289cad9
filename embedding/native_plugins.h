#pragma once

#include "host_embedding.h"

// The native plug-ins a host registers, in this order, each with the
// registrar for its plug-in name.
#define HALVERN_AUDIO_PLAYBACK_PLUGIN "AudioPlaybackPlugin"
#define HALVERN_WEBRTC_PLUGIN "WebRtcPlugin"

#ifdef __cplusplus
extern "C" {
#endif

void AudioPlaybackPluginRegisterWithRegistrar(HalvernPluginRegistrar *registrar);
void WebRtcPluginRegisterWithRegistrar(HalvernPluginRegistrar *registrar);

#ifdef __cplusplus
}
#endif
