// Random identifiers and secrets, and their comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv {

// `bytes` bytes from the kernel's random source, as lower-case hex (twice
// as many characters). Fails only when the source cannot be read.
Result<std::string> RandomHex(size_t bytes);

// Whether `a` and `b` are the same text, in a time that depends on their
// lengths only: for secrets a caller gives.
bool EqualInConstantTime(std::string_view a, std::string_view b);

}  // namespace qv
