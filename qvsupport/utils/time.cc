#include "qvsupport/utils/time.h"

#include <cctype>
#include <ctime>
#include <optional>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"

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

// A time point from seconds since the epoch. The clock counts nanoseconds in
// 64 bits (about the years 1678 to 2262); times beyond it, less a day of
// margin for what callers add, are out of range rather than wrapped.
qv::Result<std::chrono::system_clock::time_point> FromSeconds(int64_t secs) {
  using clock = std::chrono::system_clock;
  constexpr int64_t kDay = 86400;
  const int64_t lo = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::min().time_since_epoch()).count();
  const int64_t hi = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max().time_since_epoch()).count();
  if (secs < lo + kDay || secs > hi - kDay) return qv::NewError("value out of range");
  return clock::time_point(std::chrono::seconds(secs));
}

}  // namespace

qv::Result<std::chrono::system_clock::time_point> LocalTime(int y, int mo, int d, int h, int mi, int sec) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec < 0 || sec > 59) {
    return qv::NewError("value out of range");
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::tm check = tm;
  std::time_t t = std::mktime(&tm);
  if (t == -1 || tm.tm_mday != check.tm_mday) return qv::NewError("day out of range");
  return FromSeconds(t);
}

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

namespace utils {

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Reads between `min` and `max` digits at s[*pos].
bool ReadDigits(const std::string& s, size_t* pos, size_t min, size_t max, int* out) {
  size_t i = *pos;
  int v = 0;
  while (i < s.size() && i - *pos < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i - *pos < min) return false;
  *out = v;
  *pos = i;
  return true;
}

// Matches one of `names` (full, or its first three letters when `abbrev`).
bool ReadName(const std::string& s, size_t* pos, const char* const* names, int n, bool abbrev, int* out) {
  for (int k = 0; k < n; ++k) {
    std::string name = abbrev ? std::string(names[k]).substr(0, 3) : names[k];
    if (s.compare(*pos, name.size(), name) == 0) {
      *pos += name.size();
      *out = k;
      return true;
    }
  }
  return false;
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

qv::Result<std::chrono::system_clock::time_point> StrftimeParseInLocation(const std::string& layout,
                                                                          const std::string& text, TimeZone zone) {
  mlogger::Mlog()->Debugln("utils.strftimeToGo got: %s", layout);
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, unused = 0;
  int pm = -1;  // -1 none, 0 AM, 1 PM
  bool hour12 = false;
  std::optional<int> offset;
  size_t pos = 0;
  auto fail = [&](const std::string& what) {
    return qv::Errorf("parsing time %q as %q: cannot parse %q as %s", text, layout, text.substr(std::min(pos, text.size())), what);
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%') {
      if (pos >= text.size() || text[pos] != c) return fail(qv::Sprintf("%q", std::string(1, c)));
      ++pos;
      continue;
    }
    if (i + 1 >= layout.size()) break;  // a '%' at the very end matches nothing
    char d = layout[++i];
    bool ok = true;
    switch (d) {
      case 'Y': ok = ReadDigits(text, &pos, 4, 4, &year); break;
      case 'y':
        ok = ReadDigits(text, &pos, 2, 2, &year);
        year += year >= 69 ? 1900 : 2000;
        break;
      case 'm': ok = ReadDigits(text, &pos, 2, 2, &month); break;
      case 'B': ok = ReadName(text, &pos, kMonths, 12, false, &month); ++month; break;
      case 'b': ok = ReadName(text, &pos, kMonths, 12, true, &month); ++month; break;
      case 'd': ok = ReadDigits(text, &pos, 2, 2, &day); break;
      case 'e':
        if (pos < text.size() && text[pos] == ' ') ++pos;
        ok = ReadDigits(text, &pos, 1, 2, &day);
        break;
      case 'A': ok = ReadName(text, &pos, kDays, 7, false, &unused); break;
      case 'a': ok = ReadName(text, &pos, kDays, 7, true, &unused); break;
      case 'H': ok = ReadDigits(text, &pos, 1, 2, &hour); break;
      case 'I':
        ok = ReadDigits(text, &pos, 2, 2, &hour);
        hour12 = true;
        break;
      case 'M': ok = ReadDigits(text, &pos, 2, 2, &minute); break;
      case 'S': ok = ReadDigits(text, &pos, 2, 2, &second); break;
      case 'p':
        if (text.compare(pos, 2, "AM") == 0) {
          pm = 0;
        } else if (text.compare(pos, 2, "PM") == 0) {
          pm = 1;
        } else {
          ok = false;
        }
        if (ok) pos += 2;
        break;
      case 'Z': {
        size_t start = pos;
        while (pos < text.size() && std::isupper(static_cast<unsigned char>(text[pos]))) ++pos;
        ok = pos - start >= 3;
        std::string abbrev = text.substr(start, pos - start);
        if (ok && (abbrev == "UTC" || abbrev == "GMT")) offset = 0;
        break;
      }
      case 'z': {
        int hhmm = 0;
        ok = pos < text.size() && (text[pos] == '+' || text[pos] == '-');
        if (!ok) break;
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        ok = ReadDigits(text, &pos, 4, 4, &hhmm);
        if (ok) offset = sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
        break;
      }
      default:
        break;  // not a directive: matches nothing
    }
    if (!ok) return fail(qv::Sprintf("%%%s", std::string(1, d)));
  }
  if (pos != text.size()) return qv::Errorf("parsing time %q: extra text: %q", text, text.substr(pos));
  if (hour12) {
    if (hour < 1 || hour > 12) return fail("hour");
    if (pm >= 0) hour = hour % 12 + (pm == 1 ? 12 : 0);
  } else if (pm == 1 && hour < 12) {
    hour += 12;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return qv::Errorf("parsing time %q: value out of range", text);
  }
  if (!offset && zone.kind == TimeZone::Kind::kLocal) {
    auto t = LocalTime(year, month, day, hour, minute);
    if (!t.ok()) return qv::Errorf("parsing time %q: %s", text, t.status());
    return *t + std::chrono::seconds(second);
  }
  int off = offset.value_or(zone.offset_seconds);
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                 minute * 60 + second - off;
  auto t = FromSeconds(secs);
  if (!t.ok()) return qv::Errorf("parsing time %q: %s", text, t.status());
  return *t;
}

}  // namespace utils
