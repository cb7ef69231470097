/*
 * Cuts a flow into batches, each run by its own thread from the wait for the first item until
 * run() closes the channels. Start joins the former thread and puts a fresh channel into ch_, from
 * which Get receives on the reader's side. Since sends wait for a receiver, ready, first and then
 * each item must be taken in that order.
 */
#include "qvss/server/loader/kafkaload/batch.h"

namespace qvss::kafkaload {

Batch::Batch(flow::GetFlow* batchFlow, std::function<void(const KafkaDataInfo&)> processHistory, BatchOptions options)
    : batchFlow_(batchFlow),
      processHistory_(std::move(processHistory)),
      opt_(options),
      ch_(std::make_shared<flow::Chan<flow::FlowDataPtr>>()),
      life_(qv::WithCancel(qv::Context::Background())) {
  ch_->Close();  // no batch before the first Start
}

Batch::~Batch() {
  life_.Cancel();
  Wait();
}

void Batch::Wait() {
  if (task_.joinable()) task_.join();
}

Batch::Channels Batch::Start() {
  // Joined before the resets, so the old task cannot change the counters afterwards; assigning to
  // a joinable std::thread would also terminate the process.
  Wait();
  rowNum_ = 0;
  empty_ = true;
  auto ch = std::make_shared<flow::Chan<flow::FlowDataPtr>>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch_ = ch;
  }
  Channels out{std::make_shared<flow::Chan<Empty>>(), std::make_shared<flow::Chan<KafkaDataInfo>>()};
  task_ = std::thread([this, ch, out] { run(ch, out); });
  return out;
}

flow::FlowDataPtr Batch::Get(const qv::Context& ctx) {
  std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = ch_;
  }
  std::optional<flow::FlowDataPtr> v;
  if (ch->Recv(ctx, v) != flow::ChanResult::kOk) return nullptr;
  return std::move(*v);
}

void Batch::run(std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch, Channels out) {
  const qv::Context& life = life_.ctx;
  auto idle = opt_.idle.count() > 0 ? qv::WithTimeout(life, opt_.idle) : qv::WithCancel(life);
  std::optional<qv::ContextWithCancel> interval;
  auto finish = [&] {
    idle.Cancel();
    if (interval) interval->Cancel();
    ch->Close();
    out.ready->Close();
    out.first->Close();
  };
  flow::FlowDataPtr item = batchFlow_->Get(idle.ctx);
  if (!item) return finish();
  Empty signal;
  if (out.ready->Send(life, signal) != flow::ChanResult::kOk) return finish();
  if (opt_.interval.count() > 0) interval = qv::WithTimeout(life, opt_.interval);
  // The interval derives from life, so it replaces the idle limit: with idle 10 s and interval 500
  // ms, a first item after 9 s still leaves 500 ms for more.
  const qv::Context& rest = interval ? interval->ctx : idle.ctx;
  auto* kd = dynamic_cast<KafkaFlowData*>(item.get());
  KafkaDataInfo firstInfo = kd ? kd->GetInfo() : KafkaDataInfo{};
  if (out.first->Send(life, firstInfo) != flow::ChanResult::kOk) return finish();
  while (item) {
    kd = dynamic_cast<KafkaFlowData*>(item.get());
    KafkaDataInfo info = kd ? kd->GetInfo() : KafkaDataInfo{};
    int64_t n = item->RowCount();
    // Sent under life, not rest: an item already taken from the flow would be lost if a timeout
    // stopped its hand-over.
    if (ch->Send(life, item) != flow::ChanResult::kOk) break;
    empty_ = false;
    if (processHistory_) processHistory_(info);
    // Counted after the hand-over, so a batch can pass its limit: with batchSize 100, items of 60
    // and 70 rows give 130.
    rowNum_ += n;
    // A non-aligned item is always the last of its batch, also one without
    // records: the next item may be for other targets.
    if ((opt_.batchSize != 0 && rowNum_.load() >= opt_.batchSize) || !info.Aligned) break;
    item = batchFlow_->Get(rest);
  }
  finish();
}

}  // namespace qvss::kafkaload
