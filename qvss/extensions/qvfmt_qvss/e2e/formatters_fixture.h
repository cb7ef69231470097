// The fixture of the formatter tests that run end to end: a qvfdist server
// in the test process serves framed records to the segments of an external
// table of the testbed cluster.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_session.h"
#include "qvss/server/format/container.h"
#include "qvss/server/format/format.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace qvfmt_test {

using qvss::flow::ChannelFlow;
using qvss::flow::DefaultFlowData;
using qvss::flow::FlowDataPtr;
using qvss::format::AsBytes;
using qvss::format::FDataPtr;
using qvss::format::Format;
using qvss::qvfdist::ReadSession;
using qvss::qvfdist::ServerImpl;
using qvtestbed::testing::FreshDatabaseSession;
using qvtestbed::testing::PgSession;

// Each suite starts one server, and each test opens its own session. A test frames its inputs with
// Encode, queues them with Serve and takes the table's options from FormatClause; the scan it then
// runs makes the segments fetch the items from the server. Serve has to come before CREATE
// EXTERNAL TABLE, since it makes the token and path of LOCATION.
class Formatters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free port, which Serve reads back with Port().
    server_ = std::make_shared<ServerImpl>("127.0.0.1:0");
    qv::Status st = server_->Start(std::nullopt);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->Stop();
    server_.reset();
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    session_ = FreshDatabaseSession("fmt");
    (void)info;
    ASSERT_TRUE(session_->connected()) << session_->error();
    Ok("CREATE EXTENSION IF NOT EXISTS qvss");
    Ok("CREATE EXTENSION IF NOT EXISTS vannet");
  }
  void TearDown() override {
    for (auto& r : readers_) {
      // Stop comes before join: if a test failed before its scan, the producer may still wait in
      // Put, and join would not return.
      r->producer.request_stop();
      r->producer.join();
      server_->SessionDetach(r->session->Key());
    }
  }

  const PgSession& s() const { return *session_; }
  // ASSERT returns from this helper only; the test itself goes on after a failed statement.
  void Ok(const std::string& sql) const {
    auto o = s().Exec(sql);
    ASSERT_TRUE(o.ok) << sql << ": " << o.error;
  }

  // Serves `items` (one flow item each) under `path` until the scan's
  // segments have read them all; returns the table's LOCATION.
  std::string Serve(const std::string& path, std::vector<FDataPtr> items) {
    auto r = std::make_unique<Reader>();
    r->channel->Open();
    r->session = std::make_shared<ReadSession>(path);
    r->session->SetInput(std::static_pointer_cast<qvss::flow::GetFlow>(r->channel));
    EXPECT_TRUE(server_->SessionAttach(r->session).ok());
    r->producer = std::jthread([ch = r->channel, items = std::move(items)](std::stop_token stop) mutable {
      auto ctx = qv::WithCancel(qv::Context::Background());
      // Turns the stop request into a cancel of the context that Put is given.
      std::stop_callback cb(stop, [&] { ctx.Cancel(); });
      for (auto& it : items) {
        FlowDataPtr item = std::make_unique<DefaultFlowData>(std::move(it));
        if (ch->Put(ctx.ctx, item) <= 0) return;
      }
      // Marks the end of the stream, so that the scan can finish once the items are read.
      ch->Close();
    });
    // Taken while r still owns the reader; the next line moves it away.
    const std::string token = r->session->Token();
    readers_.push_back(std::move(r));
    return "qvfdist://" + token + "@127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // The records of `format`, one flow item per input.
  static std::vector<FDataPtr> Encode(const Format& format, const std::vector<std::string>& inputs) {
    std::vector<FDataPtr> out;
    for (const auto& in : inputs) {
      auto d = format.FormatData(&pool_, AsBytes(in));
      EXPECT_TRUE(d.ok());
      // An input that fails to encode fails the test, but the others are still returned.
      if (d.ok()) out.push_back(std::move(*d));
    }
    return out;
  }

  // The FORMAT clause the load engine writes for `format`.
  static std::string FormatClause(std::shared_ptr<const Format> format) {
    auto c = qvss::format::NewSingleFormatContainer(std::move(format), 0);
    EXPECT_TRUE(c.ok());
    return "FORMAT '" + (*c)->GetFormat() + "' (" + qvss::format::GetFormatOptions(**c) + ")";
  }

  // producer is declared last and so is destroyed first: its destructor stops and joins the thread
  // while the other members still exist.
  struct Reader {
    std::shared_ptr<ChannelFlow> channel = std::make_shared<ChannelFlow>();
    std::shared_ptr<ReadSession> session;
    std::jthread producer;
  };
  static inline std::shared_ptr<ServerImpl> server_;
  static inline qvss::format::FPool pool_;
  std::unique_ptr<PgSession> session_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

// The leading blank lets it follow the FORMAT clause directly. Without these words one bad row
// fails the whole scan.
inline constexpr const char* kLogErrors = " LOG ERRORS SEGMENT REJECT LIMIT 100 ROWS";

}  // namespace qvfmt_test
