// The depshow action: the checker's dependency query run on the coordinator
// and every current primary, the rows found per instance in a result file,
// and a report of their counts.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "qv/sprintf.h"
#include "qv/sql_quote.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/tools/qvcheckcat/instance_check.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"
#include "qvsupport/utils/strconv.h"

namespace qvcheckcat {

namespace {

// Servers that still have pg_class.relhasoids list the catalogs whose rows
// carry object ids with it; later ones (PostgreSQL 12 on) have an ordinary
// oid column in exactly those catalogs.
const char* const kHasRelhasoidsQuery =
    "SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = 'pg_catalog.pg_class'::pg_catalog.regclass "
    "AND attname = 'relhasoids' AND NOT attisdropped";
// Which of the two lists is used depends on the probe above: naming relhasoids on a server without
// that column would fail the whole query. This one leaves the order of the catalogs to the server,
// while the other sorts them by name.
const char* const kOidCatalogsQueryOld = "SELECT relname FROM pg_catalog.pg_class WHERE relnamespace=11 AND relhasoids;";
const char* const kOidCatalogsQuery =
    "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relnamespace=11 AND c.relkind = 'r' AND EXISTS "
    "(SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'oid' AND a.attnum > 0 "
    "AND NOT a.attisdropped) ORDER BY c.relname;";

// Filled with: label (literal), catalog (identifier), regclass text
// (literal of the identifier).
const char* const kDepShowBlock =
    "\n          SELECT %[1]s as catalog, objid FROM (\n            SELECT objid FROM pg_depend\n              WHERE "
    "classid = %[3]s::regclass\n            UNION ALL\n            SELECT refobjid FROM pg_depend\n              "
    "WHERE refclassid = %[3]s::regclass\n          ) d\n          LEFT OUTER JOIN %[2]s c on (d.objid = c.oid)\n    "
    "      WHERE c.oid is NULL\n          UNION ALL\n          SELECT %[1]s as %[2]s, objid FROM (\n            "
    "SELECT dbid, objid FROM pg_shdepend\n              WHERE classid = %[3]s::regclass\n            UNION ALL\n    "
    "        SELECT dbid, refobjid FROM pg_shdepend\n              WHERE refclassid = %[3]s::regclass\n          ) "
    "d JOIN pg_database db\n            ON (d.dbid = db.oid and datname= current_database())\n          LEFT OUTER "
    "JOIN %[2]s c on (d.objid = c.oid)\n          WHERE c.oid is NULL\n          ";

// Replaces %[1]s, %[2]s and %[3]s of `tmpl`.
std::string FillBlock(const std::string& tmpl, const std::string& a, const std::string& b, const std::string& c) {
  return utils::FillIndexed(tmpl, {a, b, c});
}

// Asks the instance itself which catalogs have object ids, then builds one block per catalog. A
// block finds the ids that pg_depend, or pg_shdepend for the current database, records for that
// catalog but that have no row in it. The text differs between server versions, so it is built
// anew on each connection. An empty string means that no catalog was listed; the caller must not
// run it.
qv::Result<std::string> buildDepShowQuery(const std::shared_ptr<dbutil::DB>& db, const std::string& database) {
  auto log = Opts().log;
  (void)database;
  auto probe = db->Query(kHasRelhasoidsQuery);
  if (!probe.ok()) {
    log->Debugln("buildDepShowQuery(): %v", probe.status());
    return probe.status();
  }
  // The probe returns a row only where pg_class still has the relhasoids column, so the row count
  // alone picks the list query.
  const char* list = probe->NumRows() > 0 ? kOidCatalogsQueryOld : kOidCatalogsQuery;
  probe->Close();
  log->Debugln("Executing:\n%s", std::string(list));
  auto rows = db->Query(list);
  if (!rows.ok()) {
    log->Debugln("buildDepShowQuery(): %v", rows.status());
    return rows.status();
  }
  auto table = dbutil::GetResultsArray(*rows);
  if (!table.ok()) {
    log->Debugln("rows iteration error: %s", table.status());
    return table.status();
  }
  std::vector<std::string> blocks;
  for (const dbutil::Row& r : *table) {
    log->Debugln("Found catalog table %v", r[0]);
    if (r[0].empty()) continue;
    std::string ident = qv::QuoteIdentifier(r[0]);
    // The name is quoted twice for the third argument because the regclass cast parses its text as
    // an identifier: without the inner quotes a name with capitals would be folded to lower case.
    // The plain literal is only the label shown in the result.
    blocks.push_back(FillBlock(kDepShowBlock, qv::QuoteLiteral(r[0]), ident, qv::QuoteLiteral(ident)));
  }
  std::string q;
  // The separator goes before each block but the first, so one block stands alone and no blocks
  // give the empty string. UNION ALL keeps repeats: a missing object named by three dependency
  // rows yields three result rows.
  for (size_t i = 0; i < blocks.size(); ++i) q += (i ? " UNION ALL \n" : "") + blocks[i];
  return q;
}

// Writes one line per usable row to the instance's result file. The file is created at the first
// row, so an instance without findings leaves nothing behind; qvcheckcatDepShow relies on this
// when it takes an empty output directory to mean that there are no issues.
qv::Status depshowProcessResults(const std::string& host, int content, const dbutil::Rows& rows) {
  auto log = Opts().log;
  log->Debugln("depshowProcessResults(%d): %v", content, rows.NumRows());
  QV_ASSIGN_OR_RETURN(dbutil::RowIter it, dbutil::NewRowIter(rows));
  WorkFile f;
  // displayDepshowReport splits this name at "_" and reads the host from the second part and the
  // content from the third, so the two must change together. For example,
  // depshow_sdw1_content0_sales.sh gives sdw1 and content0. Since the database comes last,
  // underscores in it only add parts that the report ignores.
  std::string path =
      qv::Sprintf("%s/depshow_%s_content%d_%s.sh", Opts().outputDir, host, content, Opts().database);
  while (it.Next()) {
    if (!f.IsOpen()) {
      if (qv::Status s = f.Create(path, false); !s.ok()) {
        log->Debugf("Create(%v): %v\n", path, s);
        return qv::Errorf("Create(%v): %v\n", path, s.message());
      }
    }
    auto row = it.GetNextRow();
    if (!row.ok() || row->size() != 2) {
      log->Debugln("%s", row.ok() ? std::string("unexpected columns") : row.status().message());
      // A row that cannot be read is logged at debug level and passed over, so one bad row does
      // not lose the rest of the instance's findings.
      continue;
    }
    auto objid = utils::Atoi((*row)[1]);
    if (!objid.ok()) {
      log->Debugln("%s", objid.status());
      continue;
    }
    // The report counts the runs of digits in this file, so a line must add exactly one: the
    // object id. Any further number written here, such as a row number, would raise the totals.
    f.Write(qv::Sprintf("%-25s\t%d\n", (*row)[0], *objid));
    log->Debugln("Rows (%d) %v, %v", content, (*row)[0], *objid);
  }
  // Write returns nothing, so a failure to store the lines can reach the caller only through this
  // status.
  return f.Close();
}

// False when the instance could not be checked.
bool connectAndRunDepShowQuery(const qvdbarray::Instance& i) {
  auto log = Opts().log;
  // Starts from the default connection options and overrides just the three that select this
  // instance and the database to check.
  dbutil::Options o = dbutil::GetDefaultPGOptions();
  o["host"] = i.Hostname;
  o["port"] = std::to_string(i.Port);
  o["dbname"] = Opts().database;
  log->Debugln("connectAndRunDepShowQuery(): %v", dbutil::FormatOptions(o));
  auto db = dbutil::QVDBConnectWithOptions(o, true);
  if (!db.ok()) {
    log->Errorf("Failed to connect to conten=%d: %s\n", i.Content, db.status());
    return false;
  }
  log->Debugln("Connected to database(%d): %v", i.Content, dbutil::FormatOptions(o));
  auto q = buildDepShowQuery(*db, Opts().database);
  if (!q.ok()) {
    log->Errorln("Could not build query for content %d: %s", i.Content, q.status());
    return false;
  }
  if (q->empty()) return true;  // no catalog to check against
  log->Debugln("Executing(%d):\n%s", i.Content, *q);
  auto rows = (*db)->Query(*q);
  if (!rows.ok()) {
    log->Errorln("content=%d: %s", i.Content, rows.status());
    return false;
  }
  log->Debugln("Rows(%d): %v", i.Content, rows->NumRows());
  // The status is kept rather than returned at once, so that the result and the connection are
  // closed whether or not the file could be written.
  qv::Status s = depshowProcessResults(i.Address, i.Content, *rows);
  rows->Close();
  (*db)->Close();
  if (!s.ok()) {
    log->Errorf("Error processing results for content=%d: %s\n", i.Content, s);
    return false;
  }
  log->Debugln("connectAndRunDepShowQuery(%d): Done", i.Content);
  return true;
}

// The figures of one result file: all ids found and the distinct ones among them. The zero
// defaults matter, as the report prints them for a file it could not read.
struct contentStat {
  int uniq = 0;
  int count = 0;
};

}  // namespace

// Takes the whole file as text and treats every unbroken run of digits as one object id. Lines
// ending in 16384, 16384 and 16390 give count 3 and uniq 2. The catalog is not considered, so the
// same id under two catalogs counts once in uniq. Only a file that cannot be opened is an error.
qv::Status getUniqDuplicateCountsFromFile(const std::string& path, int& uniq, int& count) {
  uniq = count = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> runs;
  for (size_t i = 0; i < text.size();) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      runs.push_back(text.substr(i, j - i));
      // Continuing after the run keeps 16384 a single match; advancing by one character would also
      // count 6384, 384 and so on.
      i = j;
    } else {
      ++i;
    }
  }
  Opts().log->Debugf("Dumping duplicate count matchs: %s\n", runs);
  // A file without digits is only warned about and leaves both figures at the zeros set on entry,
  // so the report still goes on.
  if (runs.empty()) {
    Opts().log->Warnf("Unable to parse file %s for reporting purposes\n", path);
    return qv::Status::OK();
  }
  count = static_cast<int>(runs.size());
  uniq = static_cast<int>(std::set<std::string>(runs.begin(), runs.end()).size());
  return qv::Status::OK();
}

// Works from the directory's contents, not from the run's own results: whatever lies in the output
// directory is listed and added to the totals, including files left there earlier. A first pass
// over the names gathers the figures, and a second prints them grouped by host.
qv::Status displayDepshowReport() {
  auto log = Opts().log;
  const std::string& dir = Opts().outputDir;
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      log->Debugln("could not read contents of output directory %s", dir);
      return qv::Errorf("open %s: %s", dir, std::string(std::strerror(errno)));
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir returns entries in no set order; sorting makes the listing the same from run to run.
  std::sort(names.begin(), names.end());
  log->Infof("\nFiles created include\n");
  for (const std::string& n : names) log->Infof("- %s\n", dir + "/" + n);

  std::map<std::string, contentStat> stats;
  std::map<std::string, std::vector<std::string>> hostContents;
  std::vector<std::string> hosts;
  int totalUniq = 0, totalCount = 0;
  for (const std::string& n : names) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t p; (p = n.find('_', start)) != std::string::npos; start = p + 1) parts.push_back(n.substr(start, p - start));
    parts.push_back(n.substr(start));
    // Prefix, host, content and database make at least four parts. A single entry with fewer ends
    // the report with an error, after the file list has been printed but before any figures.
    if (parts.size() < 4) {
      return qv::Errorf("file with name %s is malformed (separated len=%d)", n, static_cast<int>(parts.size()));
    }
    const std::string& host = parts[1];
    const std::string& content = parts[2];
    int uniq = 0, count = 0;
    std::string path = dir + "/" + n;
    if (qv::Status s = getUniqDuplicateCountsFromFile(path, uniq, count); !s.ok()) {
      log->Warnln("Could not open %s for report generation: %s", path, s);
    } else {
      stats[content] = contentStat{uniq, count};
      totalUniq += uniq;
      totalCount += count;
    }
    // Done for unreadable files too, so their content still appears under its host. The count test
    // must come before the next line, which creates the map entry, or no host would ever be added.
    if (!hostContents.count(host)) hosts.push_back(host);
    hostContents[host].push_back(content);
  }
  log->Infof("\nDatabase \"%s\" Total Errors = %d and Uniq Errors = %d\n", Opts().database, totalCount, totalUniq);
  std::sort(hosts.begin(), hosts.end());
  log->Infof("\n");
  for (const std::string& h : hosts) {
    log->Infof("%s\n", h);
    std::vector<std::string> contents = hostContents[h];
    // The order is that of text, not of numbers: content-1 comes before content0, and content10
    // before content2.
    std::sort(contents.begin(), contents.end());
    for (const std::string& c : contents) log->Infof("%s - Uniq=%d Count=%d\n", c, stats[c].uniq, stats[c].count);
    log->Infof("\n");
  }
  return qv::Status::OK();
}

qv::Status qvcheckcatDepShow() {
  auto log = Opts().log;
  log->Debugln("qvcheckcatDepShow() START");
  QV_ASSIGN_OR_RETURN(auto instances, CoordinatorAndPrimaries());
  // The directory has to exist before the instances are queried, because their result files are
  // created directly in it.
  if (qv::Status s = MkdirAll(Opts().outputDir); !s.ok()) {
    return qv::Errorf("Could not create output directory (%s): %s\n", Opts().outputDir, s.message());
  }
  std::vector<qvdbarray::Instance> failed = RunOnInstances(instances, connectAndRunDepShowQuery);
  LogNotChecked(failed);
  const size_t checked = instances.size() - failed.size();
  // rmdir succeeds only on an empty directory, so it both tidies up and tells whether anything was
  // found. Files from an earlier run in the same directory also make it fail and lead to the
  // report.
  if (::rmdir(Opts().outputDir.c_str()) == 0) {
    if (failed.empty()) {
      log->Infof("No pg_depend issues found\n");
    } else {
      log->Infof("No pg_depend issues found on the %d of %d instances that could be checked\n",
                 static_cast<int>(checked), static_cast<int>(instances.size()));
    }
    return NotCheckedError(failed, instances.size());
  }
  log->Debugf("*This is normal for dirs that contain files* Failed to remove directory: %s\n",
              std::string(std::strerror(errno)));
  log->Infof("\nOutput written in directory %v/\n", Opts().outputDir);
  if (qv::Status s = displayDepshowReport(); !s.ok()) return qv::Errorf("Unable to create result report: %s\n", s);
  // Findings alone do not make the action fail; after a completed report the status depends on the
  // instances that could not be checked.
  return NotCheckedError(failed, instances.size());
}

}  // namespace qvcheckcat
