// The storage_rca_collector tool: for one table of one database, dumps the
// catalog rows that describe its storage on the coordinator and on chosen
// primary segments (utility connections from the coordinator host, one
// directory per instance), packs the run directory into
// <dir>/storage_rca_collection_<timestamp>.tgz and removes the directory.
#pragma once

#include <string>
#include <vector>

#include "qv/status.h"
#include "qvsupport/context/context.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace storagercacollector {

inline constexpr const char* kName = "storage_rca_collector";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Storage rca artifacts collection utility";

struct DatabaseOutput {
  std::string File;
  std::string Query;
};

void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// The dumps of one instance in order: `db` the -db value, `dbid` the
// instance's, `oid` the relation's (digits, else no per-table dumps),
// `relam` its access method.
std::vector<DatabaseOutput> DumpList(const std::string& db, int dbid, int content, const std::string& oid, int relam,
                                     bool translog);

// The instances to dump: the primaries named by -c in its order (repeats
// kept, mirrors never), then the coordinator. The -c values that name no
// primary (other than -1) go to `missing` when given; the run refuses them.
std::vector<qvdbarray::Instance> SelectInstances(const qvdbarray::QVDBArray& array, const std::string& contents,
                                                 std::vector<std::string>* missing = nullptr);

qv::Status StartCollectors();
qv::Status StartCoordinator();

}  // namespace storagercacollector
