// What the support tools need to talk to the database cluster: connection
// options from the environment, connections to the coordinator or to one
// instance in utility mode, the segment configuration query, a CSV dump of a
// query, the single-node check, and starting and stopping the cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/framework/dbutil/db.h"
#include "qvsupport/framework/dbutil/row_iter.h"
#include "qvsupport/utils/csv.h"

namespace dbutil {

// The startup option that makes a connection run in the database's utility
// role (a client may then reach one instance directly).
inline constexpr const char* kUtilityOptions = "-c qv_role=utility";

// The TLS mode of every connection: $SSLMODE, else libpq's own $PGSSLMODE,
// else "disable".
std::string SslMode();

// user = $PGUSER else $USER; host = $PGHOST else "localhost"; port = $PGPORT
// else "5432"; dbname = $PGDATABASE else $USER; sslmode = SslMode(). A
// variable set to the empty text counts as unset.
Options GetDefaultPGOptions();

// The options as the DEBUG line shows them ("map[k:v ...]", password hidden).
std::string FormatOptions(const Options& opts);

// The default options with dbname replaced when `dbname` is not empty.
qv::Result<std::shared_ptr<DB>> QVDBConnect(const std::string& dbname, bool utility);

// A handle for `opts`, in utility mode when `utility`. Removes $PGKRBSRVNAME
// first (DisableKerberos).
qv::Result<std::shared_ptr<DB>> QVDBConnectWithOptions(const Options& opts, bool utility);

// A utility-mode handle to one instance.
qv::Result<std::shared_ptr<DB>> ConnectToSegmentDB(const std::string& dbname, const std::string& host,
                                                   const std::string& port);

// Opens the package-wide handle (SslMode() and `dbname`; host, port and user
// from libpq's own environment). A failure ends the program.
void ConnectToDB(const std::string& dbname);
std::shared_ptr<DB> DBConn();

// Removes $PGKRBSRVNAME (with a warning) when it is set.
qv::Status DisableKerberos();

// The segment configuration query; rows of dbid, content, role,
// preferred_role, mode, status, port, hostname, address, datadir.
extern const char* const kSegmentConfigQuery;
qv::Result<std::vector<Row>> GetSegmentConfigs(const std::shared_ptr<DB>& db);

// Runs `query` on a new handle to "template1"; the handle lives as long as
// the result.
qv::Result<Rows> RunSimpleQuery(const std::string& query, bool utility);

// True exactly when "select version();" fails with a text containing "only
// utility mode connections are allowed".
bool CheckClusterIsInSingleNodeMode();

// Runs `query` and writes the column names, then each row, as CSV records
// (NULL as the empty field), flushing after each record.
qv::Status DumpQueryResultsToCSV(const std::shared_ptr<DB>& db, const std::string& query, utils::CSVWriter& w);

// "qvstart -a" and "qvstop -af", found through $PATH, waited for.
qv::Status StartQVDB();
qv::Status StopQVDB();

// Asked before a tool's question to stop the cluster: OK when both "qvstop"
// and "qvstart" are found through $PATH. Otherwise the error names the
// program that is missing; nothing may then be stopped, as the cluster could
// not be stopped or not be started again.
qv::Status CheckAdminPrograms();

// The command that starts the cluster, as an operator types it.
inline constexpr const char* kStartCommand = "qvstart -a";

// Where an operator reads what went wrong with a stop or start: the
// cluster's log directory ($HOME/qvAdminLogs) when it exists, else this
// run's own log file. Never names a directory that is not there.
std::string LogHint();

// For a run that stopped the cluster and then failed with `failure`: starts
// the cluster again and returns `failure` with what became of the cluster,
// either "(the cluster was started again)" or that the cluster is down, why
// the start failed and the command that starts it. Never returns OK.
qv::Status StartAgainAfter(const qv::Status& failure);

}  // namespace dbutil
