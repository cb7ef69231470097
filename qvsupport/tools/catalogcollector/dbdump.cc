// What the backup reads from the database before the cluster is stopped:
// the system view dumps, the segment map and each segment's catalog files.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "qv/sprintf.h"
#include "qvsupport/tools/catalogcollector/catalogcollector.h"
#include "qvsupport/tools/catalogcollector/catalogcollector_impl.h"
#include "qvsupport/utils/strconv.h"

namespace catalogcollector {

namespace {

// Every table and index of the catalog schema that is not shared between
// databases, with its file path relative to the data directory.
const char* const kRelfileQuery =
    "select relname, pg_relation_filepath(c.oid) from pg_class c join pg_database d on d.datname = "
    "current_database() join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'pg_catalog' and relkind "
    "in ('r', 'i') and relisshared = 'f'";

// Joins with a plain "/", so "last_ops.csv" with workingDir "/tmp/b" gives "/tmp/b/last_ops.csv";
// workingDir has to be set before the first call.
std::string InWorkingDir(const std::string& name) { return workingDir + "/" + name; }

// Column positions of a segment configuration row.
enum Col { kDbid = 0, kContent = 1, kRole = 2, kPreferredRole = 3, kPort = 6, kHostname = 7, kAddress = 8,
           kDatadir = 9 };

// Renders a row for messages only: the fields "2", "0", "p" become "[2 0 p]". An empty row gives
// "[]".
std::string RowText(const dbutil::Row& row) {
  std::string out = "[";
  for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i];
  return out + "]";
}

}  // namespace

// Fails only when a CSV file cannot be created; a query that fails leaves its file in place and
// the loop moves on to the next view.
qv::Status dumpSysTables(const std::shared_ptr<dbutil::DB>& db) {
  const std::pair<const char*, const char*> dumps[] = {
      {"seg_hist.csv", "SELECT * from pg_catalog.qv_configuration_history"},
      {"last_ops.csv", "select * from pg_stat_operations"},
  };
  for (const auto& [file, query] : dumps) {
    std::string path = InWorkingDir(file);
    // Noted before the open, so that a run failing halfway through a dump still knows about the
    // partial file and can remove it.
    writtenFiles.push_back(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      // errno is turned into text before anything is logged, since a logging call may change it.
      qv::Status s = qv::Errorf("open %s: %s", path, std::strerror(errno));
      LOG->Errorf("Unable to create file %s: %v\n", path, s);
      return s;
    }
    utils::CSVWriter w(out);
    // The dumps are evidence for later: one that fails is a warning, not
    // the end of the backup.
    if (qv::Status s = dbutil::DumpQueryResultsToCSV(db, query, w); !s.ok()) {
      LOG->Warnf("Unable to dump %s: %v\n", file, s);
    }
  }
  return qv::Status::OK();
}

// Groups by content while keeping the input order. The first row seen for a content becomes
// front(), which is the instance ProcessRelfileIDsForDBSegment connects to, so the order of the
// configuration query matters here.
qv::Result<SegmentMap> convertSegArrayToMap(const std::vector<dbutil::Row>& rows) {
  SegmentMap m;
  for (const auto& row : rows) {
    // kDatadir is 9, the highest position used, so this one test (at least 10 fields) lets later
    // code index the other columns unchecked. A column beyond 9 needs a new bound.
    if (row.size() <= kDatadir) return qv::Errorf("segment configuration row %s is short", RowText(row));
    // Parsing with a 32-bit limit keeps the cast to int below from losing digits.
    auto content = utils::ParseInt(row[kContent], 10, 32);
    if (!content.ok()) return content.status();
    auto& rs = m[static_cast<int>(*content)];
    if (rs.size() < 2) {
      rs.push_back(row);
    } else {
      // Slot 0 stays as it is; with rows A, B, C for one content the result is A, C.
      rs[1] = row;
    }
  }
  return m;
}

qv::Result<SegmentMap> getSegArrayMap(const std::string& dbname) {
  dbutil::ConnectToDB(dbname);
  auto rows = dbutil::GetSegmentConfigs(dbutil::DBConn());
  if (!rows.ok()) return rows.status();
  return convertSegArrayToMap(*rows);
}

// Connects straight to one instance through its address and port rather than through the
// coordinator, and closes that connection on each way out once it is open.
qv::Result<std::vector<std::pair<std::string, std::string>>> getRelIDsForSegment(const dbutil::Row& row,
                                                                                const std::string& dbname) {
  // Logs the cause and the row it belongs to, then hands the status back, so the caller can return
  // it without logging again.
  auto fail = [&](const qv::Status& s) {
    LOG->Errorf("Error running query to get relation IDs for specified segments: %v\n", s);
    LOG->Errorf("Error getting relation IDS for segment: %s, database: %s\n%v\n", RowText(row), dbname, s);
    return s;
  };
  auto db = dbutil::ConnectToSegmentDB(dbname, row[kAddress], row[kPort]);
  if (!db.ok()) return fail(db.status());
  auto rows = (*db)->Query(kRelfileQuery);
  if (!rows.ok()) {
    (*db)->Close();
    return fail(rows.status());
  }
  // The rows are copied out before the result and the connection are closed; the copy's own status
  // is looked at only afterwards, so a failed read closes both as well.
  auto all = dbutil::GetResultsArray(*rows);
  rows->Close();
  (*db)->Close();
  if (!all.ok()) return fail(all.status());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : *all) out.emplace_back(r.at(0), r.at(1));
  return out;
}

// Gives each row the same file list, because the paths are relative to a data directory: 3
// relations and a primary with its mirror make 2 records of 3 files each. Dirs stays empty here.
std::vector<FileLocation> getFileLocs(const std::vector<std::pair<std::string, std::string>>& relations,
                                      const std::vector<dbutil::Row>& rows) {
  std::vector<std::string> files;
  for (const auto& [name, path] : relations) files.push_back(path);
  std::vector<FileLocation> out;
  for (const auto& row : rows) {
    out.push_back(FileLocation{row[kHostname], row[kContent], files, row[kDatadir], row[kPreferredRole]});
  }
  return out;
}

qv::Result<std::vector<FileLocation>> ProcessRelfileIDsForDBSegment(const std::string& dbname,
                                                                   const std::vector<int>& contents) {
  auto segs = getSegArrayMap(dbname);
  if (!segs.ok()) {
    LOG->Errorf("Error when getting the segment array map: %v\n", segs.status());
    LOG->Errorf("Error retrieving segment array: %v\n", segs.status());
    return segs.status();
  }
  std::vector<FileLocation> records;
  for (int content : contents) {
    auto it = segs->find(content);
    // An unknown content ends the run at once; the CSV files of contents handled before it are
    // already listed in writtenFiles.
    if (it == segs->end()) {
      LOG->Errorln("Segment ID %d does not exist", content);
      return qv::Errorf("ProcessRelfileIDsForDBSegment: Segment ID %d does not exist", content);
    }
    // Only the front row is queried; its mirror takes over the list through getFileLocs.
    auto relations = getRelIDsForSegment(it->second.front(), dbname);
    if (!relations.ok()) return relations.status();
    std::string name = qv::Sprintf("relids_seg_%d_%s.csv", content, dbname);
    writtenFiles.push_back(InWorkingDir(name));
    std::ofstream out(InWorkingDir(name), std::ios::binary | std::ios::trunc);
    if (!out) {
      qv::Status s = qv::Errorf("open %s: %s", InWorkingDir(name), std::strerror(errno));
      LOG->Errorf("Error creating relid file relids_seg_%d_%s.csv: %v", content, dbname, s);
      return s;
    }
    utils::CSVWriter w(out);
    for (const auto& [rel, path] : *relations) w.Write({rel, path});
    w.Flush();
    // Flush comes before the check so that rows still held in the buffer count too.
    if (w.Error()) return qv::Errorf("write %s: failed", InWorkingDir(name));
    auto locs = getFileLocs(*relations, it->second);
    records.insert(records.end(), locs.begin(), locs.end());
  }
  return records;
}

}  // namespace catalogcollector
