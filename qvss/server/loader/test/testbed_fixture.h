// The set-up that the load-job tests against the testbed share: the
// cluster, one qvfdist server in the test process for the whole suite, and
// per test a fresh database with a connection, the formatter extensions, a
// scratch directory and a service configuration naming the qvfdist server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvss/common/config.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace qvss::loadertest {

class TestbedFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = new qvtestbed::ClusterInfo(*c);
    unsetenv("PGSSLMODE");
    server_ = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
    qv::Status st = server_->Start(std::nullopt);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->Stop();
    server_.reset();
  }

  // A fresh database named after `prefix`, and a scratch directory below /tmp.
  void OpenFresh(const std::string& prefix) {
    auto db = qvtestbed::FreshDatabase(prefix);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    db::DataSourceName d = db::NewDataSourceName(db_, info_->user, info_->password, info_->host, info_->port, "t");
    auto c = db::OpenDBConn(qv::Context::Background(), d);
    ASSERT_TRUE(c.ok()) << c.status().message();
    conn_ = *c;
    qv::Status st = FormatterExtensions(*conn_, &qvssInstalled_);
    ASSERT_TRUE(st.ok()) << st.message();
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir_ = mkdtemp(buf.data());
    chmod(dir_.c_str(), 0755);
    auto cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = server_->Port();
    config_ = cfg;
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Sql(const std::string& sql) {
    auto r = conn_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }
  std::string Value(const std::string& sql) {
    std::vector<std::optional<std::string>> v;
    qv::Status st = db::SelectInto(*conn_, &v, sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return v.empty() ? "<none>" : v[0].value_or("<null>");
  }

  static inline qvtestbed::ClusterInfo* info_ = nullptr;
  static inline std::shared_ptr<qvfdist::ServerImpl> server_;
  std::shared_ptr<const ::common::Config> config_;
  std::string db_, dir_;
  bool qvssInstalled_ = false;
  std::shared_ptr<db::QVDBConnection> conn_;
};

}  // namespace qvss::loadertest
