// The database instances of a cluster, from the catalog, from a
// cluster-information file or from bare addresses. The list decides which
// hosts a cluster operation links to and which hook role each host plays.
// Catalog discovery refuses a cluster whose instances are not in their
// preferred roles, so that nothing is installed on a failed-over cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace qvpkg::cluster::info {

enum class HostRole { Primary, Mirror };           // "p", "m"
enum class HostMode { Synchronized, NotInSync };   // "s", "n"
enum class HostStatus { Up, Down };                // "u", "d"

// Variants of HostInfoError (status codes). Each shows only its payload's text.
enum HostInfoErrorKind : int {
  kHostCatalogFormatError = 321,  // "Matching variant not found"
  kHostServerError = 322,
  kHostIoError = 323,
  kHostFormatError = 324,
  kHostParseIntError = 325,
  kHostClusterDegraded = 326,
};

// The one-letter catalog form of each enumeration.
std::string_view Letter(HostRole r);
std::string_view Letter(HostMode m);
std::string_view Letter(HostStatus s);
// Exact, case-sensitive matches; anything else is CatalogFormatError.
qv::Result<HostRole> ParseHostRole(std::string_view s);
qv::Result<HostMode> ParseHostMode(std::string_view s);
qv::Result<HostStatus> ParseHostStatus(std::string_view s);

// A signed decimal integer of the given width, with the integer parser's
// messages ("invalid digit found in string", "cannot parse integer from
// empty string", "number too large to fit in target type", "number too
// small to fit in target type") as ParseIntError.
qv::Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max);

// One database instance.
struct HostInfo {
  int16_t dbid = 0;
  int16_t content = 0;  // -1: the coordinator and its standby
  HostRole role = HostRole::Mirror;
  HostRole preferred_role = HostRole::Mirror;
  HostMode mode = HostMode::Synchronized;
  HostStatus status = HostStatus::Up;
  std::string hostname;  // as the catalog records it
  std::string address;   // what links connect to and what messages name the host by
  int32_t port = 0;
  std::string datadir;

  // The catalog's instances in query order (content ascending, the
  // preferred primary first). Unset arguments come from PGHOST, PGPORT,
  // PGUSER/USER (CURRENT_USER_NAME last); fails on a degraded cluster.
  static qv::Result<std::vector<HostInfo>> from_catalog(std::optional<std::string> host,
                                                        std::optional<uint16_t> port,
                                                        std::optional<std::string> user);
  // The lines of a cluster-information file, in file order (no role check).
  static qv::Result<std::vector<HostInfo>> from_path(const std::string& path);
  // One line "dbid|content|preferred_role|role|mode|status|hostname|address|port|datadir".
  static qv::Result<HostInfo> from_string(std::string_view line);
  // A host known only by its address: a synchronized, up mirror.
  static HostInfo from_ip(const std::string& address);

  bool operator==(const HostInfo&) const = default;
};

// The login name of the process's real user id, computed once; an error
// when the user database has no entry for it.
qv::Result<std::string> CURRENT_USER_NAME();

// The debug form of a list of texts: ["a", "b\"c"].
std::string DebugList(const std::vector<std::string>& items);

}  // namespace qvpkg::cluster::info
