// The pgclass_extra action: drop scripts, per database and instance, for the
// relations that the check missing_extraneous_pg_class found on instances
// where they should not exist.
#include <re2/re2.h>

#include <map>
#include <tuple>

#include "qv/sprintf.h"
#include "qv/sql_quote.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"

namespace qvcheckcat {

namespace {

// One instance as a finding names it.
struct Segment {
  std::string name;
  std::string host;
  int port = 0;
  auto operator<=>(const Segment&) const = default;
};

// Instance to the relations to drop there, in finding order. The instances
// are kept in the order the log first names them, which is the order their
// scripts are written in (so the first of two same-named instances keeps the
// plain script name).
class DropMap {
 public:
  void Add(const Segment& s, const std::string& relation) {
    auto [it, added] = lists_.try_emplace(s);
    if (added) order_.push_back(s);
    it->second.push_back(relation);
  }
  bool empty() const { return order_.empty(); }
  void clear() {
    order_.clear();
    lists_.clear();
  }
  const std::vector<Segment>& Instances() const { return order_; }
  const std::vector<std::string>& Relations(const Segment& s) const { return lists_.at(s); }

 private:
  std::vector<Segment> order_;
  std::map<Segment, std::vector<std::string>> lists_;
};

const RE2& ReRelOid() { static const RE2 r(R"(^Relation oid: (\d+))"); return r; }
const RE2& ReRelName() { static const RE2 r("^Relation name: (.+)"); return r; }
const RE2& ReEmpty() { static const RE2 r(R"(^\s*$)"); return r; }
const RE2& ReTestLine() {
  static const RE2 r("Name of test which found this issue: missing_extraneous_pg_class");
  return r;
}
const RE2& ReMetadata() { static const RE2 r(R"(Extra relation metadata for \{'oid': \d+\} on(.*))"); return r; }
const RE2& ReInstance() { static const RE2 r(R"( (\w+) \(([^:]+):(\d+)\))"); return r; }

// The next line; false at the end of input or at a read failure, which ends
// the reading as the end of input would.
bool getLine(LineReader& r, std::string& line, int& lineNo) {
  if (!r.Next(line)) return false;
  ++lineNo;
  return true;
}

void parseRelationChunk(LineReader& r, DropMap& m, const std::string& relationOid, int& lineNo) {
  auto log = Opts().log;
  (void)relationOid;
  std::string line, relationName;
  if (!getLine(r, line, lineNo)) return;
  if (!RE2::PartialMatch(line, ReRelName(), &relationName)) {
    log->Debugln("Unexpected pattern mismatch on line '%v'. Expected Relation name, did not find it.", lineNo);
    return;
  }
  log->Debugln("relationName = '%v' line '%v'", relationName, lineNo);
  std::string schema = relationName.substr(0, relationName.find('.'));
  if (schema.rfind("pg_temp_", 0) == 0 || schema.rfind("pg_", 0) == 0 || schema.rfind("qv_", 0) == 0 ||
      schema == "information_schema") {
    log->Debugln("System namespace discovered ('%v'), skipping.", schema);
    return;
  }
  do {
    if (!getLine(r, line, lineNo)) return;
  } while (RE2::PartialMatch(line, ReEmpty()));
  bool foundMissingExtraPgClass = false;
  for (;;) {
    if (RE2::PartialMatch(line, ReEmpty())) {
      log->Debugf("Returning at end of parseRelationChunk, line '%v'\n", lineNo);
      return;
    }
    std::string rest;
    if (!foundMissingExtraPgClass) {
      if (RE2::PartialMatch(line, ReTestLine())) {
        foundMissingExtraPgClass = true;
        log->Debugf("foundMissingExtraPgClass = true, line '%v'\n", lineNo);
      }
    } else if (RE2::PartialMatch(line, ReMetadata(), &rest)) {
      log->Debugf("Extra relation metadata ... at line '%v'\n", lineNo);
      re2::StringPiece input(rest);
      std::string name, host, port;
      bool added = false;
      while (RE2::FindAndConsume(&input, ReInstance(), &name, &host, &port)) {
        if (!added) log->Debugf("Adding table to map, line '%v'\n", lineNo);
        added = true;
        int p = 0;
        try {
          p = std::stoi(port);
        } catch (...) {
          continue;  // a port beyond an int names no instance
        }
        m.Add(Segment{name, host, p}, relationName);
      }
      log->Debugf("Returning after add table to map, line '%v'\n", lineNo);
      return;
    }
    if (!getLine(r, line, lineNo)) {
      log->Debugf("Returning from parseRelationChunk loop, line '%v'\n", lineNo);
      return;
    }
  }
}

// DROP TABLE for a name as the checker prints it: schema and name split at
// the first ".", each an identifier in double quotes.
std::string DropStatement(const std::string& relation) {
  size_t dot = relation.find('.');
  std::string target = dot == std::string::npos
                           ? qv::QuoteIdentifier(relation)
                           : qv::GetQuotedSchemaTable(relation.substr(0, dot), relation.substr(dot + 1));
  return "DROP TABLE IF EXISTS " + target + " CASCADE;\n";
}

qv::Status dumpDropMap(const DropMap& m, const std::string& database, const std::string& timestamp) {
  auto log = Opts().log;
  if (m.empty()) {
    log->Debugf("Skip dumping empty map.\n");
    return qv::Status::OK();
  }
  QV_ASSIGN_OR_RETURN(std::string dir, createWorkDir(database, timestamp));
  for (const Segment& seg : m.Instances()) {
    const std::vector<std::string>& relations = m.Relations(seg);
    log->Debugf("Creating file '%v'\n", dir + "/" + seg.name + ".sh");
    // Two instances of one name (other host or port) get distinct scripts:
    // the later name gets "_" appended.
    WorkFile f;
    QV_RETURN_IF_ERROR(createWorkFile(f, dir, seg.name, ".sh"));
    f.Write(RepairScriptHead(seg.host, seg.port, database));
    for (const std::string& rel : relations) f.Write(DropStatement(rel));
    f.Write(kRepairScriptTail);
    QV_RETURN_IF_ERROR(f.Close());
  }
  return qv::Status::OK();
}

// The action goes on after a database whose scripts could not be written;
// the failure is logged so that the user sees which one it was.
void DumpAndLog(const DropMap& m, const std::string& database, const std::string& timestamp) {
  qv::Status s = dumpDropMap(m, database, timestamp);
  if (!s.ok()) Opts().log->Errorf("Could not write the scripts of database '%s': %s\n", database, s);
}

qv::Status qvcheckcatPgclassExtraEntireLog() {
  const RunOptions& o = Opts();
  auto log = o.log;
  QV_ASSIGN_OR_RETURN(auto opened, LineReader::Open(o.inputFile));
  LineReader& reader = *opened;
  std::string dbName, dbTimestamp, line, g1, g2;
  bool inSummary = false;
  DropMap m;
  int lineNo = 0;
  while (getLine(reader, line, lineNo)) {
    if (RE2::PartialMatch(line, ReConnected(), &g1, &g2)) {
      log->Debugf("Dumping the map for '%v / %v' on line '%v'\n", dbName, dbTimestamp, lineNo);
      DumpAndLog(m, dbName, dbTimestamp);
      m.clear();
      QV_RETURN_IF_ERROR(CheckPathComponent("database name", g2));
      dbName = g2;
      log->Debugf("Database name = '%v' line '%v'\n", dbName, lineNo);
      dbTimestamp.clear();
      inSummary = false;
      continue;
    }
    if (!dbName.empty() && dbTimestamp.empty() && RE2::PartialMatch(line, ReTimestamp(), &g1)) {
      dbTimestamp = g1;
      log->Debugf("DB Timestamp = '%v' line '%v'\n", dbTimestamp, lineNo);
    }
    if (RE2::PartialMatch(line, ReSummary())) {
      if (!dbName.empty()) {
        inSummary = true;
        log->Debugf("inSummaryReport = true, line '%v'\n", lineNo);
      }
    } else if (inSummary && RE2::PartialMatch(line, ReRelOid(), &g1)) {
      log->Debugf("relationOid = '%v', line '%v'\n", g1, lineNo);
      parseRelationChunk(reader, m, g1, lineNo);
    }
  }
  DumpAndLog(m, dbName, dbTimestamp);
  log->Infof("Output written in directory %v/\n", o.outputDir);
  log->Infoln("Done.");
  return qv::Status::OK();
}

qv::Status qvcheckcatPgclassExtraSplitOutput() {
  const RunOptions& o = Opts();
  auto log = o.log;
  std::string path = o.inputDir + "/summary_report";
  QV_ASSIGN_OR_RETURN(auto opened, LineReader::Open(path));
  log->Debugf("Opened file '%s'\n", path);
  std::string last = o.inputDir;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (size_t slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
  // The split action names the directory "<database>-<time stamp>"; a
  // database name may itself hold dashes, so the name is all before the
  // time stamp. A directory not named so cannot tell its database: refused,
  // never guessed, since the scripts drop tables there.
  static const re2::RE2 kSplitDir(R"(^(.+)-(\d{8}:\d\d:\d\d:\d\d)$)");
  std::string dbName, dbTimestamp;
  if (!RE2::FullMatch(last, kSplitDir, &dbName, &dbTimestamp)) {
    return qv::Errorf("cannot tell the database from the directory name %q: -indir takes a directory of the split "
                      "action, named <database>-<YYYYMMDD:hh:mm:ss>",
                      last);
  }
  log->Debugf("dbname = %s\n", dbName);
  QV_RETURN_IF_ERROR(CheckPathComponent("database name", dbName));
  LineReader& reader = *opened;
  DropMap m;
  std::string line, g1;
  int lineNo = 0;
  while (getLine(reader, line, lineNo)) {
    if (RE2::PartialMatch(line, ReRelOid(), &g1)) {
      log->Debugf("relationOid = '%v', line '%v'\n", g1, lineNo);
      parseRelationChunk(reader, m, g1, lineNo);
    }
  }
  if (m.empty()) {
    log->Infof("Nothing to dump for database '%s'\n", dbName);
    return qv::Status::OK();
  }
  DumpAndLog(m, dbName, dbTimestamp);
  log->Infof("Output written in directory %v/\n", o.outputDir);
  log->Infoln("Done.");
  return qv::Status::OK();
}

}  // namespace

qv::Status qvcheckcatPgclassExtra() {
  return Opts().inputFile.empty() ? qvcheckcatPgclassExtraSplitOutput() : qvcheckcatPgclassExtraEntireLog();
}

}  // namespace qvcheckcat
