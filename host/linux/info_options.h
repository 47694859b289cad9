#pragma once

#include <optional>

namespace halvern {

// Answers --help and --version on standard output before anything else
// starts (no display needed) and gives the exit status; empty when the
// arguments ask for neither. The value after --profile is never an option.
std::optional<int> answerInfoOptions(int argc, const char *const argv[]);

} // namespace halvern
