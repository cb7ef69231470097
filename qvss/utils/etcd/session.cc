/*
 * Keeps an etcd lease alive from a background thread and ends a context when the lease can no
 * longer be relied on. New obtains or adopts the lease, and the constructor starts KeepAliveLoop,
 * which sends on a stream while a second, per-stream thread reads the answers. The two threads and
 * the callers share the TTL, the send times and the broken flag under mu_, and cv_ wakes the
 * sender. Expiry is counted from when an answered keep-alive was sent, not from when its answer
 * came. Stop cancels and joins; Close does that before it revokes the lease.
 */
#include "qvss/utils/etcd/session.h"

#include <algorithm>
#include <chrono>

#include <grpcpp/support/sync_stream.h>

#include "qvss/utils/etcd/proto/rpc.grpc.pb.h"
#include "qvss/utils/etcd/stream_call.h"

namespace etcd {

using Clock = qv::Context::Clock;
using std::chrono::milliseconds;

qv::Result<std::unique_ptr<Session>> Session::New(std::shared_ptr<Client> client, const qv::Context& ctx,
                                                  int64_t ttl, int64_t lease) {
  if (ttl <= 0) ttl = kDefaultSessionTTL;
  // Taken before Grant, so the time the request spends on its way counts against the lease. For an
  // existing lease the clock simply starts here.
  auto sent = Clock::now();
  if (lease == 0) {
    QV_ASSIGN_OR_RETURN(auto granted, client->Grant(ctx, ttl));
    lease = granted.id();
    ttl = granted.ttl();
  }
  if (ctx.Done()) return ctx.Err();
  return std::unique_ptr<Session>(new Session(std::move(client), ctx, lease, ttl, sent));
}

Session::Session(std::shared_ptr<Client> client, const qv::Context& ctx, int64_t lease, int64_t ttl,
                 Clock::time_point answered_send)
    : client_(std::move(client)),
      lease_(lease),
      done_(qv::WithCancel(ctx)),
      ttl_(ttl),
      last_answered_send_(answered_send) {
  // Started last, when the members the loop uses are initialised.
  keepalive_ = std::jthread([this](std::stop_token st) { KeepAliveLoop(st); });
}

Session::~Session() { Stop(); }

int64_t Session::TTL() const {
  std::lock_guard<std::mutex> l(mu_);
  return ttl_;
}

qv::Context::Clock::time_point Session::Deadline() const {
  std::lock_guard<std::mutex> l(mu_);
  // Three quarters of the TTL in milliseconds: 60 s gives 60 * 750 = 45000 ms.
  return last_answered_send_ + milliseconds(ttl_ * 750);
}

void Session::Stop() {
  done_.Cancel();
  {
    // Taking the lock keeps the notification from falling between the loop's check of the context
    // and its wait, where it would be lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  if (keepalive_.joinable()) keepalive_.join();
}

qv::Status Session::Close() {
  int64_t ttl = TTL();
  Stop();
  // Runs under the client's context because Stop has just cancelled the session's own. The wait is
  // clamped to 1 to 60 s.
  auto c = qv::WithTimeout(client_->Ctx(), std::chrono::seconds(std::min<int64_t>(std::max<int64_t>(ttl, 1), 60)));
  qv::Status s = client_->Revoke(c.ctx, lease_);
  c.Cancel();
  return s;
}

void Session::KeepAliveLoop(std::stop_token) {
  // Wakes the waits below when the session's context ends.
  auto wake = done_.ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  auto backoff = milliseconds(100);
  bool gone = false;  // an answer said the lease no longer exists
  while (!done_.ctx.Done()) {
    StreamCall<grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest, etcdserverpb::LeaseKeepAliveResponse>,
               etcdserverpb::LeaseKeepAliveResponse>
        call;
    auto channel = call.Prepare(*client_, done_.ctx);
    call.stream = etcdserverpb::Lease::NewStub(channel)->LeaseKeepAlive(&call.context);
    auto& rw = call.stream;
    bool answered = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Answers on a new stream belong to its own sends; times left from the old one would be
      // matched to the wrong answers.
      sends_.clear();
      broken_ = false;
    }
    std::thread reader([&] {
      etcdserverpb::LeaseKeepAliveResponse r;
      while (rw->Read(&r)) {
        std::lock_guard<std::mutex> l(mu_);
        if (r.ttl() <= 0) {
          gone = true;
          cv_.notify_all();
          break;
        }
        ttl_ = r.ttl();
        if (!sends_.empty()) {
          // Answers are matched to sends in order. With sends at 0 s and 15 s outstanding, the
          // first answer moves the expiry base to 0 s, not 15 s.
          last_answered_send_ = sends_.front();
          sends_.erase(sends_.begin());
        }
        answered = true;
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> l(mu_);
      broken_ = true;
      cv_.notify_all();
    });

    bool expired = false;
    auto next_send = Clock::now();  // at once on a newly opened stream
    {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        if (gone || broken_ || done_.ctx.Done()) break;
        auto now = Clock::now();
        auto expiry = last_answered_send_ + milliseconds(ttl_ * 750);
        if (now >= expiry) {
          expired = true;
          break;
        }
        if (now >= next_send) {
          sends_.push_back(now);
          // A quarter of the TTL, so 15 s for 60 s; at least 1 ms, so that the loop does not spin.
          next_send = now + milliseconds(std::max<int64_t>(ttl_ * 250, 1));
          etcdserverpb::LeaseKeepAliveRequest req;
          req.set_id(lease_);
          // Write may block, and the reader needs mu_ to record answers meanwhile.
          l.unlock();
          bool ok = rw->Write(req);
          l.lock();
          if (!ok) break;
          continue;
        }
        // Sleeps until the next send or the expiry, whichever is sooner; the reader or a
        // cancellation wakes it earlier.
        cv_.wait_until(l, std::min(next_send, expiry));
      }
    }
    // Unblocks the reader's Read; without it the join could wait on a healthy stream.
    call.context.TryCancel();
    reader.join();
    (void)call.Finish();
    if (gone || expired || done_.ctx.Done()) break;

    // The stream broke: try the next endpoint after a pause, unless the
    // lease may expire before then.
    client_->FailOver(call.channel_index);
    if (answered) backoff = milliseconds(100);
    Clock::time_point expiry;
    {
      std::lock_guard<std::mutex> l(mu_);
      expiry = last_answered_send_ + milliseconds(ttl_ * 750);
    }
    // Limited to the time left before expiry: with 30 ms left, a 100 ms backoff pauses for 30 ms.
    auto pause = std::min<Clock::duration>(backoff, expiry - Clock::now());
    if (pause > Clock::duration::zero()) (void)qv::SleepFor(done_.ctx, pause);
    backoff = std::min(backoff * 2, milliseconds(1000));
  }
  // Reached however the loop ends, so that holders of Ctx() learn that the session is over.
  done_.Cancel();
}

}  // namespace etcd
