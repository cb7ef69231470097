// Watching a key or a range of keys from a revision on.
//
// A Watcher survives broken streams and etcd restarts: it opens the stream
// again (on the next endpoint when the one in use is gone) and asks for the
// events from the last delivered revision + 1, so that nothing is lost and
// nothing is delivered twice. The caller sees an error only when etcd ends
// the watch itself: the revision was compacted, the server cancelled the
// watch, or the watch was refused for want of a permission.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/status.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/proto/kv.pb.h"
#include "qvss/utils/etcd/proto/rpc.pb.h"

namespace etcd {

// "etcdserver: mvcc: required revision has been compacted"
extern const qv::Status ErrCompacted;

struct WatchResponse {
  int64_t Revision = 0;  // the store's revision when the response was sent
  std::vector<mvccpb::Event> Events;
  int64_t CompactRevision = 0;  // set with ErrCompacted
  qv::Status Err;               // the watch ended with this error
};

class Watcher {
 public:
  // Watches [key, range_end) (only `key` when range_end is empty) from
  // `start_revision` on, under `ctx`. With 0 it watches from the revision at
  // which etcd created the watch, and returns once it has (or has failed to).
  Watcher(std::shared_ptr<Client> client, const qv::Context& ctx, std::string key, std::string range_end,
          int64_t start_revision);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Blocks until the next response with events, or with the error that ends
  // the watch. False once the watch has ended: its context ended, Close was
  // called, or the error response was returned. Not to be called from two
  // tasks at once.
  bool Next(WatchResponse* out);

  // Ends the watch; a blocked Next returns false. Any task may call it.
  void Close();

 private:
  struct Stream;
  void Open();
  bool Read(etcdserverpb::WatchResponse* r);

  std::shared_ptr<Client> client_;
  qv::ContextWithCancel ctx_;
  std::string key_, range_end_;
  int64_t next_revision_;       // where the next stream starts
  bool ended_ = false;
  bool auth_renewed_ = false;   // a refusal was already answered by a new token
  std::unique_ptr<Stream> stream_;
  std::optional<etcdserverpb::WatchResponse> pending_;  // read ahead by the constructor
  bool read_failed_ = false;                            // the constructor's read failed
};

}  // namespace etcd
