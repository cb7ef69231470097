// The process-wide qvfdist HTTP/1.1 server from which the database segments
// read framed records and to which they post rows.
//
// Requests are routed by their decoded, normalised path: a session's key
// with the session's token as the request's Basic user name (a LOCATION
// "qvfdist://<token>@host:port/<key>"), or "/" + the token + the key,
// reaches the session attached under exactly that key; the key without the
// right token gets 403 (logged without the token), a path without a session
// 404. Each connection is served by a task of its own, and answers are streamed: the
// server never holds a whole answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/utils/qvfdist/session.h"

namespace qvss::qvfdist {

// "session already attached, key:%v" is the text of a refused attach.
extern const qv::Status ErrSessionAlreadyAttached;

// TLS of the server (qvfdists): the certificate and key in PEM files; with a
// CA file, client certificates are requested and verified against it.
struct TlsConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string MinTLSVersion;  // empty, "1.0", "1.1", "1.2" or "1.3"
};

class Server {
 public:
  virtual ~Server() = default;
  // The session attached under `key`, or null.
  virtual std::shared_ptr<Session> SessionAlreadyAttached(const std::string& key) = 0;
  // Attaches `s` under its key; refused when the key is taken, so that two
  // jobs of the same name cannot cross their batches.
  virtual qv::Status SessionAttach(std::shared_ptr<Session> s) = 0;
  // Detaches the session under `key`; an unknown key does nothing.
  virtual void SessionDetach(const std::string& key) = 0;
  // Detaches `s` only when it is the session attached under its key.
  virtual void SessionDetach(const Session& s) = 0;
  virtual qv::Status Start(const std::optional<TlsConfig>& tls) = 0;
  virtual qv::Status Stop() = 0;
};

class ServerImpl : public Server {
 public:
  // `listen_address` is host:port ("0.0.0.0:8080"; port 0 picks a free one).
  explicit ServerImpl(std::string listen_address);
  ~ServerImpl() override;

  std::shared_ptr<Session> SessionAlreadyAttached(const std::string& key) override;
  qv::Status SessionAttach(std::shared_ptr<Session> s) override;
  void SessionDetach(const std::string& key) override;
  void SessionDetach(const Session& s) override;

  // Listens on the address (TLS with a configuration) and serves in a
  // background task. A failure is returned wrapped as "listen fail".
  qv::Status Start(const std::optional<TlsConfig>& tls) override;

  // Stops accepting, lets the requests in progress finish, then shuts the
  // server down. Requests still waiting after the grace period are broken
  // off (their segments see a failed transfer, not an end of data).
  qv::Status Stop() override;
  void SetStopGrace(std::chrono::milliseconds grace) { stopGrace_ = grace; }

  // The port listened on, once started.
  int Port() const;

  const std::string ListenAddress;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection tasks, which may outlive a stop by a moment
  std::chrono::milliseconds stopGrace_{10000};
  std::shared_mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  friend class Impl;
};

// The process-wide server; null until SetInstance.
std::shared_ptr<Server> Instance();
void SetInstance(std::shared_ptr<Server> s);

}  // namespace qvss::qvfdist
