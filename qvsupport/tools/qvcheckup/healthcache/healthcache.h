// The health cache of qvcheckup: the cluster map, the operating-system facts
// of every host and the settings of every acting primary and of the
// coordinator, gathered once per run through the tasklet workers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qv/result.h"
#include "qvsupport/gucinfo/gucinfo.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/systeminfo/systeminfo.h"

namespace healthcache {

using SysinfoMapT = std::map<std::string, systeminfo::SystemInfo>;
using GucinfoMapT = std::map<qvdbarray::Instance, gucinfo::GucInfo>;

struct Cache {
  std::shared_ptr<qvdbarray::QVDBArray> QVDBArray;
  std::shared_ptr<GucinfoMapT> GucinfoMap;
  std::shared_ptr<SysinfoMapT> SysinfoMap;

  qv::Status refreshSysinfo();
  qv::Status refreshGucInfo();
};

// Makes a new cache for `array` the process-wide one and fills it (system
// facts first, then settings). The first error is returned; the cache stays
// as far as it was filled.
qv::Status BuildCache(const qvdbarray::QVDBArray& array);
// Installs `c` as the process-wide cache (nullptr removes it); for tests.
void SetCache(std::shared_ptr<Cache> c);

qv::Result<qvdbarray::QVDBArray> GetQVDBArray();
qv::Result<SysinfoMapT> GetSysinfo();
qv::Result<GucinfoMapT> GetGucInfo();

// The acting primaries placed at the position of their content id, then the
// coordinator. A content id outside 0..n-1 (n acting primaries), or one held
// by two primaries, is an error naming it.
qv::Result<std::vector<qvdbarray::Instance>> GucInstanceList(const qvdbarray::QVDBArray& array);

}  // namespace healthcache
