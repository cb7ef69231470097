// A job in miniature for the engine's tests and benchmark: a configuration
// container built in code, a read session fed by a ChannelFlow, and one call
// that runs a batch the way a job does (ResetExecs, Begin, Execute,
// GetRejected, Commit or Rollback).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/format/container.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvss/utils/qvfdist/session.h"

namespace qvss::enginetest {

// The parts of a job configuration that the engine reads.
class TestConfig : public shared::ConfigCommonContainer {
 public:
  std::vector<shared::ConfigQorvaneOutput> outputs;
  std::vector<std::string> keys;  // per output; "key<i>" when missing
  shared::ConfigForeignInput input;
  shared::ConfigMetadata metadata;

  shared::ConfigAlert* GetAlert() override { return nullptr; }
  std::string GetConfigKeyByID(int i) override {
    if (i < 0 || i >= static_cast<int>(outputs.size())) return "";
    return i < static_cast<int>(keys.size()) ? keys[i] : "key" + std::to_string(i);
  }
  shared::ConfigForeignInput GetForeignInput() override { return input; }
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override { return {}; }
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override { return outputs.empty() ? nullptr : &outputs[0]; }
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override {
    std::vector<shared::ConfigQorvaneOutput*> out;
    for (auto& o : outputs) out.push_back(&o);
    return out;
  }
  shared::ConfigMetadata* GetMetadata() override { return &metadata; }
  shared::ConfigSchedule* GetSchedule() override { return nullptr; }
};

// Counts the items the segments take out of the flow.
class CountingFlow : public flow::GetFlow {
 public:
  explicit CountingFlow(std::shared_ptr<flow::ChannelFlow> inner) : inner_(std::move(inner)) {}
  flow::FlowDataPtr Get(const qv::Context& ctx) override {
    flow::FlowDataPtr item = inner_->Get(ctx);
    if (item) taken_ += item->RowCount();
    return item;
  }
  bool IsDrained() override { return inner_->IsDrained(); }
  int64_t taken() const { return taken_.load(); }

 private:
  std::shared_ptr<flow::ChannelFlow> inner_;
  std::atomic<int64_t> taken_{0};
};

struct BatchOutcome {
  qv::Status status;  // of Execute
  engine::ExecuteResult rows;
  int64_t rejected = -1;
  std::string start, end;
};

// One engine with its read session on `server`.
class EngineRun {
 public:
  EngineRun(std::shared_ptr<db::QVDBConnection> conn, std::shared_ptr<ext::ExternalTableEngineConfig> cfg,
            std::shared_ptr<qvfdist::Server> server)
      : conn_(conn), server_(std::move(server)), engine_(std::make_shared<ext::ExternalTableEngine>(conn, cfg)) {
    cfg->QvfdistServer = server_;
    // The LOCATION and the session carry one token, as a job's do.
    if (cfg->ExtTableConfig.Token.empty()) cfg->ExtTableConfig.Token = qvfdist::NewToken();
    token_ = cfg->ExtTableConfig.Token;
  }
  ~EngineRun() {
    if (session_) server_->SessionDetach(*session_);
  }

  // Init, then the session under "/" + prefix + "/" + the engine's id.
  qv::Status Init(shared::ConfigCommonContainer& config, std::shared_ptr<const format::Container> format,
                  const std::string& prefix) {
    format_ = std::move(format);
    QV_RETURN_IF_ERROR(engine_->Init(config, *format_));
    QV_ASSIGN_OR_RETURN(std::string id, engine_->GetEngineUniqueID());
    session_ = std::make_shared<qvfdist::ReadSession>(ext::SessionKey(prefix, id), token_);
    session_->SetInput(std::static_pointer_cast<flow::GetFlow>(counting_));
    return server_->SessionAttach(session_);
  }

  // One batch: each record becomes one flow item. `records_per_item` > 1
  // packs that many records into one item.
  BatchOutcome Batch(const std::vector<std::string>& records, size_t records_per_item = 1) {
    BatchOutcome o;
    o.status = engine_->ResetExecs({});
    if (!o.status.ok()) return o;
    o.status = engine_->Begin();
    if (!o.status.ok()) return o;
    channel_->Open();
    auto cc = qv::WithCancel(qv::Context::Background());
    std::jthread producer([&] {
      format::FPool pool;
      for (size_t i = 0; i < records.size();) {
        auto item = std::make_unique<flow::DefaultFlowData>();
        for (size_t n = 0; n < records_per_item && i < records.size(); ++n, ++i) {
          auto d = format_->FormatData(&pool, {}, format::AsBytes(records[i]), {}, "");
          if (d.ok()) item->Data.push_back(std::move(*d));
        }
        flow::FlowDataPtr p = std::move(item);
        if (channel_->Put(cc.ctx, p) <= 0) break;
      }
      channel_->Close();
    });
    o.start = *conn_->GetDBTime();
    o.status = engine_->Execute(&o.rows);
    // The window's texts hold whole milliseconds: a row logged within the
    // millisecond the end falls in would lie after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    o.end = *conn_->GetDBTime();
    cc.Cancel();
    producer.join();
    if (o.status.ok() || engine::IsLogicalErrorRedirected(o.status)) {
      auto r = engine_->GetRejected(o.start, o.end);
      if (r.ok()) o.rejected = *r;
      qv::Status c = engine_->Commit();
      if (!c.ok()) o.status = c;
    } else {
      (void)engine_->Rollback();
    }
    return o;
  }

  ext::ExternalTableEngine& engine() { return *engine_; }
  // The session token, the user name of the table's LOCATION.
  const std::string& token() const { return token_; }
  int64_t taken() const { return counting_->taken(); }

 private:
  std::shared_ptr<db::QVDBConnection> conn_;
  std::shared_ptr<qvfdist::Server> server_;
  std::shared_ptr<ext::ExternalTableEngine> engine_;
  std::shared_ptr<const format::Container> format_;
  std::shared_ptr<flow::ChannelFlow> channel_ = std::make_shared<flow::ChannelFlow>();
  std::shared_ptr<CountingFlow> counting_ = std::make_shared<CountingFlow>(channel_);
  std::shared_ptr<qvfdist::ReadSession> session_;
  std::string token_;
};

// A CSV container over `columns` ("name type" pairs) with the given options.
inline std::shared_ptr<const format::Container> CsvContainer(std::vector<shared::Column> columns,
                                                             format::CSVFormatOpts opts = {}) {
  if (opts.Delimiter.empty()) opts.Delimiter = ",";
  auto f = std::make_shared<format::CSVAndTextFormat>(opts);
  return *format::NewSingleFormatContainer(f, format::kLocationValue, std::move(columns));
}

}  // namespace qvss::enginetest
