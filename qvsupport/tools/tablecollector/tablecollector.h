// The tablecollect tool: copies the on-disk files of one table (the table,
// its toast table and toast index, its visimap and visimap index, its
// indexes) from chosen instances into compressed archives, one per instance
// and tablespace, in the instances' data directories, so that a corruption
// case can be analysed offline. The relation tree and every relation's file
// list are resolved while the cluster runs; the cluster is then stopped for
// the archives and started again. Tasklet workers on the instances' hosts
// list the files (FilepathGlob) and write the archives (CollectFiles); with
// -r the archives are copied back to the working directory.
//
// What it refuses: a -ts that is not letters, digits, "_" and "-" (it names
// files inside data directories), and any archive name that already exists
// on an instance (or, with -r, in the working directory): both before the
// cluster is stopped. Once the cluster has been stopped, every failure
// starts it again before the error is returned, and the error says so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/dbutil/db.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace tablecollector {

inline constexpr const char* kName = "tablecollect";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Collect data and index files for data corruption RCA";

// Host name to the chosen instances on that host.
using HostMap = std::map<std::string, std::vector<qvdbarray::Instance>>;

void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// The database part of a run: relation tree, confirmation, stop, archives,
// retrieval, start.
qv::Status RunCoordinator(const std::string& dbname, const HostMap& hosts);

// For each id in order: the coordinator (-1), the standby (-1, when there is
// one), the segments with that content in map order; placed under their host
// names. A repeated id adds its instances again; unknown ids add nothing.
HostMap generateContentHostMaps(const qvdbarray::QVDBArray& array, const std::vector<int>& ids);

// -c split at "," into signed decimal integers (no blanks trimmed).
qv::Result<std::vector<int>> ParseContentList(const std::string& text);

// An unsigned decimal number of at most 32 bits (digits only).
qv::Result<uint32_t> ParseOid(const std::string& text);

// ---------------------------------------------------------------- the tree

// What a relation is, by the classification query.
struct ObjectType {
  uint32_t Oid = 0;
  std::string Relname;
  bool IsToastTable = false, IsToastIndex = false, IsIndex = false, IsVisimap = false, IsVisimapIndex = false,
       IsHeap = false, IsAO = false;
  // A toast table or index, an index, a visimap or its index.
  bool IsChild() const { return IsToastTable || IsToastIndex || IsIndex || IsVisimap || IsVisimapIndex; }
};

struct OidNode;

// The data files of one relation on one instance; after merging, the content
// of one archive.
struct FileLocation {
  std::string Hostname;
  int Dbid = 0;
  int Content = 0;
  std::string TablespaceName;
  std::vector<std::string> Files;  // relative to the data directory
  std::string FileLoc;             // the data directory
  std::string Role;                // current role, "p" or "m"
  const OidNode* tableinfo = nullptr;
};

// One relation of the tree; children are owned by their parent.
struct OidNode {
  uint32_t Oid = 0;
  std::string Relname;
  ObjectType Type;
  bool Collect = false;
  std::vector<std::shared_ptr<FileLocation>> nodeFiles;
  OidNode* Parent = nullptr;
  std::vector<std::unique_ptr<OidNode>> Children;
};

qv::Result<uint32_t> getOIDByName(dbutil::DB& db, const std::string& schema, const std::string& table);
qv::Result<ObjectType> oidGetObjectType(dbutil::DB& db, uint32_t oid);
qv::Result<bool> oidIsChild(dbutil::DB& db, uint32_t oid);
// The climb from any relation of a tree to its root table.
qv::Result<uint32_t> getParent(dbutil::DB& db, uint32_t oid);
// Builds the node of `oid` and its subtree, with every node's files on the
// chosen instances. `*out` holds what was built also on failure.
qv::Status getChildren(dbutil::DB& db, uint32_t oid, OidNode* parent, const HostMap& hosts,
                       std::unique_ptr<OidNode>* out);
// The tree and the manifest, for the confirmation.
void PrintTree(const OidNode& node, int level);

// ------------------------------------------------- files, archives, manifest

// The node's own files on the chosen instances (workers must be running).
qv::Result<std::vector<std::shared_ptr<FileLocation>>> getOidFileLocations(const OidNode& node, dbutil::DB& db,
                                                                          const HostMap& hosts);
// The subtree's records: each child's subtree first, in child order, then the
// node's own.
std::vector<std::shared_ptr<FileLocation>> allFiles(const OidNode& node);
// One record per (dbid, tablespace, host), the files of later records with
// the same key appended, in the order the keys were first met.
std::vector<FileLocation> Files(const OidNode& node);

// "tableCollect-<tablespace>-<role>.<dbid>.<content>-<ts>" with the run's -ts.
std::string GetArchiveName(const FileLocation& loc);
// The archive's path on its host.
std::string GetSCPPath(const FileLocation& loc);
// The run's time stamp (the -ts value).
void SetTimestamp(const std::string& ts);

// Fails when an archive of the run already exists on its host or, with
// `local_dir` not empty, there.
qv::Status CheckNoArchives(const std::vector<FileLocation>& merged, const std::string& local_dir);
// Writes the archives (the cluster stopped).
qv::Status CollectFiles(const OidNode& root);
// The archive table and the file table.
void PrintCollectInfo(const OidNode& root, std::ostream& out);
// Copies the archives into `dir`; stops at the first failure.
qv::Status retrieveTableFiles(const std::vector<FileLocation>& merged, const std::string& dir);

// A shell-glob pattern that matches `text` literally.
std::string GlobQuote(const std::string& text);

}  // namespace tablecollector
