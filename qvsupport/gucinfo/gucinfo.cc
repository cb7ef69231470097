#include "qvsupport/gucinfo/gucinfo.h"

#include <cctype>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/utils/strconv.h"

namespace gucinfo {

const char* const kSettingsQuery = "SELECT name, setting, source, vartype FROM pg_settings;";

namespace {
const char* const kMemoryUnitError =
    "Valid units for this parameter are \"kB\", \"MB\", and \"GB\". Block conversion not implemented yet.";
const char* const kTimeUnitError = "Valid units for this parameter are \"ms\", \"s\", \"min\", \"h\", and \"d\".";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Time unit factors: value in `unit` to milliseconds.
struct TimeUnit {
  const char* name;
  int64_t ms;
};
constexpr TimeUnit kTimeUnits[] = {{"ms", 1}, {"s", 1000}, {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
}  // namespace

qv::Result<int64_t> Guc::GetInt() const {
  if (Vartype != "integer") return qv::Errorf("Cannot convert value of type %s as int", Vartype);
  return utils::Atoi(Setting);
}

qv::Result<double> Guc::GetFloat() const {
  if (Vartype != "real") return qv::Errorf("Cannot convert value of type %s to float64", Vartype);
  return utils::ParseFloat(Setting);
}

qv::Result<std::string> Guc::GetString() const {
  if (Vartype != "string") return qv::Errorf("GUC of type %s should not be passed as a string", Vartype);
  return Setting;
}

qv::Result<bool> Guc::GetBool() const {
  if (Vartype != "bool") return qv::Errorf("Cannot convert value of type %s to bool", Vartype);
  // pg_settings shows every boolean setting as "on" or "off".
  if (Setting == "on") return true;
  if (Setting == "off") return false;
  return utils::ParseBool(Setting);
}

qv::Result<int64_t> Guc::ParseInt(utils::Bitmask flags) const {
  QV_ASSIGN_OR_RETURN(std::string s, GetString());
  return gucinfo::ParseInt(s, flags);
}

qv::Result<int64_t> ParseInt(const std::string& value, utils::Bitmask flags) {
  std::string_view s = value;
  bool hex = StartsWith(s, "0x") || StartsWith(s, "0X");
  size_t start = hex ? 2 : 0;
  if (hex && s.size() == 2) return qv::NewError("ParseInt(): invalid syntax");
  size_t end = start;
  while (end < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[end])) : std::isdigit(static_cast<unsigned char>(s[end])))) ++end;
  if (end == start || end == s.size()) end = s.size();
  QV_ASSIGN_OR_RETURN(int64_t n, utils::ParseInt(s.substr(0, end), 0, 32));
  std::string_view rest = s.substr(end);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return n;

  auto trailing_ok = [](std::string_view r) {
    while (!r.empty() && IsSpace(r.front())) r.remove_prefix(1);
    return r.empty();
  };
  if (!flags.IsSet()) return qv::Errorf("ParseInt(): unexpected text %q after the number", std::string(rest));
  if (flags.HasFlag(GUC_UNIT_MEMORY)) {
    if (!flags.HasFlag(GUC_UNIT_KB)) return qv::NewError(kMemoryUnitError);
    int64_t mult = 0;
    if (StartsWith(rest, "kB")) mult = 1;
    else if (StartsWith(rest, "MB")) mult = 1024;
    else if (StartsWith(rest, "GB")) mult = 1048576;
    if (mult == 0 || !trailing_ok(rest.substr(2))) return qv::NewError(kMemoryUnitError);
    return n * mult;
  }
  if (flags.HasFlag(GUC_UNIT_TIME)) {
    int64_t target = flags.HasFlag(GUC_UNIT_MS) ? 1 : flags.HasFlag(GUC_UNIT_S) ? 1000 : 60000;
    for (const TimeUnit& u : kTimeUnits) {
      if (!StartsWith(rest, u.name)) continue;
      if (!trailing_ok(rest.substr(std::string_view(u.name).size()))) return qv::NewError(kTimeUnitError);
      // Divisions drop the remainder (toward zero).
      return u.ms >= target ? n * (u.ms / target) : n / (target / u.ms);
    }
    return qv::NewError(kTimeUnitError);
  }
  return qv::NewError("ParseInt(): Flag is out of range");
}

const dbutil::Options& DEFAULT_OPTIONS() {
  static const dbutil::Options o = dbutil::GetDefaultPGOptions();
  return o;
}

qv::Result<GucInfo> BuildGucInfo(const dbutil::Options& opts) {
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(opts, true));
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, db->Query(kSettingsQuery));
  QV_ASSIGN_OR_RETURN(auto table, dbutil::GetResultsArray(rows));
  GucInfo g;
  for (const dbutil::Row& r : table) {
    if (r.size() != 4) return qv::NewError("unexpected number of columns in the settings query");
    g.Gucs[r[0]] = Guc{r[1], r[3], r[2]};
  }
  return g;
}

}  // namespace gucinfo
