// The program's version and the release tag derived from it.
#pragma once

#include <string>

#include "qv/result.h"

namespace version {

// The version text of the program, set when it is built ("1.11.2").
extern const char* const Version;

// The release tag: the part before the first "-" of a version of at most
// three "-"-separated parts, or of four parts whose second begins with "rc".
// Any other version stops the program ("qvss version [%v] format is invalid").
std::string GetBuildTag();

// The same rule for a given version text; the error instead of stopping.
qv::Result<std::string> BuildTagOf(const std::string& version);

}  // namespace version
