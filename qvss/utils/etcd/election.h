// The election service: candidates campaign under their session's lease
// for a name; the candidate whose key has the lowest creation revision
// leads. Etcd writes each candidate's key as the name, "/" and the lease id
// in lower-case hexadecimal, so names are given without a trailing "/".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/proto/election.pb.h"
#include "qvss/utils/etcd/proto/kv.pb.h"

namespace etcd {

// Campaigns for `name` with the key of `lease` holding `value`; blocks until
// this candidate leads (or `ctx` ends: its error). A token that expires
// while the campaign waits is renewed and the campaign sent again.
qv::Result<v3electionpb::LeaderKey> Campaign(Client& client, const qv::Context& ctx, const std::string& name,
                                             int64_t lease, const std::string& value);

// The leader's key and value; etcd's "election: no leader" when none.
qv::Result<mvccpb::KeyValue> Leader(Client& client, const qv::Context& ctx, const std::string& name);

// Follows the leader of `name`: each change of leadership once. The stream
// is opened again after errors until the context ends.
class Observer {
 public:
  Observer(std::shared_ptr<Client> client, const qv::Context& ctx, std::string name);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Blocks until the leader changes (the first call: the current leader,
  // once there is one); false once the context ended or Close was called.
  bool Next(mvccpb::KeyValue* leader);
  void Close();

 private:
  struct Stream;
  std::shared_ptr<Client> client_;
  qv::ContextWithCancel ctx_;
  std::string name_;
  std::string last_key_;
  int64_t last_mod_revision_ = 0;
  std::unique_ptr<Stream> stream_;
};

}  // namespace etcd
