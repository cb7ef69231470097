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
#include <mutex>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/status.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/proto/kv.pb.h"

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
  // `start_revision` on (0: from the current revision on), under `ctx`.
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
  bool Open();

  std::shared_ptr<Client> client_;
  qv::ContextWithCancel ctx_;
  std::string key_, range_end_;
  int64_t next_revision_;       // where the next stream starts
  bool ended_ = false;
  bool auth_renewed_ = false;   // a refusal was already answered by a new token
  std::unique_ptr<Stream> stream_;
  std::mutex mu_;               // guards the stream's call context against Close
};

}  // namespace etcd
