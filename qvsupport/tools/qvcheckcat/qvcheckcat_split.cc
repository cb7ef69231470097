// The split action: one directory per database section of a checker log,
// one file per check, and the section's summary report.
#include <re2/re2.h>

#include <map>
#include <optional>

#include "qv/sprintf.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"

namespace qvcheckcat {

namespace {

using TestMap = std::map<std::string, bool>;

const RE2& ReCheckComplete() { static const RE2 r(R"(\[INFO\]:-Check complete)"); return r; }
const RE2& RePerforming() { static const RE2 r("Performing test '(.+)'"); return r; }
const RE2& ReNoIssue() { static const RE2 r("^Found no catalog issue"); return r; }
// With errorsOnly, a check's line is kept if it holds one of the three tags or a bar between
// spaces, as in the table row "a | b". An [INFO] line without such a bar is dropped.
const RE2& ReErrorLine() { static const RE2 r(R"(\[ERROR\]| \| |\[FAIL\]|\[WARNING\])"); return r; }

}  // namespace

// Records a check as seen in the current section. The map is unset until the first section starts,
// in which case there is only a warning. A name outside the known list is warned about but still
// added, so it also raises the total that printPerformedTests reports.
void markTestDone(std::optional<TestMap>& m, const std::string& name) {
  auto log = Opts().log;
  if (!m) {
    log->Warnln("Marking test done for '%v' - nil map!", name);
    return;
  }
  auto it = m->find(name);
  if (it != m->end() && it->second) {
    log->Warnln("Test '%v' already marked as done!", name);
  } else if (it == m->end()) {
    log->Warnln("Test '%v' not found in list of tests!", name);
  }
  (*m)[name] = true;
}

void printPerformedTests(const std::string& db, const std::string& ts, const std::optional<TestMap>& m) {
  auto log = Opts().log;
  if (!m) {
    log->Warnln("Printing summary of performed tests for %v/%v - nil map!", db, ts);
    return;
  }
  log->Debugln("%v-%v", db, ts);
  int performed = 0;
  for (const auto& [name, seen] : *m) {
    log->Debugln("%v: %v", name, seen);
    performed += seen;
  }
  int all = static_cast<int>(m->size());
  // With the 14 known checks, 14 found reports OFFLINE mode, and 13 reports ONLINE or SINGLE mode.
  log->Infoln("    [%s-%s] -> found %v out of %v qvcheckcat tests in file (%s)", db, ts, performed, all,
             std::string(performed == all ? "OFFLINE mode qvcheckcat execution"
                                          : "ONLINE or SINGLE mode qvcheckcat execution"));
}

// Makes one pass over the log with `out` as the current destination: headings open, switch or
// close it, and other lines go to it or are skipped while none is open. The order of the tests
// matters, since a heading that ends in `continue` is never copied to a file.
qv::Status qvcheckcatSplitLogfile() {
  const RunOptions& o = Opts();
  auto log = o.log;
  QV_ASSIGN_OR_RETURN(auto opened, LineReader::Open(o.inputFile));
  LineReader& reader = *opened;

  std::string dbName, dbTimestamp, dbDir, delayedCheck;
  WorkFile out;
  std::optional<TestMap> tests;
  bool inSummary = false;
  std::string line, g1, g2;

  while (reader.Next(line)) {
    if (RE2::PartialMatch(line, ReSummary())) {
      if (dbDir.empty()) {
        // A report of no database section read so far belongs nowhere: it
        // is never written outside the output directory.
        log->Warnln("Skipping a summary report before any database section");
        (void)out.Close();
        continue;
      }
      QV_RETURN_IF_ERROR(createWorkFile(out, dbDir, "summary_report"));
      printPerformedTests(dbName, dbTimestamp, tests);
      if (o.errorsOnly) {
        std::string skipped;
        bool noIssue = false;
        // These three lines are consumed and not written, whatever the third one says. If the log
        // ends before the third, the section counts as having issues.
        for (int i = 0; i < 3 && reader.Next(skipped); ++i) {
          if (i == 2) noIssue = RE2::PartialMatch(skipped, ReNoIssue());
        }
        if (noIssue) {
          (void)out.Close();
          // Without a database name, later time stamps open no directory until the next section
          // starts. The summary_report file already created stays behind empty.
          dbName.clear();
          dbTimestamp.clear();
          continue;
        }
      }
      inSummary = true;
      continue;
    }
    if (RE2::PartialMatch(line, ReCheckComplete())) {
      (void)out.Close();
      continue;
    }
    if (RE2::PartialMatch(line, ReConnected(), &g1, &g2)) {
      (void)out.Close();
      QV_RETURN_IF_ERROR(CheckPathComponent("database name", g2));
      dbName = g2;
      tests = TestMap{};
      for (const std::string& t : qvcheckcatTests) (*tests)[t] = false;
      // An empty time stamp marks the new section as having no directory yet; the first stamped
      // line after this creates it.
      dbTimestamp.clear();
      inSummary = false;
      continue;
    }
    if (!dbName.empty() && dbTimestamp.empty() && RE2::PartialMatch(line, ReTimestamp(), &g1)) {
      dbTimestamp = g1;
      QV_ASSIGN_OR_RETURN(dbDir, createWorkDir(dbName, dbTimestamp));
      log->Infoln("Database '%v' at '%v'", dbName, dbTimestamp);
      // A check announced before the section's first time stamp had no directory for its file, so
      // its name was held back until now. The stamped line itself is not used up and goes on
      // through the tests below.
      if (!delayedCheck.empty()) {
        // A failure here only leaves no current output.
        if (!createWorkFile(out, dbDir, delayedCheck).ok()) (void)out.Close();
        delayedCheck.clear();
      }
    }
    if (RE2::PartialMatch(line, RePerforming(), &g1)) {
      QV_RETURN_IF_ERROR(CheckPathComponent("check name", g1));
      markTestDone(tests, g1);
      if (!dbTimestamp.empty()) {
        QV_RETURN_IF_ERROR(createWorkFile(out, dbDir, g1));
      } else {
        delayedCheck = g1;
      }
      continue;
    }
    if (out.IsOpen()) {
      // Summary lines are written in full even with errorsOnly; the filter applies only to the
      // output of checks.
      if (inSummary || !o.errorsOnly || RE2::PartialMatch(line, ReErrorLine())) out.Write(line + "\n");
      QV_RETURN_IF_ERROR(out.Flush());
    } else {
      log->Debugf("SKIPPING LINE: %v\n", line);
    }
  }
  // Next returns false both at the end of the log and on a read error such as an overlong line.
  // Without this test a log cut short would pass as fully split.
  QV_RETURN_IF_ERROR(reader.status());
  QV_RETURN_IF_ERROR(out.Close());
  log->Infof("Output written in directory %v/\n", o.outputDir);
  log->Infoln("Done.");
  return qv::Status::OK();
}

}  // namespace qvcheckcat
