// Server versions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/result.h"

namespace qvss::db {

struct SemVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVersion&) const = default;
  std::string String() const;
};

// Three dot-separated decimal numbers, none with a leading zero unless it is 0.
qv::Result<SemVersion> ParseSemVersion(const std::string& text);

// The version in the single text of "SELECT VERSION();": the first
// "Qorvane Database X.Y.Z" in it.
qv::Result<SemVersion> ParseQVDBVersion(const std::vector<std::string>& texts);

// Whether external tables of a server of this version can keep a persistent
// error log: 5.26+, 6.6+ and every major above 6.
bool PersistentErrorLogSupported(const SemVersion& v);

}  // namespace qvss::db
