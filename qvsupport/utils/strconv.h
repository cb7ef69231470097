// Strict text-to-number conversions. The whole text must be the number: a
// number followed by anything else is a syntax error, never a partial value.
// Error texts name the function and the input the way operators know them
// ("strconv.ParseInt: parsing "12x": invalid syntax").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace utils {

extern const qv::Status ErrSyntax;  // "invalid syntax"
extern const qv::Status ErrRange;   // "value out of range"

// A signed integer of `bits` bits (8..64). `base` 0 takes the base from the
// text: "0x"/"0X" hexadecimal, "0b" binary, "0o" or a leading 0 octal,
// otherwise decimal. A leading '+' or '-' is allowed.
qv::Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);

// Atoi: a decimal int (64 bits here).
qv::Result<int64_t> Atoi(std::string_view s);

// A 64-bit floating-point number (decimal or hexadecimal forms, inf, nan).
qv::Result<double> ParseFloat(std::string_view s);

// 1, t, T, TRUE, true, True are true; 0, f, F, FALSE, false, False false.
qv::Result<bool> ParseBool(std::string_view s);

// Fills the indexed verbs of a message text ("%[1]s", "%[2]d": the n-th
// value, whatever the verb letter); other text is kept as it stands.
std::string FillIndexed(const std::string& tmpl, const std::vector<std::string>& values);

}  // namespace utils
