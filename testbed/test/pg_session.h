// A small libpq session for the testbed's own tests.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvtestbed/testbed.h"

namespace qvtestbed::testing {

// The cluster described in `dir`; a failure to read it fails the test
// and gives an empty description.
inline ClusterInfo LoadClusterOrFail(const char* dir) {
  auto info = LoadCluster(dir);
  EXPECT_TRUE(info.ok()) << info.status().message();
  return info.ok() ? *info : ClusterInfo{};
}

// Rows of a result, NULL as std::nullopt.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// One connection; Exec runs a statement and returns its rows or the server's
// error text (with `ok` false).
class PgSession {
 public:
  explicit PgSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool connected() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  PGconn* get() const { return conn_; }

  struct Outcome {
    bool ok = false;
    std::string error;
    Rows rows;
  };

  Outcome Exec(const std::string& sql) const {
    Outcome out;
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    out.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!out.ok) out.error = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
    for (int r = 0; out.ok && r < PQntuples(res); r++) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < PQnfields(res); c++) {
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(PQgetvalue(res, r, c));
        }
      }
      out.rows.push_back(std::move(row));
    }
    PQclear(res);
    return out;
  }

  // The single value of a one-row, one-column query ("" on failure).
  std::string Value(const std::string& sql) const {
    Outcome o = Exec(sql);
    if (!o.ok || o.rows.empty() || o.rows[0].empty() || !o.rows[0][0]) return "";
    return *o.rows[0][0];
  }

 private:
  PGconn* conn_;
};

// The fixture's cluster (an empty description, with a test failure, when
// it cannot be read).
inline ClusterInfo FixtureCluster() {
  auto info = Cluster();
  EXPECT_TRUE(info.ok()) << info.status().message();
  return info.ok() ? *info : ClusterInfo{};
}

// A session through the proxy on a new database of the fixture's cluster.
inline std::unique_ptr<PgSession> FreshDatabaseSession(const std::string& prefix) {
  ClusterInfo info = FixtureCluster();
  auto db = FreshDatabase(prefix);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return std::make_unique<PgSession>(info.ConnString(db.ok() ? *db : "postgres"));
}

// The instance of segment `content` (-1: the coordinator), or null.
inline const Instance* FindInstance(const ClusterInfo& info, int content, bool mirror = false) {
  for (const auto& i : info.instances) {
    if (i.content == content && i.mirror == mirror) return &i;
  }
  return nullptr;
}

}  // namespace qvtestbed::testing
