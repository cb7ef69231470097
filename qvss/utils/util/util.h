// Small helpers shared by the load service: byte counts in human units, list
// differences, the duration grammar of configuration and job files, random
// names, YAML comment lines, masking of secrets, a range test and error
// wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "qv/sprintf.h"
#include "qv/status.h"

namespace util {

// A count of bytes, printed in the largest unit it exceeds.
class ByteFormat {
 public:
  explicit ByteFormat(uint64_t b = 0) : b_(b) {}
  uint64_t Bytes() const { return b_; }
  double KBytes() const;
  double MBytes() const;
  double GBytes() const;
  double TBytes() const;
  double PBytes() const;
  double EBytes() const;
  // "1.00KB" for 1025, "1024B" for 1024 (the comparisons are strict).
  std::string String() const;

 private:
  uint64_t b_;
};

// Every element of list2, in its order and with its repeats, that occurs
// exactly once in list1.
std::vector<std::string> IntersectStrings(const std::vector<std::string>& list1, const std::vector<std::string>& list2);
// The elements of list1, in order and with repeats, that are not in
// IntersectStrings(list1, list2).
std::vector<std::string> DiffStrings(const std::vector<std::string>& list1, const std::vector<std::string>& list2);

// "Invalid value for duration, valid units d/h/m/s/ms"
extern const qv::Status ErrInvalidDuration;

// A duration as written in a file: one whole number and one unit among d, h,
// m, s and ms, blanks around allowed; 0 is invalid.
class Duration {
 public:
  explicit Duration(std::string text = "") : Duration_(std::move(text)) {}
  // Parses the text; ErrInvalidDuration, or the number parser's range error
  // for a number beyond a signed 32-bit integer.
  qv::Status ValidateAndParse();
  // The parsed duration, 0 until parsed.
  std::chrono::nanoseconds GetDurationTime() const { return durationTime_; }
  const std::string& Text() const { return Duration_; }

 private:
  std::string Duration_;
  std::chrono::nanoseconds durationTime_{0};
};
inline Duration NewDuration(std::string text) { return Duration(std::move(text)); }

// The unit lengths in the order d, h, m, s, ms.
const std::vector<std::chrono::nanoseconds>& IntervalUnits();

// n letters drawn uniformly from a-z and A-Z.
std::string RandomString(int n);

// What DecodeRune gives for a byte sequence that is not UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first UTF-8 character of `s` and stores its length in `len`:
// kRuneError with length 1 for an invalid or overlong sequence or a
// surrogate, kRuneError with length 0 for an empty text.
char32_t DecodeRune(std::string_view s, size_t* len);

// Whether the code point is Unicode white space.
bool IsUnicodeSpace(uint32_t c);

// Byte position of the first character that is not white space, -1 if none.
int FindFirstNotSpaceIndex(std::string_view text);

// The first character that is not white space is "#".
bool IsYamlComment(std::string_view line);

// Replaces, on each line, the value of the first key ending in "password",
// "secret" or "token" (any letter case, optionally in double quotes) by six
// asterisks: `  sasl.password: "x"` becomes `  sasl.password: ******`.
// Also masks the password of every "user:password@" in an address or a
// broker list (`SERVER: bob:pw@h:5672` keeps bob and hides pw).
std::string MaskSensitiveFields(std::string_view text);
// The one masking of a job text before it is logged or shown: the value of
// every key ending in "password", "secret" or "token" becomes `replacement`
// with all of it, also where it goes on over the following lines (a block
// scalar, a plain scalar continued deeper, a quoted scalar not closed on its
// line, a value on the line after its key), and the password of every
// "user:password@" is masked.
std::string MaskJobText(std::string_view text, std::string_view replacement = "******");
// Only the address part of the above.
std::string MaskServerCredentials(const std::string& text);

// The home directory of the user the process runs as, from the user
// account database.
qv::Result<std::string> HomeDir();

// Formats a time in the local time zone: the strftime conversions, plus %<n>N
// for the first n digits of the fraction of the second (truncated).
std::string FormatLocalTime(std::chrono::system_clock::time_point t, std::string_view layout);

// A duration as hours, minutes and seconds with the fraction of the second
// ("1h2m3.5s", "1m30s", "200ms", "0s"), the way the logs print durations.
std::string FormatDuration(std::chrono::nanoseconds d);

// "within range error, begin > end" when begin > end; otherwise whether
// begin <= value <= end.
qv::Result<bool> IsWithinRangeInt64(int64_t value, int64_t begin, int64_t end);

// "message: cause"; the cause stays comparable. OK stays OK.
inline qv::Status ErrWrap(const qv::Status& err, std::string_view message) { return qv::ErrWrap(err, message); }
template <typename... A>
qv::Status ErrWrapf(const qv::Status& err, std::string_view format, const A&... args) {
  return qv::ErrWrapf(err, format, args...);
}

}  // namespace util
