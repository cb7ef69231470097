/*
 * Finds the tables that one query scans and compares each table's real row count with the
 * planner's estimate. RunTool drives it: psql prints the plan, the relation ids are picked out of
 * psql's error output, and a separate database connection turns the ids into names and counts. One
 * RunState travels through the steps, so order matters. The catalog lookup sets the column width
 * before either table is printed, and the summary table fills the list from which the ANALYZE
 * script is written.
 */
#include "qvsupport/tools/qvstatscheck/qvstatscheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "qv/sprintf.h"
#include "qv/sql_quote.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"

namespace qvstatscheck {

namespace {

// Filled in two stages: the catalog query sets the identity fields and Skip, then the count query
// sets Count and Tuples and rewrites Oid and Name. A skipped entry never reaches the second stage
// and keeps both numbers at zero.
struct TableInfo {
  int64_t Oid = 0;
  std::string Name;  // schema.relation, each part in quote_ident form
  std::string Relkind;
  std::string Type;
  int64_t Count = 0;
  // The planner's estimate: pg_class.reltuples, or for a partitioned table the sum over its
  // partition tree without the root.
  int64_t Tuples = 0;
  bool HasSubClass = false;
  bool Skip = false;
  // Holds the skip reason before the first table is printed; entries that are not skipped get
  // their verdict while the summary is printed.
  std::vector<std::string> Comments;
};

// The state of one run.
struct RunState {
  std::vector<TableInfo> tableInfos;
  // Longest Name in bytes, used as the width of the first column. The heading is cut to it as
  // well: with "a.b" as the longest name it prints as "Tab".
  int maxTableNameLength = 0;
  // Names in quote_ident form, so they can go into the ANALYZE statements unchanged.
  std::vector<std::string> analyzeNeeded;
  bool optimizerStatus = false;  // the plan came from the legacy planner
};

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Text of nothing but white space gives an empty string; that case is tested first because there
// is no first character to cut from.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The text is trimmed because RunTool looks for EXPLAIN VERBOSE at its very start. An empty file
// gives an empty string, which that test then refuses.
qv::Result<std::string> readQueryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return qv::Errorf("read %s: %s", path, std::string(std::strerror(errno)));
  return Trim(ss.str());
}

// The count query's parse of a number that the server may print with a
// fraction (a sum of estimates).
qv::Result<int64_t> ParseCount(const std::string& s) {
  // The integer parse goes first because a double cannot hold every count above 2^53 exactly. Text
  // it refuses is read as a float and rounded, halves away from zero: 1234.5 becomes 1235.
  auto i = utils::Atoi(s);
  if (i.ok()) return i;
  QV_ASSIGN_OR_RETURN(double d, utils::ParseFloat(s));
  return static_cast<int64_t>(std::llround(d));
}

// Asks until the answer is clear. Case and surrounding blanks do not matter, so " Yes " counts as
// "yes"; an empty line is invalid input and brings the question back.
bool continueCollection(const std::shared_ptr<mlogger::Mlogger>& log, bool yes) {
  if (yes) {
    log->Infof("\n-y option passed, continuing...\n");
    return true;
  }
  for (;;) {
    log->Infof("\nOK to execute \"SELECT count(*)\" on tables listed above? Yy|Nn: ");
    std::string line;
    // The end of input is a refusal: there is nobody left to answer.
    if (!std::getline(std::cin, line)) return false;
    line = Trim(line);
    // std::tolower is defined only for unsigned char values and EOF, so a plain char that may be
    // negative is cast first.
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line == "yes" || line == "y") return true;
    if (line == "no" || line == "n") return false;
    log->Infof("Invalid input\n");
  }
}

void displayInfoTable(const std::shared_ptr<mlogger::Mlogger>& log, const RunState& st) {
  const int L = st.maxTableNameLength;
  const std::string dashes(static_cast<size_t>(L), '-');
  log->Infof("\n");
  log->Infof("                      Table Details                      \n");
  log->Infof("--%s-------------------------\n", dashes);
  log->Infof("| %s | Info                 |\n", PadRight("Table Name", " ", L));
  log->Infof("--%s-+-----------------------\n", dashes);
  // The row format is built once with the width put in; doubled percent signs come out single. For
  // L = 12 it becomes "| %-12s | %-20s |".
  const std::string row = qv::Sprintf("| %%-%ds | %%-20s |\n", L);
  for (const TableInfo& t : st.tableInfos) log->Infof(row, t.Name, Join(t.Comments, ", "));
  log->Infof("--%s-+-----------------------\n", dashes);
  log->Infof("\n");
  log->Infof("Note: Views and External Tables will be skipped since they do not have statistics.\n");
  if (st.optimizerStatus) {
    log->Infof("Note: Top Level Partitions will be skipped since Legacy Query Optimizer does not use the statistics.\n");
  }
}

// Besides printing, this decides which tables need ANALYZE, adding to Comments and analyzeNeeded
// as it goes. Call it once per run, after the counting: a second call would add the verdicts and
// names again.
void displaySummaryTable(const std::shared_ptr<mlogger::Mlogger>& log, RunState& st) {
  const int L = st.maxTableNameLength;
  const std::string dashes(static_cast<size_t>(L), '-');
  log->Infof("\n");
  log->Infof("                                            Stats Check Summary                                            \n");
  log->Infof("--%s---------------------------------------------------------------------------\n", dashes);
  log->Infof("| %s | Actual           | Estimated        | Diff      | Comments             |\n",
             PadRight("Table Name", " ", L));
  log->Infof("--%s-+------------------+------------------+-----------+-----------------------\n", dashes);
  const std::string row = qv::Sprintf("| %%-%ds | %%16d | %%16d | %%9.0f | %%-20s |\n", L);
  for (TableInfo& t : st.tableInfos) {
    // An empty table would divide by zero, so its difference is measured against one row: 0
    // counted and 3 estimated gives 300 percent.
    double count = t.Count == 0 ? 1.0 : static_cast<double>(t.Count);
    double diff = std::fabs(static_cast<double>(t.Count) - static_cast<double>(t.Tuples));
    double variation = diff / count * 100;
    std::string verdict = "OK";
    // The comparison is strict. With 1000 rows, an estimate of 940 is 6 percent off and needs
    // ANALYZE, while 950 is exactly 5 percent off and passes.
    if (variation > variationThreshold) {
      st.analyzeNeeded.push_back(t.Name);
      verdict = "Needs ANALYZE";
    }
    // A skipped table compares 0 with 0, so it is never put on the ANALYZE list, and it shows its
    // skip reason instead of a verdict.
    if (!t.Skip) t.Comments.push_back(verdict);
    log->Infof(row, t.Name, t.Count, t.Tuples, diff, Join(t.Comments, ", "));
  }
  log->Infof("--%s-+------------------+------------------+-----------+-----------------------\n", dashes);
}

// Builds a query for one row of four columns: oid, quoted name, exact count, estimate. The name
// must already be in quote_ident form, since it stands once as a table reference and once, quoted
// again as a literal, as the text that regclass parses.
std::string CountQuery(const std::string& name) {
  return qv::Sprintf(
      "SELECT c.oid, pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname), "
      "(SELECT count(*) FROM %s), "
      "CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_partitioned_table p WHERE p.partrelid = c.oid) "
      "THEN (SELECT coalesce(sum(pc.reltuples), 0)::numeric FROM pg_catalog.pg_partition_tree(c.oid) t "
      "JOIN pg_catalog.pg_class pc ON pc.oid = t.relid WHERE t.relid <> c.oid) "
      "ELSE c.reltuples::bigint END "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON c.relnamespace = n.oid "
      "WHERE c.oid = %s::pg_catalog.regclass;",
      name, qv::QuoteLiteral(name));
}

}  // namespace

// For example, "ab" padded with "xy" to 5 grows to "abxyxy" and is cut to "abxyx".
std::string PadRight(std::string str, const std::string& pad, int length) {
  // A negative length would turn into a huge size_t, so it counts as zero and gives an empty
  // string.
  if (length < 0) length = 0;
  size_t n = static_cast<size_t>(length);
  // An empty pad could never lengthen the text and the loop below would not end; here the text is
  // only cut.
  if (pad.empty()) return str.substr(0, std::min(n, str.size()));
  while (str.size() <= n) str += pad;
  return str.substr(0, n);
}

// The port stays text, because both psql and the connection options take it as a string.
void Args(context::Context& ctx) {
  ctx.Flags->String("f", "", "");
  ctx.Flags->String("p", "5432", "");
  ctx.Flags->String("d", "qvadmin", "");
  ctx.Flags->Bool("y", false, "");
}

void Help() {
  const std::string& n = context::TOOL_NAME;
  // The percentage is printed from variationThreshold, so the help follows the constant: 5.0 shows
  // as "5.0%".
  std::string t = qv::Sprintf(
      "\nUSAGE:\n    %s qvstatscheck -f QUERYFILE\n        [ -p PORT ] [ -d DATABASE ] [ -y ]\n\n"
      "DESCRIPTION:\n    qvstatscheck identifies tables with outdated statistics.\n"
      "    It performs the following actions:\n"
      "        * Accepts an input query file of the form: EXPLAIN VERBOSE <QUERY>.\n"
      "        * Execute the input file and scan EXPLAIN VERBOSE plan to identify the scanned tables.\n"
      "        * Execute a query to get count(*) and pg_class.reltuples for each table.\n"
      "        * Check if difference between count and reltuples is above the defined threshold %2.1f%%.\n"
      "        * Generate an SQL file in current directory containing the ANALYZE commands.\n\n"
      "OPTIONS:\n    -f          Query file\n    -p          Port (defaults to 5432)\n"
      "    -d          Database (defaults to qvadmin)\n"
      "    -y          Count the rows without asking first\n\n"
      "EXAMPLES:\n    Execute query1.sql and check for missing stats\n        %s qvstatscheck -f query1.sql\n\n",
      n, variationThreshold, n);
  std::fputs(t.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Any error ends the run at once. OK is returned when the work is done and also when the user
// declines the counting.
qv::Status RunTool(context::Context ctx) {
  auto log = ctx.Logger;
  const auto& f = *ctx.Flags;
  const std::string file = f.GetString("f"), port = f.GetString("p"), database = f.GetString("d");
  RunState st;

  if (file.empty()) return qv::NewError("No query file specified with -f option!\n");
  log->Debugf("Reading %s.\n", file);
  QV_ASSIGN_OR_RETURN(std::string content, readQueryFile(file));
  log->Debugf("\n----------START----------\n%s\n----------END----------\n", content);
  // Case is ignored, but exactly one space must stand between the two words.
  static const std::regex kExplain("^EXPLAIN VERBOSE", std::regex::icase);
  if (!std::regex_search(content, kExplain)) {
    return qv::Errorf("Input file %s does not have EXPLAIN VERBOSE clause, please add and rerun. Exiting...\n", file);
  }
  log->Debugf("Prepending client_min_messages=DEBUG5 to query.\n");
  // The settings must share a session with the query, so all go to psql as one -c string. They
  // make the server send the plan dump as messages, which psql prints on its error output.
  std::string statement = "SET debug_print_plan to ON ; SET client_min_messages=DEBUG5; " + content;
  log->Infof("Executing EXPLAIN VERBOSE query.\n");

  std::vector<std::string> argv = {"psql", "-p", port, "-d", database, "-c", statement};
  log->Debugf("%s", Join(argv, " "));
  utils::CommandRun run = utils::RunCommand(argv);
  if (!run.status.ok()) {
    log->Debugf("\n\nQuery errout:\n");
    log->Debugf("%s", run.result.err);
    return qv::NewError(run.status.message() + ": " + run.result.err);
  }
  log->Debugf("Query stdout:\n");
  log->Debugf("%s", run.result.out);

  static const std::regex kOptimizer("Optimizer: (.*)");
  std::smatch om;
  // The optimizer line belongs to the normal EXPLAIN output, hence stdout here. Without such a
  // line optimizerStatus stays false.
  if (std::regex_search(run.result.out, om, kOptimizer)) {
    log->Debugf("%s.\n", om.str(0));
    if (om.str(0).find("Postgres") != std::string::npos) st.optimizerStatus = true;
  }

  static const std::regex kRelid(":relid [0-9]{1,}");
  std::vector<std::string> relidMatches, ids;
  // Each match, such as ":relid 16384", is split at the blank and its second part kept. The
  // pattern admits only digits there, so the ids can be joined straight into the catalog query.
  for (auto it = std::sregex_iterator(run.result.err.begin(), run.result.err.end(), kRelid); it != std::sregex_iterator();
       ++it) {
    relidMatches.push_back(it->str());
  }
  log->Debugf("relidMatches: %s!\n", relidMatches);
  for (const std::string& m : relidMatches) {
    std::vector<std::string> parts = utils::SplitCommandLine(m);
    if (parts.size() == 2) {
      ids.push_back(parts[1]);
    } else {
      log->Debugf("Could not parse relid from string: %s!\n", m);
    }
  }
  log->Infof("Found %d tables in query.\n", static_cast<int>(relidMatches.size()));
  // Without ids the catalog query would contain "IN ()", which is a syntax error in SQL.
  if (ids.empty()) return qv::NewError("no scanned tables found in the query plan\n");

  log->Debugf("Connecting to directly to database using QVDBConnect\n");
  // Database and port are taken from the same flags as the psql call, because the oids from the
  // plan mean something only in that database.
  dbutil::Options opts = qvdbarray::DEFAULT_OPTIONS();
  opts["dbname"] = database;
  opts["port"] = port;
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(opts, false));
  // Closes the connection on every return path from here on.
  struct Closer {
    std::shared_ptr<dbutil::DB> db;
    ~Closer() { db->Close(); }
  } closer{db};

  std::string catalogQuery =
      "SELECT c.oid, pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname), c.relkind, "
      "c.relhassubclass FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON c.relnamespace = n.oid "
      "WHERE c.oid IN (" + Join(ids, ",") + ");";
  log->Debugf("%s\n", catalogQuery);
  log->Debugf("Executing query.\n");
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, db->Query(catalogQuery));
  log->Debugf("Iterating results.\n");
  QV_ASSIGN_OR_RETURN(auto table, dbutil::GetResultsArray(rows));
  rows.Close();
  for (const dbutil::Row& r : table) {
    if (r.size() != 4) return qv::NewError("unexpected columns in the catalog query");
    TableInfo t;
    QV_ASSIGN_OR_RETURN(t.Oid, utils::Atoi(r[0]));
    t.Name = r[1];
    t.Relkind = r[2];
    // The server prints a boolean as "t" or "f".
    t.HasSubClass = r[3] == "t";
    if (t.Relkind == "f") {
      t.Skip = true;
      t.Comments.push_back("External Table");
    } else if (t.Relkind == "v") {
      t.Skip = true;
      t.Comments.push_back("View");
    } else if (t.HasSubClass && st.optimizerStatus) {
      // Applies only to a parent table under the legacy planner; otherwise the parent is counted
      // like the other tables.
      t.Skip = true;
      t.Comments.push_back("Top Level Partition");
    }
    st.maxTableNameLength = std::max(st.maxTableNameLength, static_cast<int>(t.Name.size()));
    st.tableInfos.push_back(std::move(t));
  }

  displayInfoTable(log, st);
  if (!continueCollection(log, f.GetBool("y"))) {
    log->Infof("Cancelling due to user request...\n");
    return qv::Status::OK();
  }

  log->Infof("\nExecuting count(*) to get actual tuple counts:\n");
  for (TableInfo& t : st.tableInfos) {
    log->Infof(" -> %s ...", PadRight(t.Name, " ", st.maxTableNameLength));
    if (t.Skip) {
      log->Infof(" skip\n");
      continue;
    }
    std::string q = CountQuery(t.Name);
    log->Debugf("%s\n", q);
    log->Debugf("Executing query.\n");
    auto cr = db->Query(q);
    // One failed count ends the whole run: the remaining tables are not counted and no script is
    // written.
    if (!cr.ok()) {
      log->Infof(" fail\n");
      return cr.status();
    }
    log->Debugf("Iterating results.\n");
    QV_ASSIGN_OR_RETURN(auto counted, dbutil::GetResultsArray(*cr));
    for (const dbutil::Row& r : counted) {
      if (r.size() != 4) return qv::NewError("unexpected columns in the count query");
      // The column order is that of CountQuery.
      QV_ASSIGN_OR_RETURN(t.Oid, utils::Atoi(r[0]));
      t.Name = r[1];
      QV_ASSIGN_OR_RETURN(t.Count, ParseCount(r[2]));
      QV_ASSIGN_OR_RETURN(t.Tuples, ParseCount(r[3]));
    }
    log->Infof(" done\n");
  }

  displaySummaryTable(log, st);

  if (!st.analyzeNeeded.empty()) {
    log->Infof("\nGenerating ANALYZE commands.\n\n");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    // A second run in the same second writes qvstatscheck_<stamp>_2.sql: an
    // earlier script is never replaced.
    QV_ASSIGN_OR_RETURN(std::string out,
                        utils::ClaimNewFile(qv::Sprintf("qvstatscheck_%s", std::string(stamp)), ".sql", nullptr, 0644));
    log->Debugf("Output file %s\n", out);
    std::string text;
    for (const std::string& n : st.analyzeNeeded) text += "ANALYZE " + n + ";\n";
    log->Debugf("Writing to file\n");
    // There is no O_CREAT, so the claimed file must still exist, and O_NOFOLLOW makes the open
    // fail if the name has become a symbolic link.
    int fd = ::open(out.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, because unlink may change errno.
      int err = errno;
      ::unlink(out.c_str());
      return qv::Errorf("open %s: %s", out, std::string(std::strerror(err)));
    }
    ssize_t w = ::write(fd, text.data(), text.size());
    int werr = errno;
    // close stands first in the condition so that the descriptor is closed even when the write
    // fell short.
    if (::close(fd) != 0 || w != static_cast<ssize_t>(text.size())) {
      ::unlink(out.c_str());
      // The saved errno means something only if write returned -1; a short write or a failed close
      // is reported as EIO.
      return qv::Errorf("write %s: %s", out, std::string(std::strerror(w < 0 ? werr : EIO)));
    }
    log->Infof("Output file:\n    %s\n\n", out);
    log->Infof("Execute using:\n    psql -p %s -d %s -f %s\n", port, database, out);
  }
  log->Infof("\nExecution finished successfully!\n");
  return qv::Status::OK();
}

}  // namespace qvstatscheck
