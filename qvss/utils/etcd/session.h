// A session: a lease that the client keeps alive while the session lives.
//
// Keys written under the session's lease vanish when it ends. A keep-alive
// goes out every TTL/4, and at once whenever the keep-alive stream had to be
// opened again (after a broken connection or an etcd restart). The session
// is done
//   - when an answer says the lease is gone (TTL <= 0: it expired or was
//     revoked),
//   - when 3/4 TTL have passed since the last keep-alive that was answered
//     was sent, so that what runs under the session stops before etcd can
//     let the lease expire, or
//   - when the context it was made under ends.
// A done session does not revoke its lease; Close does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/utils/etcd/client.h"

namespace etcd {

// The time-to-live of a session made with a TTL of 0 or less, in seconds.
inline constexpr int64_t kDefaultSessionTTL = 60;

class Session {
 public:
  // A session on a new lease of `ttl` seconds (<= 0: kDefaultSessionTTL),
  // or, when `lease` is not 0, on that existing lease (then `ttl` is only the
  // first guess of its time-to-live; the keep-alive answers correct it).
  static qv::Result<std::unique_ptr<Session>> New(std::shared_ptr<Client> client, const qv::Context& ctx,
                                                  int64_t ttl, int64_t lease = 0);
  // Stops the keep-alive; the lease is left to expire.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int64_t Lease() const { return lease_; }
  // The time-to-live in seconds, as the last keep-alive answer gave it.
  int64_t TTL() const;
  // The moment from which the session counts as done unless a keep-alive is
  // answered before: 3/4 TTL after the last answered keep-alive was sent.
  // Until then etcd still holds the lease (it lets it expire a full TTL
  // after the last keep-alive it received). Read on the caller's task, so
  // that a process that was paused sees at once that its time has passed,
  // before the keep-alive task has run again.
  qv::Context::Clock::time_point Deadline() const;

  // A context that ends when the session is done; its Done() is the
  // session's end, its Err() the cancellation error after it.
  qv::Context Ctx() const { return done_.ctx; }
  bool Done() const { return done_.ctx.Done(); }

  // Ends the session and revokes its lease, waiting at most min(TTL, 60 s)
  // for etcd to answer. Returns the revocation's error.
  qv::Status Close();

 private:
  Session(std::shared_ptr<Client> client, const qv::Context& ctx, int64_t lease, int64_t ttl,
          qv::Context::Clock::time_point answered_send);
  void KeepAliveLoop(std::stop_token stop);
  void Stop();

  std::shared_ptr<Client> client_;
  const int64_t lease_;
  qv::ContextWithCancel done_;

  mutable std::mutex mu_;  // guards ttl_, last_answered_send_, sends_ and broken_
  std::condition_variable_any cv_;
  int64_t ttl_;
  qv::Context::Clock::time_point last_answered_send_;
  std::vector<qv::Context::Clock::time_point> sends_;  // unanswered keep-alives of the open stream
  bool broken_ = false;                                 // the open stream ended
  std::jthread keepalive_;
};

}  // namespace etcd
