/*
 * Answers the information options before Qt or any display starts, matching only their exact
 * spellings. The help text is printed as written, and the version comes from the HALVERN_VERSION
 * definition.
 */
#include "info_options.h"

#include <cstdio>
#include <cstring>

namespace halvern {

namespace {
const char help[] = "Usage: halvern [--profile NAME]\n"
                    "One-to-one calls and chat among the users of one signaling server.\n"
                    "\n"
                    "  --profile NAME, --profile=NAME\n"
                    "                 use the profile NAME (1 to 32 of A-Z a-z 0-9 _ -; default \"default\")\n"
                    "  --help         show this help and exit\n"
                    "  --version      show the version and exit\n"
                    "\n"
                    "The signaling server and ICE servers are set in config.json (see halvern(1)).\n";
} // namespace

std::optional<int> answerInfoOptions(int argc, const char *const argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--profile") == 0) {
            // Skips the profile name, so "--profile --help" starts normally with "--help" as the
            // name. A trailing "--profile" just ends the loop.
            ++i;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(help, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("halvern %s\n", HALVERN_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace halvern
