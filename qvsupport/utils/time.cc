#include "qvsupport/utils/time.h"

#include <ctime>

#include "qv/sprintf.h"

namespace utils {

namespace {

// Reads exactly `n` digits at s[pos].
bool Digits(const std::string& s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

qv::Result<std::chrono::system_clock::time_point> LocalTime(int y, int mo, int d, int h, int mi) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return qv::NewError("value out of range");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  std::tm check = tm;
  std::time_t t = std::mktime(&tm);
  if (t == -1 || tm.tm_mday != check.tm_mday) return qv::NewError("day out of range");
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

qv::Result<ParsedTime> ParseTime(const std::string& s) {
  int y, mo, d, h, mi;
  bool date = Digits(s, 0, 4, &y) && s.size() > 4 && s[4] == '-' && Digits(s, 5, 2, &mo) && s.size() > 7 &&
              s[7] == '-' && Digits(s, 8, 2, &d);
  if (date && s.size() == 10) {
    auto t = LocalTime(y, mo, d, 0, 0);
    if (t.ok()) return ParsedTime{*t, TimeForm::kDate};
  }
  if (date && s.size() == 16 && s[10] == ' ' && Digits(s, 11, 2, &h) && s[13] == ':' && Digits(s, 14, 2, &mi)) {
    auto t = LocalTime(y, mo, d, h, mi);
    if (!t.ok()) return qv::Errorf("parsing time %q: %s", s, t.status());
    return ParsedTime{*t, TimeForm::kDateTime};
  }
  return qv::Errorf("parsing time %q as \"2006-01-02 15:04\": cannot parse", s);
}

std::chrono::system_clock::time_point ParseDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace utils
