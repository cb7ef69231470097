// QVDBArray: the support tool's map of the database cluster (coordinator,
// standby when there is one, every segment instance), built from the live
// catalog, from the segment configuration dump, or from a disaster-recovery
// restore configuration, with the questions the tools ask of it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/framework/dbutil/db.h"

namespace qvdbarray {

// One database instance. Compared (and ordered, as a map key) by all fields.
struct Instance {
  int Content = 0;      // -1 coordinator and standby, 0.. segments
  int Dbid = 0;
  std::string Role;     // current role: "p" primary, "m" mirror
  std::string PRole;    // preferred role
  std::string Status;   // "d": down
  std::string Mode;
  std::string Hostname;
  std::string Address;  // the name by which the host is reached
  int Port = 0;
  std::string SegDir;   // data directory
  int RepPort = 0;

  auto operator<=>(const Instance&) const = default;
};

// "{Content Dbid Role ...}", with field names under %+v.
std::string QvFormat(const Instance& i, bool plus);

struct QVDBArray {
  Instance Coordinator;
  Instance Standby;     // exists exactly when Standby.Content == -1
  std::vector<Instance> Segments;
  int MajorVersion = 0;

  bool HasStandby() const { return Standby.Content == -1; }

  // Segments on `host` (full name or its first dot-separated label).
  std::vector<Instance> GetHostInstances(const std::string& host) const;
  // Preferred primaries to their mirrors (an empty instance without mirror).
  std::map<Instance, Instance> GetPrimaryMirrorMap() const;
  // The pairs whose preferred primary is down ("d").
  std::map<Instance, Instance> GetFailedPrimaryMirrorMap() const;
  // Segments whose current role is "p".
  int GetPrimaryInstanceCount() const;
  // Current primaries, placed by content.
  std::vector<Instance> GetPrimariesOnly() const;
  // For each id: the coordinator, the standby (id -1), the segments with it.
  std::vector<Instance> GetContentList(const std::vector<int>& ids) const;
  // OK when every id names at least one instance (coordinator, standby,
  // primary or mirror); else "Segment ID <id> does not exist" for the first
  // that names none. Tools that stop the cluster ask this before their
  // question, so that a mistyped id never costs an outage for nothing.
  qv::Status CheckContentsExist(const std::vector<int>& ids) const;
  // Distinct addresses of all instances.
  std::vector<std::string> GetAllHostnames() const;
  // Distinct addresses of current primaries.
  int GetPrimaryHostCount() const;
  std::optional<Instance> GetInstanceByContentId(int content, bool primary) const;
  std::optional<Instance> GetInstanceByDbid(int dbid) const;
};

// JSON with the names "coordinator", "standby" and "segments".
std::string ToJSON(const QVDBArray& a);

// The default connection options, taken once when the program starts.
const dbutil::Options& DEFAULT_OPTIONS();

// The live catalog's query.
extern const char* const kArrayQuery;

// From the live catalog over a utility-mode connection.
qv::Result<QVDBArray> BuildArray(const dbutil::Options& opts);

// From the segment configuration dump in $COORDINATOR_DATA_DIRECTORY.
qv::Result<QVDBArray> PopulateQvArrayOffline();
// From the dump in `dir`.
qv::Result<QVDBArray> PopulateQvArrayFromDir(const std::string& dir);

// The disaster-recovery product's restore configuration.
struct QvdrRecoveryClusterConfig {
  std::string PgUser;
  int NumSegments = 0;
  std::string Prefix;
  std::vector<std::string> SegmentHosts;
  int SegmentPortBase = 0;
  std::vector<std::string> DataDirectories;
  std::string CoordinatorHost;
  int CoordinatorPort = 0;
  std::string CoordinatorDataDirectory;
};

// From $QVDR_HOME/current-restore-config.yml ("/usr/local/qvdr" when unset).
qv::Result<QVDBArray> BuildArrayForQvdrRecoveryCluster();
// From the restore configuration text.
qv::Result<QVDBArray> ArrayFromQvdrConfig(const std::string& yaml_text);

}  // namespace qvdbarray
