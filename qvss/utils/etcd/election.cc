/*
 * Takes part in etcd elections: it campaigns for a name under a lease, asks who leads, and follows
 * changes of leader over a stream. Campaign and Leader are unary calls through Client; of the two
 * only Campaign loops, sending the same request again after a token renewal. Observer::Next opens
 * its stream on demand, reads until the leader differs from the last one reported, and drops the
 * stream when a read fails so that the next turn opens another. What was last reported is kept in
 * the Observer, not in the stream, so it outlasts a reopening.
 */
#include "qvss/utils/etcd/election.h"

#include <algorithm>
#include <chrono>

#include <grpcpp/support/sync_stream.h>

#include "qvss/utils/etcd/proto/election.grpc.pb.h"
#include "qvss/utils/etcd/stream_call.h"

namespace etcd {

qv::Result<v3electionpb::LeaderKey> Campaign(Client& client, const qv::Context& ctx, const std::string& name,
                                             int64_t lease, const std::string& value) {
  v3electionpb::CampaignRequest req;
  req.set_name(name);
  req.set_lease(lease);
  req.set_value(value);
  for (;;) {
    // Taken before the call, so that RenewToken is told the generation current when the refused
    // call began, not one reached while it waited.
    uint64_t generation = client.TokenGeneration();
    v3electionpb::CampaignResponse resp;
    qv::Status s = client.Call(
        ctx,
        [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
          return v3electionpb::Election::NewStub(ch)->Campaign(cc, req, &resp);
        },
        0);
    if (s.ok()) return resp.leader();
    // A long wait can outlive any token: renew it as often as that happens
    // (the campaign finds its own key again under the same lease).
    if (client.HasAuth() && s.message().find(kInvalidAuthToken) != std::string::npos) {
      QV_RETURN_IF_ERROR(client.RenewToken(ctx, generation));
      continue;
    }
    return s;
  }
}

qv::Result<mvccpb::KeyValue> Leader(Client& client, const qv::Context& ctx, const std::string& name) {
  v3electionpb::LeaderRequest req;
  req.set_name(name);
  v3electionpb::LeaderResponse resp;
  QV_RETURN_IF_ERROR(client.Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return v3electionpb::Election::NewStub(ch)->Leader(cc, req, &resp);
  }));
  return resp.kv();
}

struct Observer::Stream : StreamCall<grpc::ClientReader<v3electionpb::LeaderResponse>, v3electionpb::LeaderResponse> {};

Observer::Observer(std::shared_ptr<Client> client, const qv::Context& ctx, std::string name)
    : client_(std::move(client)), ctx_(qv::WithCancel(ctx)), name_(std::move(name)) {}

Observer::~Observer() {
  Close();
  // Close has cancelled the call by now, so the draining reads inside Finish come to an end.
  if (stream_) stream_->Finish();
}

// Only cancels the context. The registration made in Prepare then cancels the call, a Read blocked
// in Next returns false, and Next finishes the stream itself.
void Observer::Close() { ctx_.Cancel(); }

bool Observer::Next(mvccpb::KeyValue* leader) {
  auto backoff = std::chrono::milliseconds(100);
  while (!ctx_.ctx.Done() && !client_->Ctx().Done()) {
    if (!stream_) {
      auto s = std::make_unique<Stream>();
      auto channel = s->Prepare(*client_, ctx_.ctx);
      v3electionpb::LeaderRequest req;
      req.set_name(name_);
      s->stream = v3electionpb::Election::NewStub(channel)->Observe(&s->context, req);
      stream_ = std::move(s);
    }
    v3electionpb::LeaderResponse r;
    if (stream_->stream->Read(&r)) {
      backoff = std::chrono::milliseconds(100);
      // A re-opened stream starts with the leader it already reported.
      if (r.kv().key() == last_key_ && r.kv().mod_revision() == last_mod_revision_) continue;
      // Key and revision are both remembered: a leader that writes a new value keeps its key but
      // raises mod_revision, and that is reported too.
      last_key_ = r.kv().key();
      last_mod_revision_ = r.kv().mod_revision();
      *leader = r.kv();
      return true;
    }
    // Copied out because FailOver needs it after reset has destroyed the stream object that holds
    // it.
    size_t index = stream_->channel_index;
    grpc::Status st = stream_->Finish();
    stream_.reset();
    if (ctx_.ctx.Done() || client_->Ctx().Done()) break;
    if (client_->HasAuth() && st.error_message().find(kInvalidAuthToken) != std::string::npos) {
      (void)client_->RenewToken(ctx_.ctx, client_->TokenGeneration());
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      client_->FailOver(index);
    }
    // Failures in a row wait 100, 200, 400, 800 and then 1000 ms; a successful read starts again
    // at 100.
    if (!qv::SleepFor(ctx_.ctx, backoff).ok()) break;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  return false;
}

}  // namespace etcd
