// GucInfo: the settings of one database instance read from pg_settings, with
// typed readers, and ParseInt for setting values written with units.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qv/result.h"
#include "qvsupport/framework/dbutil/db.h"
#include "qvsupport/utils/bitmask.h"

namespace gucinfo {

// Unit flags of ParseInt (a utils::Bitmask).
inline constexpr uint32_t GUC_UNIT_KB = 0x400;
inline constexpr uint32_t GUC_UNIT_BLOCKS = 0x800;
inline constexpr uint32_t GUC_UNIT_MEMORY = 0xC00;
inline constexpr uint32_t GUC_UNIT_MS = 0x1000;
inline constexpr uint32_t GUC_UNIT_S = 0x2000;
inline constexpr uint32_t GUC_UNIT_MIN = 0x4000;
inline constexpr uint32_t GUC_UNIT_TIME = 0x7000;

// One setting as pg_settings shows it.
struct Guc {
  std::string Setting;
  std::string Vartype;  // "integer", "real", "string", "bool", ...
  std::string Source;

  // Each reader first requires its Vartype.
  qv::Result<int64_t> GetInt() const;     // "integer"
  qv::Result<double> GetFloat() const;    // "real"
  qv::Result<std::string> GetString() const;  // "string"
  qv::Result<bool> GetBool() const;       // "bool": on/off as pg_settings shows them, and 1 t true 0 f false ...
  qv::Result<int64_t> ParseInt(utils::Bitmask flags) const;  // "string", through gucinfo::ParseInt
};

struct GucInfo {
  std::map<std::string, Guc> Gucs;
};

// The default connection options, taken once when the program starts.
const dbutil::Options& DEFAULT_OPTIONS();

extern const char* const kSettingsQuery;

// All settings of the instance `opts` names, over a utility-mode connection.
qv::Result<GucInfo> BuildGucInfo(const dbutil::Options& opts);

// A value written as a (decimal, 0x hexadecimal or 0-prefixed octal) number
// with an optional unit, converted to the unit that `flags` names (memory:
// kB; time: ms, s or min). Without flags no unit is allowed: text after the
// number is an error, never a silent 0.
qv::Result<int64_t> ParseInt(const std::string& value, utils::Bitmask flags);

}  // namespace gucinfo
