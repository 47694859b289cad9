#pragma once

// The one boundary between the host program and the application library:
// the host's engine resolves this symbol in "data/app.so" and calls it once,
// after the event loop has started.

#ifdef __cplusplus
class QWidget;
namespace halvern {
class BinaryMessenger;
}
typedef halvern::BinaryMessenger HalvernMessenger;
#else
typedef struct QWidget QWidget;
typedef struct HalvernMessenger HalvernMessenger;
#endif

#define HALVERN_APP_ENTRY_SYMBOL "halvern_app_main"
#define HALVERN_EMBEDDING_VERSION 2

struct HalvernEmbedding {
    int version;                 // HALVERN_EMBEDDING_VERSION
    const char *assetsDir;       // UTF-8 path of "data/assets"
    QWidget *view;               // the window content the application draws into
    HalvernMessenger *messenger; // named channels to the host (binary_messenger.h)
};

#ifdef __cplusplus
extern "C" {
#endif
// `argv` holds the command-line arguments as UTF-8, without the program name.
typedef int (*HalvernAppEntry)(int argc, const char *const *argv, const struct HalvernEmbedding *embedding);
#ifdef __cplusplus
}
#endif
