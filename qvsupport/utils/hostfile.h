// Host files: one host per line.
#pragma once

#include <string>
#include <vector>

#include "qv/result.h"

namespace utils {

// The distinct non-blank lines of the file (trimmed), in no particular order;
// a last line without a line end counts like any other. An unreadable file
// gives "ReadHostfile() failed: " and the cause.
qv::Result<std::vector<std::string>> ReadHostfile(const std::string& path);

}  // namespace utils
