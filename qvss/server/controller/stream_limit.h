// A bound on the streaming calls of one kind that are open at once.
//
// Each open stream holds a thread of the RPC server for as long as it lasts,
// so callers could otherwise pile up threads without end: a call takes a
// slot for its life, and a call over the bound is refused at once with
// RESOURCE_EXHAUSTED ("too many <kind> are open (<n>); end one or raise
// maxjobstreams") and logged, instead of being served.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qv/result.h"
#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/server/api/rpc_status.h"

namespace controller {

class StreamLimit {
 public:
  // `kind` names the streams in the refusal ("job streams").
  explicit StreamLimit(std::string kind) : kind_(std::move(kind)) {}

  // Held by one open stream; gives its slot back when destroyed.
  class Slot {
   public:
    explicit Slot(std::atomic<int64_t>& n) : n_(n) {}
    ~Slot() { n_.fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::atomic<int64_t>& n_;
  };

  // A slot for a `call` stream when fewer than `most` are open, else the
  // refusal.
  qv::Result<std::unique_ptr<Slot>> Open(int64_t most, const char* call) {
    if (open_.fetch_add(1) >= most) {
      open_.fetch_sub(1);
      qvss::Glogger().Warnf("refused a %s call: %d %s are open, the most allowed (maxjobstreams)", call, most, kind_);
      return api::CodedError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             qv::Sprintf("too many %s are open (%d); end one or raise maxjobstreams", kind_, most));
    }
    return std::make_unique<Slot>(open_);
  }

 private:
  const std::string kind_;
  std::atomic<int64_t> open_{0};
};

}  // namespace controller
