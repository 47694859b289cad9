#include "app_entry.h"
#include "main.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT int halvern_app_main(int argc, const char *const *argv, const HalvernEmbedding *embedding)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    return halvern::appMain(arguments,
                            halvern::AppServices{QString::fromUtf8(embedding->assetsDir), embedding->view});
}
