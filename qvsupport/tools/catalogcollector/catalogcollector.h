// The catalogbackup tool: before a catalog repair, saves for chosen
// segments what a repair could damage. For every instance of each chosen
// segment (primary and mirror) the tasklet worker on its host archives the
// transaction and shared-catalog directories and the relation files of the
// database's catalog tables and indexes into
// "<datadir>/catalogBackup-<preferred role><content>-<ts>.tgz", while the
// cluster is stopped. Everything that needs the database (two system views
// and the catalog file list of each segment, as CSV files in the working
// directory) is gathered before the stop; afterwards the cluster is started
// again and, with -r, the archives are copied into the working directory.
//
// The directories archived are those a consistent restore needs, named as
// the server's version names them (global, pg_xact and pg_wal from version
// 10 on, pg_clog and pg_xlog before; pg_distributedlog where an instance has
// it); an instance that lacks one fails the run before the stop.
//
// The run never leaves the cluster stopped on an error of its own: once the
// stop has been asked for, a later failure starts the cluster again before
// the error is returned, and the error says so; when the start fails, the
// error says the cluster is down and names the command that starts it. A
// failed run takes back the files it wrote: its CSV files and, failing after
// the stop, its archives. An archive that already exists is never
// overwritten: the run fails before the stop. The time stamp (-ts) names
// files inside data directories, so it may hold only letters, digits, '_'
// and '-'; it is checked before anything else.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/dbutil/dbutil.h"

namespace catalogcollector {

inline constexpr const char* kToolName = "catalogbackup";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Backup catalog prior to performing catalog repairs";

// One instance to back up.
struct FileLocation {
  std::string Hostname;               // "hostname"
  std::string Segid;                  // "segment_id": the content, as text
  std::vector<std::string> CatFiles;  // "pg_catalog_relfiles": paths relative to the data directory
  std::string FileLoc;                // "segment_location": the data directory
  std::string Role;                   // "preferred_role": "p" or "m"
  std::vector<std::string> Dirs;      // the instance's directories to archive, found before the stop

  // "catalogBackup-" Role Segid "-" ts.
  std::string GetArchiveName() const;
  // The archive's path on its host: FileLoc/GetArchiveName().tgz.
  std::string GetSCPPath() const;
};

// Content number to the rows of that content: the first row (the acting
// primary, given the query's order) and the next one (its mirror); a third
// row replaces the second.
using SegmentMap = std::map<int, std::vector<dbutil::Row>>;

void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// Prints the warning and the question; with -a answers y itself. Rejected:
// "Confirmation dialog rejected".
qv::Status DisplayConfirmationDialog();

// The whole backup of `contents` in database `dbname`.
qv::Status StartCoordinator(const std::string& dbname, const std::vector<int>& contents);

// seg_hist.csv and last_ops.csv in the working directory.
qv::Status dumpSysTables(const std::shared_ptr<dbutil::DB>& db);

// The instance records of `contents`, in the order given, each primary
// before its mirror; writes relids_seg_<content>_<dbname>.csv per segment.
// Fails on a content the cluster does not have.
qv::Result<std::vector<FileLocation>> ProcessRelfileIDsForDBSegment(const std::string& dbname,
                                                                   const std::vector<int>& contents);
qv::Result<SegmentMap> getSegArrayMap(const std::string& dbname);
qv::Result<SegmentMap> convertSegArrayToMap(const std::vector<dbutil::Row>& rows);
// (relation name, file path) of every non-shared table and index of
// pg_catalog, read from the instance of `row` in utility mode.
qv::Result<std::vector<std::pair<std::string, std::string>>> getRelIDsForSegment(const dbutil::Row& row,
                                                                                const std::string& dbname);
std::vector<FileLocation> getFileLocs(const std::vector<std::pair<std::string, std::string>>& relations,
                                      const std::vector<dbutil::Row>& rows);

// Workers on the records' hosts; the archive check, stop, archives, start,
// with -r the copies of `records`' archives, halt. The workers are halted on
// every way out once they have started; a run that fails takes back its CSV
// files and (failing after the stop) its archives and their copies, and its
// error says why and where the cluster stands.
qv::Status execWorkers(std::map<std::string, std::vector<FileLocation>>& byHost, int server_version_num,
                       const std::vector<FileLocation>& records);

// Copies each record's archive into the working directory.
qv::Status retrieveCatalogFiles(const std::vector<FileLocation>& records);

// Whether `ts` may name an archive: only letters, digits, '_' and '-'.
bool ValidTimestamp(const std::string& ts);

}  // namespace catalogcollector
