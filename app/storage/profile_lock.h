#pragma once

#include <QLockFile>
#include <QString>

#include <memory>
#include <stdexcept>

namespace halvern {

// A running instance of the program has the profile open.
class ProfileInUse : public std::runtime_error {
public:
    ProfileInUse() : std::runtime_error("This profile is already open.") {}
};

// Takes the lock file ".lock" in the profile folder for this process, for as
// long as the result lives: two instances on one profile would sign in with
// the same identity and write over each other's files. A lock left by a
// process that has ended is taken over. Raises ProfileInUse when a running
// instance holds it.
std::unique_ptr<QLockFile> lockProfileFolder(const QString &folder);

} // namespace halvern
