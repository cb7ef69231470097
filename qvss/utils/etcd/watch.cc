/*
 * Delivers etcd watch events in order across broken streams. Open sends a create request starting
 * at next_revision_, and Next moves that revision past the events it hands out, so a reopened
 * stream carries on where the last one stopped. The constructor may read one response ahead to
 * learn that the watch exists; Read replays that result before it touches the stream. Errors that
 * end the watch are returned once as a response, after which ended_ makes Next return false.
 */
#include "qvss/utils/etcd/watch.h"

#include <algorithm>
#include <chrono>

#include <grpcpp/support/sync_stream.h>

#include "qvss/utils/etcd/proto/rpc.grpc.pb.h"
#include "qvss/utils/etcd/stream_call.h"

namespace etcd {

struct Watcher::Stream
    : StreamCall<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>,
                 etcdserverpb::WatchResponse> {};

const qv::Status ErrCompacted = qv::NewError("etcdserver: mvcc: required revision has been compacted");

namespace {
constexpr std::string_view kPermissionDenied = "etcdserver: permission denied";
}


Watcher::Watcher(std::shared_ptr<Client> client, const qv::Context& ctx, std::string key, std::string range_end,
                 int64_t start_revision)
    : client_(std::move(client)),
      ctx_(qv::WithCancel(ctx)),
      key_(std::move(key)),
      range_end_(std::move(range_end)),
      next_revision_(start_revision) {
  // Watching from now means from when etcd created the watch: wait for
  // that, so that a write the caller makes next is seen.
  Open();
  // Only a watch from now has to wait here; an explicit start revision already fixes which events
  // are due.
  if (next_revision_ == 0) {
    etcdserverpb::WatchResponse r;
    if (stream_->stream->Read(&r)) {
      pending_ = std::move(r);
    } else {
      read_failed_ = true;
    }
  }
}

bool Watcher::Read(etcdserverpb::WatchResponse* r) {
  if (pending_) {
    *r = std::move(*pending_);
    pending_.reset();
    return true;
  }
  // Reports the constructor's failed read once, so that Next handles it like any other broken
  // stream and reopens.
  if (read_failed_) {
    read_failed_ = false;
    return false;
  }
  return stream_->stream->Read(r);
}

Watcher::~Watcher() {
  Close();
  if (stream_) stream_->Finish();
}

void Watcher::Close() { ctx_.Cancel(); }

void Watcher::Open() {
  auto s = std::make_unique<Stream>();
  auto channel = s->Prepare(*client_, ctx_.ctx);
  s->stream = etcdserverpb::Watch::NewStub(channel)->Watch(&s->context);
  etcdserverpb::WatchRequest req;
  auto* c = req.mutable_create_request();
  c->set_key(key_);
  c->set_range_end(range_end_);
  // Zero asks for a start at the present; later reopenings carry the revision that Next has
  // advanced.
  c->set_start_revision(next_revision_);
  // A failed write shows as a broken stream at the next read.
  s->stream->Write(req);
  stream_ = std::move(s);
}

bool Watcher::Next(WatchResponse* out) {
  auto backoff = std::chrono::milliseconds(100);
  const auto max_backoff = std::chrono::milliseconds(1000);
  while (!ended_) {
    if (ctx_.ctx.Done() || client_->Ctx().Done()) break;
    if (!stream_) Open();
    etcdserverpb::WatchResponse r;
    if (Read(&r)) {
      backoff = std::chrono::milliseconds(100);
      if (r.canceled()) {
        // The stream is dropped before the reason is looked at, so that a retry after renewal
        // finds none and opens a new one.
        stream_->Finish();
        stream_.reset();
        std::string reason = r.cancel_reason();
        // A token that expired or died with a restarted member shows as a
        // refused watch: renew it once and watch again.
        if (client_->HasAuth() && !auth_renewed_ &&
            (reason.find(kPermissionDenied) != std::string::npos ||
             reason.find(kInvalidAuthToken) != std::string::npos)) {
          // Allows one renewal per refusal: a second refusal before a watch is created goes to the
          // caller as an error, which stops an endless loop when the permission is truly missing.
          auth_renewed_ = true;
          (void)client_->RenewToken(ctx_.ctx, client_->TokenGeneration());
          continue;
        }
        *out = WatchResponse{};
        out->Revision = r.header().revision();
        if (r.compact_revision() > 0) {
          out->CompactRevision = r.compact_revision();
          out->Err = ErrCompacted;
        } else {
          out->Err = qv::NewError(reason.empty() ? "etcdserver: watch canceled" : reason);
        }
        ended_ = true;
        return true;
      }
      // Comes after the canceled branch, so a response that is both created and canceled does not
      // permit another renewal.
      if (r.created()) {
        auth_renewed_ = false;
        // Pins the start of a watch from now: created at revision 41, it resumes at 42 even if the
        // stream breaks before any event. Left at 0, a reopening would skip what was written in
        // between.
        if (next_revision_ == 0) next_revision_ = r.header().revision() + 1;
      }
      // Responses without events, such as the creation notice, are not passed on.
      if (r.events_size() == 0) continue;
      *out = WatchResponse{};
      out->Revision = r.header().revision();
      out->Events.assign(r.events().begin(), r.events().end());
      // If the last event has mod_revision 57, a reopened stream asks for 58 on.
      next_revision_ = r.events(r.events_size() - 1).kv().mod_revision() + 1;
      return true;
    }
    // The stream broke: open it again from where it stopped.
    size_t index = stream_->channel_index;
    grpc::Status st = stream_->Finish();
    stream_.reset();
    if (ctx_.ctx.Done() || client_->Ctx().Done()) break;
    if (client_->HasAuth() && st.error_message().find(kInvalidAuthToken) != std::string::npos && !auth_renewed_) {
      auth_renewed_ = true;
      (void)client_->RenewToken(ctx_.ctx, client_->TokenGeneration());
      continue;
    }
    // Trying another endpoint is not attempted for these two codes; the caller gets the error and
    // the watch ends.
    if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
        st.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
      *out = WatchResponse{};
      out->Err = Client::FromGrpc(st, ctx_.ctx);
      ended_ = true;
      return true;
    }
    client_->FailOver(index);
    if (!qv::SleepFor(ctx_.ctx, backoff).ok()) break;
    backoff = std::min(backoff * 2, max_backoff);
  }
  // Makes the end final for later calls as well, also when the loop was left because a context
  // ended.
  ended_ = true;
  return false;
}

}  // namespace etcd
