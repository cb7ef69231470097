// The private tallyhold cluster of two segments (ctest fixture
// tallyhold_cluster, directory in TALLYHOLD_CLUSTER_DIR) as a gtest fixture:
// sessions on the coordinator and on single instances, and databases made
// with qvhost.forward_ddl so that every instance has them with the same ids.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pg_session.h"
#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::ClusterInfo;
using qvtestbed::testing::PgSession;
using qvtestbed::testing::Rows;

// A failing statement's SQLSTATE, message, detail and hint (all "" when it succeeds).
struct Failure {
  std::string state, message, detail, hint;
};

inline Failure Fail(const PgSession& s, const std::string& sql) {
  PGresult* res = PQexec(s.get(), sql.c_str());
  auto field = [&](int code) {
    const char* v = PQresultErrorField(res, code);
    return std::string(v ? v : "");
  };
  Failure f{field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_PRIMARY), field(PG_DIAG_MESSAGE_DETAIL),
            field(PG_DIAG_MESSAGE_HINT)};
  PQclear(res);
  return f;
}

class TallyholdCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto info = qvtestbed::LoadCluster(TALLYHOLD_CLUSTER_DIR);
    ASSERT_TRUE(info.ok()) << info.status().message();
    info_ = new ClusterInfo(*info);
  }
  static void TearDownTestSuite() {
    delete info_;
    info_ = nullptr;
  }

  std::unique_ptr<PgSession> Coordinator(const std::string& db) {
    auto s = std::make_unique<PgSession>(info_->ConnString(db));
    EXPECT_TRUE(s->connected()) << s->error();
    return s;
  }

  // A utility-mode session on segment `content` (-1: the coordinator itself).
  std::unique_ptr<PgSession> Instance(int content, const std::string& db) {
    const auto* inst = qvtestbed::testing::FindInstance(*info_, content);
    EXPECT_NE(inst, nullptr);
    auto s = std::make_unique<PgSession>(info_->InstanceConnString(*inst, db));
    EXPECT_TRUE(s->connected()) << s->error();
    return s;
  }

  // A new database on every instance with the extension created everywhere;
  // the launcher then monitors it everywhere and starts its worker.
  std::string MonitoredDatabase(const std::string& name) {
    auto admin = Coordinator("postgres");
    // The launcher answers once it runs with its objects made. A launcher
    // that started before the segments could take them is restarted by the
    // server a minute later.
    const std::string launcher =
        "SELECT count(*) FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher' "
        "AND application_name = 'qv_reserved_qvtallyhold' "
        "AND to_regclass('tallyhold_namespace.database_list') IS NOT NULL";
    auto home = Instance(-1, "tallyhold");
    for (int i = 0; i < 1200 && home->Value(launcher) != "1"; i++) usleep(100000);
    admin->Exec("SET qvhost.forward_ddl = on");
    Must(*admin, "DROP DATABASE IF EXISTS " + name);
    Must(*admin, "CREATE DATABASE " + name);
    auto s = Coordinator(name);
    Must(*s, "SET qvhost.forward_ddl = on");
    Must(*s, "CREATE EXTENSION tallyhold");
    // The testbed's catalog stand-ins carry user object ids, so a new
    // database never counts as empty: its sizes are filled once here.
    Must(*s, "SELECT tallyhold.init_table_size_table()");
    return name;
  }

  // A database for the cases that drive the segments' functions by hand:
  // its worker is paused at once, so that no round consumes what the case
  // looks at. Without `monitored` the segments forget the database again.
  std::string Database(const std::string& name, bool monitored) {
    MonitoredDatabase(name);
    auto s = Coordinator(name);
    Must(*s, "SELECT tallyhold.tallyhold_pause()");
    if (!monitored) {
      Must(*s, "SELECT tallyhold.tallyhold_fetch_table_stat(3, ARRAY[(SELECT oid FROM pg_database "
               "WHERE datname = current_database())]::oid[]) FROM qv_dist_random('qv_id')");
    }
    return name;
  }

  // Drops the extension: the launcher stops the worker and forgets the database.
  void Unmonitor(const std::string& db) {
    auto s = Coordinator(db);
    Must(*s, "SET qvhost.forward_ddl = on");
    Must(*s, "DROP EXTENSION tallyhold");
  }

  static Rows Must(const PgSession& s, const std::string& sql) {
    auto o = s.Exec(sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.error;
    return o.rows;
  }

  // The rows a segment-side statement gives on all segments, as sorted texts.
  static std::vector<std::string> OnSegments(const PgSession& s, const std::string& expr) {
    std::vector<std::string> out;
    for (const auto& row : Must(s, "SELECT (" + expr + ")::text FROM qv_dist_random('qv_id')")) {
      out.push_back(row[0].value_or("NULL"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> Mode0(const PgSession& s) {
    return OnSegments(s, "tallyhold.tallyhold_fetch_table_stat(0, '{}'::oid[])");
  }

  // Mode 0 of both segments, each giving table `oid` once as (oid,0,-1).
  static std::vector<std::string> Reported(const std::string& oid) {
    std::string row = "(" + oid + ",0,-1)";
    return {row, row};
  }

  static size_t Count(const std::vector<std::string>& rows, const std::string& oid) {
    return std::count(rows.begin(), rows.end(), "(" + oid + ",0,-1)");
  }

  // The SQLSTATE of a failing statement ("" when it succeeds).
  static std::string SqlState(const PgSession& s, const std::string& sql) {
    PGresult* res = PQexec(s.get(), sql.c_str());
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string out = state ? state : "";
    PQclear(res);
    return out;
  }

  static ClusterInfo* info_;
};

inline ClusterInfo* TallyholdCluster::info_ = nullptr;

}  // namespace
