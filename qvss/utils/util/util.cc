/*
 * Provides formatting, parsing and masking helpers that are independent of each other except for a
 * few chains. Duration parsing takes its units from IntervalUnits by position, and the search for
 * the first character that is not a space steps through the text with DecodeRune. Both line-based
 * maskers share one key pattern and finish each line they keep with MaskServerCredentials. Shared
 * state is limited to constants, patterns built on first use and the random generator, which has
 * its own mutex.
 */
#include "qvss/utils/util/util.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <climits>
#include <cctype>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <regex>

namespace util {

namespace {
const qv::Status errWithinRange = qv::NewError("within range error, begin > end");

double Pow1024(int n) { return std::ldexp(1.0, 10 * n); }
}  // namespace

const qv::Status ErrInvalidDuration = qv::NewError("Invalid value for duration, valid units d/h/m/s/ms");

double ByteFormat::KBytes() const { return static_cast<double>(b_) / Pow1024(1); }
double ByteFormat::MBytes() const { return static_cast<double>(b_) / Pow1024(2); }
double ByteFormat::GBytes() const { return static_cast<double>(b_) / Pow1024(3); }
double ByteFormat::TBytes() const { return static_cast<double>(b_) / Pow1024(4); }
double ByteFormat::PBytes() const { return static_cast<double>(b_) / Pow1024(5); }
double ByteFormat::EBytes() const { return static_cast<double>(b_) / Pow1024(6); }

std::string ByteFormat::String() const {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Tries the largest unit first. Exactly 1048576 bytes do not exceed the MB limit and print as
  // "1024.00KB".
  for (int n = 6; n >= 1; --n) {
    uint64_t limit = n == 1 ? 1024 : (uint64_t{1} << (10 * n));
    if (b_ > limit) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f%s", static_cast<double>(b_) / Pow1024(n), units[n - 1]);
      return buf;
    }
  }
  return std::to_string(b_) + "B";
}

// Only list1 is counted: {a,a,b} with {b,a,b} gives {b,b}, since a occurs twice in list1 and is
// left out.
std::vector<std::string> IntersectStrings(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
  std::map<std::string, int> count;
  for (const auto& s : list1) ++count[s];
  std::vector<std::string> out;
  for (const auto& s : list2) {
    auto it = count.find(s);
    if (it != count.end() && it->second == 1) out.push_back(s);
  }
  return out;
}

// An element repeated in list1 is never common, so it stays even when list2 has it: {a,a,b}
// against {a,b} gives {a,a}.
std::vector<std::string> DiffStrings(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
  auto common = IntersectStrings(list1, list2);
  std::map<std::string, bool> in;
  for (const auto& s : common) in[s] = true;
  std::vector<std::string> out;
  for (const auto& s : list1) {
    if (!in.count(s)) out.push_back(s);
  }
  return out;
}

// The order is part of the contract, because ValidateAndParse indexes this list by the number of
// the matched group.
const std::vector<std::chrono::nanoseconds>& IntervalUnits() {
  static const std::vector<std::chrono::nanoseconds> units = {
      std::chrono::hours(24), std::chrono::hours(1), std::chrono::minutes(1), std::chrono::seconds(1),
      std::chrono::milliseconds(1)};
  return units;
}

qv::Status Duration::ValidateAndParse() {
  // Group 1 is the number with its unit, and groups 2 to 6 hold the digits for d, h, m, s and ms.
  // The whole text must match, so "5ms" cannot be taken as minutes.
  static const std::regex re(R"(^[ \t]*((\d+)d|(\d+)h|(\d+)m|(\d+)s|(\d+)ms)[ \t]*$)");
  std::smatch m;
  if (!std::regex_match(Duration_, m, re)) return ErrInvalidDuration;
  for (size_t g = 2; g <= 6; ++g) {
    if (!m[g].matched) continue;
    std::string digits = m[g].str();
    // strtoll sets errno only on failure, so an old ERANGE would otherwise be mistaken for this
    // call's result.
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX) {
      return qv::NewError("parsing " + qv::Quote(digits) + ": value out of range");
    }
    if (v == 0) return ErrInvalidDuration;
    // "2h" matches group 3, which gives index 1, the hour.
    const std::chrono::nanoseconds unit = IntervalUnits()[g - 2];
    // Checked by division, before the product can overflow 64 bits of nanoseconds: 106751d still
    // fits, 106752d does not. A failed parse leaves durationTime_ as it was.
    if (v > std::chrono::nanoseconds::max().count() / unit.count()) {
      return qv::NewError("parsing " + qv::Quote(m[1].str()) + ": duration out of range");
    }
    durationTime_ = unit * v;
    return qv::Status();
  }
  return ErrInvalidDuration;
}

std::string RandomString(int n) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  // Both bounds are inclusive, so 51 is the last letter and the terminating zero is not drawn.
  std::uniform_int_distribution<int> pick(0, 51);
  std::string out;
  out.reserve(n > 0 ? n : 0);
  // Drawing changes the generator's state, so the lock covers the whole loop.
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < n; ++i) out.push_back(letters[pick(gen)]);
  return out;
}

char32_t DecodeRune(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return kRuneError;
  // Keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and the loop appends
  // 0x29 to give 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The smallest code point that needs each length. C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *len = n;
  return r;
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The loop always advances, since len is at least 1 for text that is not empty. An invalid byte is
// not a space, so its position is returned.
int FindFirstNotSpaceIndex(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (!IsUnicodeSpace(DecodeRune(text.substr(i), &len))) return static_cast<int>(i);
    i += len;
  }
  return -1;
}

bool IsYamlComment(std::string_view line) {
  int i = FindFirstNotSpaceIndex(line);
  return i >= 0 && line[i] == '#';
}

std::string MaskServerCredentials(const std::string& text) {
  if (text.find('@') == std::string::npos) return text;
  static const std::regex re("([^\\s:/@,]+):[^\\s@/,]*@");
  return std::regex_replace(text, re, "$1:******@");
}

namespace {

// A key word ending in "password", "secret" or "token" as written (group 1),
// an optional closing quote, blanks, a colon, blanks, and the value (group 2).
const std::regex& SensitiveKeyPattern() {
  static const std::regex re(
      R"re(((?:[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd])|(?:[Ss][Ee][Cc][Rr][Ee][Tt])|(?:[Tt][Oo][Kk][Ee][Nn]))"?[ \t]*:[ \t]*("?.*))re");
  return re;
}

// A final newline yields a last empty line, so joining the pieces with newlines restores the text
// exactly.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The column of a line's key: after the indentation and any "- " of
// sequence entries.
size_t KeyColumn(std::string_view line) {
  // In "  - - key: x" the column is 6. A dash not followed by a blank belongs to the key itself.
  size_t i = 0;
  while (true) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '-' && (i + 1 == line.size() || line[i + 1] == ' ')) {
      ++i;
      continue;
    }
    return i;
  }
}

// Where the quoted scalar opened by `quote` ends in `s` (the position of the
// closing quote), npos when it goes on past `s`.
size_t ClosingQuote(std::string_view s, char quote) {
  // A backslash escapes the next character only in double quotes, and a doubled quote stands for
  // itself only in single quotes: in it''s' the closing quote is at 5.
  for (size_t i = 0; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Keeps no memory from one line to the next; MaskJobText is the one that follows a value over
// several lines. The pattern takes the rest of the line as the value, so one replacement per line
// is enough.
std::string MaskSensitiveFields(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out += MaskServerCredentials(
        std::regex_replace(std::string(line), SensitiveKeyPattern(), "$1: ******", std::regex_constants::format_first_only));
  }
  return out;
}

// Walks the lines with a small state: a line with a sensitive key is rewritten and starts
// skipping, and lines that continue its value are dropped, so the result may have fewer lines than
// the input.
std::string MaskJobText(std::string_view text, std::string_view replacement) {
  std::string out;
  bool first = true;
  // While a masked value goes on: the key's column, and the quote that is
  // still open (0 for a block or plain value, which ends at a line that is
  // not indented deeper than the key).
  bool skipping = false;
  size_t key_column = 0;
  char open_quote = 0;
  for (std::string_view line : SplitLines(text)) {
    if (skipping) {
      if (open_quote != 0) {
        // The line with the closing quote is still part of the value and is dropped too.
        if (ClosingQuote(line, open_quote) != std::string_view::npos) {
          open_quote = 0;
          skipping = false;
        }
        continue;
      }
      const size_t indent = line.find_first_not_of(' ');
      const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
      // Blank lines can occur inside a block value and do not end it. For "- password: x" the
      // key's column is 2, so a line indented by 4 is dropped and one indented by 2 is examined as
      // a new line.
      if (blank || indent > key_column) continue;
      skipping = false;
    }
    std::string kept(line);
    std::smatch m;
    if (std::regex_search(kept, m, SensitiveKeyPattern())) {
      std::string value = m[2].str();
      key_column = KeyColumn(line);
      // Set even when the value looks complete, because a plain value may continue on deeper
      // lines. A following line that is not deeper ends the skipping at once.
      skipping = true;
      open_quote = 0;
      if (!value.empty() && (value[0] == '"' || value[0] == '\'') &&
          ClosingQuote(std::string_view(value).substr(1), value[0]) == std::string_view::npos) {
        open_quote = value[0];
      }
      kept = m.prefix().str() + m[1].str() + ": " + std::string(replacement);
    }
    if (!first) out.push_back('\n');
    first = false;
    out += MaskServerCredentials(kept);
  }
  return out;
}

namespace {
// `v` in units of 10^-digits, printed with the trailing zeros of the
// fraction (and a lone point) dropped.
std::string FixedTrimmed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the zeros that to_string loses: 1050 with 3 digits has the fraction 50, padded to
    // "050" and trimmed to give "1.05".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FixedTrimmed(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + FixedTrimmed(u, 6) + "ms";
  const uint64_t sec = 1000000000ULL;
  uint64_t hours = u / (3600 * sec), rest = u % (3600 * sec);
  uint64_t minutes = rest / (60 * sec);
  rest %= 60 * sec;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are printed whenever hours are, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + FixedTrimmed(rest, 9) + "s";
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero. Half a second before the epoch becomes second -1 with
  // 500000000 ns, which keeps nanos from being negative.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  std::string chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, chunk.c_str(), &tm);
    out.append(buf, n);
    chunk.clear();
  };
  // Ordinary text and conversions gather in chunk for strftime. A %<n>N flushes what came before
  // it, so the output keeps the layout's order.
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 2 < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i + 1])) &&
        layout[i + 2] == 'N') {
      flush();
      int digits = layout[i + 1] - '0';
      // Adding 1000000000 keeps the leading zeros: 5000000 ns becomes "005000000", and %3N prints
      // "005".
      std::string frac = std::to_string(1000000000 + nanos).substr(1);  // nine digits
      out += frac.substr(0, digits);
      i += 2;
      continue;
    }
    chunk.push_back(layout[i]);
    // Takes the character after '%' along with it, so in "%%3N" the second '%' does not start a
    // fraction.
    if (layout[i] == '%' && i + 1 < layout.size()) chunk.push_back(layout[++i]);
  }
  flush();
  return out;
}

qv::Result<std::string> HomeDir() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  int rc = getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be tested.
  if (rc != 0 || res == nullptr || res->pw_dir == nullptr) {
    return qv::NewError(qv::Sprintf("cannot find the home directory of user %d: %s", static_cast<int>(geteuid()),
                                    rc != 0 ? std::strerror(rc) : "no such user"));
  }
  // pw_dir points into the local buf, so the path is copied into a string before returning.
  return std::string(res->pw_dir);
}

qv::Result<bool> IsWithinRangeInt64(int64_t value, int64_t begin, int64_t end) {
  if (begin > end) return errWithinRange;
  return begin <= value && value <= end;
}

}  // namespace util
