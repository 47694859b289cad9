#include "native_plugins.h"

// Sound playback and WebRTC run inside the application library (GStreamer);
// their native side only tells the engine that the host carries them.
void AudioPlaybackPluginRegisterWithRegistrar(HalvernPluginRegistrar *registrar)
{
    halvern_plugin_registrar_register(registrar);
}

void WebRtcPluginRegisterWithRegistrar(HalvernPluginRegistrar *registrar)
{
    halvern_plugin_registrar_register(registrar);
}
