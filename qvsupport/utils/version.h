// Numeric comparison of dotted version texts.
#pragma once

#include <string>

#include "qv/result.h"

namespace utils {

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, comparing the
// dot-separated parts as decimal numbers (so 1.10.0 is newer than 1.9.0, and
// a missing part counts as 0: 7.2 equals 7.2.0). Parts are converted only as
// far as the comparison goes; one that is not a number is the error
// "Unable to compare %s and %s: %s".
qv::Result<int> CompareVersionString(const std::string& a, const std::string& b);

}  // namespace utils
