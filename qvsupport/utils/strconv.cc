#include "qvsupport/utils/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "qv/sprintf.h"

namespace utils {

const qv::Status ErrSyntax = qv::NewError("invalid syntax");
const qv::Status ErrRange = qv::NewError("value out of range");

namespace {

qv::Status NumError(std::string_view fn, std::string_view s, const qv::Status& e) {
  return qv::WrapWithMessage(e, qv::Sprintf("strconv.%s: parsing %q: %s", fn, s, e.message()));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

qv::Result<int64_t> ParseInt(std::string_view s0, int base, int bits) {
  std::string_view s = s0;
  if (s.empty()) return NumError("ParseInt", s0, ErrSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 0) {
    base = 10;
    if (s.size() >= 1 && s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 2) {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (s.empty()) return NumError("ParseInt", s0, ErrSyntax);
  if (bits < 8 || bits > 64) bits = 64;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit-1
  uint64_t v = 0;
  bool overflow = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i > 0 && i + 1 < s.size()) return NumError("ParseInt", s0, ErrSyntax);
    int d = DigitValue(c);
    if (d >= base) return NumError("ParseInt", s0, ErrSyntax);
    if (!overflow) {
      if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > limit) overflow = true;
      }
    }
  }
  if (overflow || (!neg && v >= limit)) return NumError("ParseInt", s0, ErrRange);
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

qv::Result<int64_t> Atoi(std::string_view s) {
  auto r = ParseInt(s, 10, 64);
  if (!r.ok()) {
    qv::Status cause = r.status().Is(ErrRange) ? ErrRange : ErrSyntax;
    return NumError("Atoi", s, cause);
  }
  return r;
}

qv::Result<double> ParseFloat(std::string_view s) {
  std::string t(s);
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return NumError("ParseFloat", s, ErrSyntax);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return NumError("ParseFloat", s, ErrSyntax);
  if (errno == ERANGE && std::isinf(d)) return NumError("ParseFloat", s, ErrRange);
  return d;
}

qv::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("ParseBool", s, ErrSyntax);
}

std::string FillIndexed(const std::string& tmpl, const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    size_t close = tmpl.compare(i, 2, "%[") == 0 ? tmpl.find(']', i + 2) : std::string::npos;
    if (close != std::string::npos && close + 1 < tmpl.size() && close > i + 2) {
      size_t n = 0;
      bool digits = true;
      for (size_t k = i + 2; k < close; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(tmpl[k]))) digits = false;
        else n = n * 10 + static_cast<size_t>(tmpl[k] - '0');
      }
      if (digits && n >= 1 && n <= values.size() && std::isalpha(static_cast<unsigned char>(tmpl[close + 1]))) {
        out += values[n - 1];
        i = close + 1;
        continue;
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

}  // namespace utils
