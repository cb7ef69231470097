/*
 * Builds connection option sets from the environment, opens handles with them, and runs the
 * cluster's queries and its start and stop programs. The default and single-instance paths meet in
 * QVDBConnectWithOptions, which adds utility mode and the time-out; ConnectToDB bypasses it and
 * fills the shared handle that DBConn returns. Opening a handle does not reach the server, so a
 * wrong host or port shows up only at the first query.
 */
#include "qvsupport/framework/dbutil/dbutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv/sprintf.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"

namespace dbutil {

// Rows come back as plain lists without column names, so code that reads them depends on this
// column order.
const char* const kSegmentConfigQuery =
    "select dbid, content, role, preferred_role, mode, status, port, hostname, address, datadir as fselocation  "
    "from pg_catalog.qv_segment_configuration  order by content asc, role desc;";

namespace {

std::string EnvOr(const char* name, const std::string& def) {
  std::string v = utils::Getenv(name);
  return v.empty() ? def : v;
}

std::mutex db_conn_mu;  // guards db_conn, the package-wide handle
std::shared_ptr<DB> db_conn;

}  // namespace

std::string SslMode() {
  // An empty SSLMODE falls through: with SSLMODE="" and PGSSLMODE=require the result is "require".
  std::string v = utils::Getenv("SSLMODE");
  return v.empty() ? EnvOr("PGSSLMODE", "disable") : v;
}

Options GetDefaultPGOptions() {
  std::string user = utils::Getenv("USER");
  return Options{
      {"user", EnvOr("PGUSER", user)},
      {"host", EnvOr("PGHOST", "localhost")},
      {"port", EnvOr("PGPORT", "5432")},
      {"dbname", EnvOr("PGDATABASE", user)},
      {"sslmode", SslMode()},
  };
}

std::string FormatOptions(const Options& opts) {
  std::string out = "map[";
  bool first = true;
  // The map iterates in key order, so dbname=a, password=x, port=5432 prints as "map[dbname:a
  // password:******** port:5432]".
  for (const auto& [k, v] : opts) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + (k == "password" ? std::string("********") : v);
  }
  return out + "]";
}

qv::Status DisableKerberos() {
  const char* v = std::getenv("PGKRBSRVNAME");
  // Only null means absent; a variable set to the empty text is still removed.
  if (v == nullptr) return qv::Status::OK();
  mlogger::Mlog()->Warnln("PGKRBSRVNAME environment variable is set to %s. Kerberos is not supported. Disabling.",
                          std::string(v));
  if (::unsetenv("PGKRBSRVNAME") != 0) return qv::NewError(std::strerror(errno));
  return qv::Status::OK();
}

qv::Result<std::shared_ptr<DB>> QVDBConnectWithOptions(const Options& opts, bool utility) {
  mlogger::Mlog()->Debugln("Connecting to qvdb with the following options: %v", FormatOptions(opts));
  // libpq reads this variable when it connects, which happens later, in the first query. The
  // removal affects the whole process, not just this handle.
  QV_RETURN_IF_ERROR(DisableKerberos());
  Options o = opts;
  // Replaces any "options" entry the caller supplied instead of adding to it.
  if (utility) o["options"] = kUtilityOptions;
  // A host that drops its packets fails the connect within the tools' own
  // time-out, not the kernel's.
  if (!o.count("connect_timeout")) o["connect_timeout"] = std::to_string(utils::ConnectTimeoutSeconds());
  return DB::Open(std::move(o));
}

qv::Result<std::shared_ptr<DB>> QVDBConnect(const std::string& dbname, bool utility) {
  Options o = GetDefaultPGOptions();
  if (!dbname.empty()) o["dbname"] = dbname;
  return QVDBConnectWithOptions(o, utility);
}

qv::Result<std::shared_ptr<DB>> ConnectToSegmentDB(const std::string& dbname, const std::string& host,
                                                   const std::string& port) {
  // Only the user and the TLS mode come from the environment; PGHOST, PGPORT and PGDATABASE have
  // no say here.
  Options o{
      {"user", GetDefaultPGOptions()["user"]},
      {"host", host},
      {"port", port},
      {"dbname", dbname},
      {"sslmode", SslMode()},
  };
  return QVDBConnectWithOptions(o, true);
}

void ConnectToDB(const std::string& dbname) {
  // Opening does not connect, so a failure here is a broken option set; the
  // connection itself is tried by the first query.
  auto db = DB::Open(Options{{"sslmode", SslMode()}, {"dbname", dbname}});
  if (!db) mlogger::Mlog()->Fatalln("Error connecting to postgres: %v", std::string("out of memory"));
  std::lock_guard lk(db_conn_mu);
  // Callers that already took the previous handle from DBConn keep it alive; its connection closes
  // when the last of them lets go.
  db_conn = db;
}

std::shared_ptr<DB> DBConn() {
  std::lock_guard lk(db_conn_mu);
  return db_conn;
}

qv::Result<std::vector<Row>> GetSegmentConfigs(const std::shared_ptr<DB>& db) {
  if (!db) return qv::NewError("GetSegmentConfigs(): no database handle");
  QV_ASSIGN_OR_RETURN(Rows rows, db->Query(kSegmentConfigQuery));
  auto out = GetResultsArray(rows);
  // Closed only after the copy, because the iterator inside GetResultsArray reads from this
  // result. The returned rows own their text.
  rows.Close();
  return out;
}

qv::Result<Rows> RunSimpleQuery(const std::string& query, bool utility) {
  QV_ASSIGN_OR_RETURN(auto db, QVDBConnect("template1", utility));
  mlogger::Mlog()->Debugln("Executing query: %s", query);
  return db->Query(query);
}

bool CheckClusterIsInSingleNodeMode() {
  auto r = RunSimpleQuery("select version();", false);
  // False does not prove a normal cluster: a refused connection, for example, also ends in false,
  // as its message lacks the text searched for below.
  if (r.ok()) return false;
  return r.status().message().find("only utility mode connections are allowed") != std::string::npos;
}

qv::Status DumpQueryResultsToCSV(const std::shared_ptr<DB>& db, const std::string& query, utils::CSVWriter& w) {
  QV_ASSIGN_OR_RETURN(Rows rows, db->Query(query));
  QV_ASSIGN_OR_RETURN(RowIter it, NewRowIter(rows));
  // Written before the first row is fetched, so a query that returns no rows still yields a header
  // record.
  w.Write(it.Columns());
  w.Flush();
  while (it.Next()) {
    QV_ASSIGN_OR_RETURN(Row r, it.GetNextRow());
    w.Write(r);
    w.Flush();
  }
  w.Flush();
  return qv::Status::OK();
}

namespace {
qv::Status RunAdminProgram(const std::string& name, const std::string& arg) {
  QV_ASSIGN_OR_RETURN(std::string path, utils::LookPath(name));
  // The program talks to the user directly; its output is not kept.
  std::fflush(nullptr);
  utils::CommandOptions o;
  // The child writes to the same output as this process, hence the flush above: text still
  // buffered here would otherwise appear after the child's.
  o.inherit_output = true;
  return utils::RunCommand({path, arg}, o).status;
}
}  // namespace

qv::Status StartQVDB() { return RunAdminProgram("qvstart", "-a"); }
qv::Status StopQVDB() { return RunAdminProgram("qvstop", "-af"); }

qv::Status CheckAdminPrograms() {
  for (const char* name : {"qvstop", "qvstart"}) {
    // This only looks the programs up and runs neither. The first one missing ends the check, so
    // when both are absent the error is about qvstop.
    if (auto p = utils::LookPath(name); !p.ok()) {
      return qv::ErrWrap(p.status(), "the cluster is not stopped");
    }
  }
  return qv::Status::OK();
}

std::string LogHint() {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    std::string dir = std::string(home) + "/qvAdminLogs";
    struct stat st {};
    // A plain file of that name does not count. The result is a phrase meant to follow "please
    // review", such as "the log files in /home/op/qvAdminLogs".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "the log files in " + dir;
  }
  return "the log file " + context::LOGFILE;
}

qv::Status StartAgainAfter(const qv::Status& failure) {
  mlogger::Mlog()->Infoln("Starting QVDB again after the failure");
  qv::Status st = StartQVDB();
  // Both outcomes wrap the original failure and keep its message in front: "copy failed" becomes
  // "copy failed (the cluster was started again)". A failed start is added to that text and never
  // replaces it.
  if (st.ok()) return qv::WrapWithMessage(failure, failure.message() + " (the cluster was started again)");
  mlogger::Mlog()->Errorf("Error starting QVDB, please review %s\n%v\n", LogHint(), st);
  return qv::WrapWithMessage(
      failure, qv::Sprintf("%s (the cluster is down: starting it again failed: %s; start it with \"%s\")",
                           failure.message(), st.message(), std::string(kStartCommand)));
}

}  // namespace dbutil
