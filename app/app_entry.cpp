#include "app_entry.h"
#include "main.h"

#include <QtGlobal>

#include <cstdio>

extern "C" Q_DECL_EXPORT int halvern_app_main(int argc, const char *const *argv, const HalvernEmbedding *embedding)
{
    if (embedding->version != HALVERN_EMBEDDING_VERSION) {
        std::fprintf(stderr, "halvern: the host's embedding (version %d) does not match the application library (%d)\n",
                     embedding->version, HALVERN_EMBEDDING_VERSION);
        return 1;
    }
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    return halvern::appMain(arguments, halvern::AppServices{QString::fromUtf8(embedding->assetsDir), embedding->view,
                                                            embedding->messenger});
}
