// QvssServer: the data API (service Qvss) and the standard health service.
//
// A client connects with database credentials and gets a session (its own
// database connection, an idle time-out and a load task); Open creates the
// session's external table and starts the load statement in a task of its
// own; each Write hands one batch of rows to the session's data flow, from
// which the database segments pull them through the qvfdist server; Close
// ends the data, waits for the statement and reports how many rows were
// loaded and rejected; Disconnect ends the session. The catalog calls list
// schemas, tables and columns on a second connection of the session, so
// they never wait on a running load.
//
// The health watch has a second role: a client that dials with health
// checking keeps one watch open per connection; the sessions connected over
// that connection (keyed by the peer address) are torn down when the watch
// ends.
//
// Every unary handler runs inside the call frame, when one is set (the
// server's shutdown gate and credential check, the debug lines before and
// after the call and the failure line), the health watch behind the call
// guard; each then checks its request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

#include <grpcpp/grpcpp.h>

#include "qvss/common/config.h"
#include "qvss/server/api/proto/grpc/health/v1/health.grpc.pb.h"
#include "qvss/server/api/proto/qvss.grpc.pb.h"
#include "qvss/server/controller/session_manager.h"
#include "qvss/server/controller/stream_limit.h"
#include "qvss/server/format/format.h"
#include "qvss/utils/qvfdist/server.h"

namespace qvss::controller {

// The external tables' name prefix and the first element of every qvfdist
// session path of the data API.
inline constexpr const char* kQvssPrefix = "qvss";

// The process-wide pool of the record buffers that Write formats rows into.
const format::FPool& serverFPool();

// Starts the load statement of a task in a task of its own.
class ServerHelper {
 public:
  virtual ~ServerHelper() = default;
  virtual void AsyncExec(LoadTask& task) = 0;
};

// Marks the statement started before it returns (so that no row written
// after Open is dropped), then runs Begin, Execute, Rollback on abort or
// failure else Commit, and the post-SQL after the commit.
class ServerHelperImpl : public ServerHelper {
 public:
  void AsyncExec(LoadTask& task) override;
};

// The RFC 3339 text, with its fraction, of a database time text such as
// "2024-05-01 12:34:56.78+00" ("2024-05-01T12:34:56.78Z"); other text is
// returned unchanged.
std::string RFC3339FromDBTime(const std::string& db_time);

class QvssServer : public api::Qvss::Service {
 public:
  // Answers OK to let a call through, else the status to refuse it with.
  using CallGuard = std::function<grpc::Status(grpc::ServerContext*)>;
  // Runs a unary handler's `body` for the call `method`; `before` is what
  // the debug line before the call adds (a write's session and row count).
  using CallFrame = std::function<grpc::Status(grpc::ServerContext*, const char* method, const std::string& before,
                                               const std::function<grpc::Status()>& body)>;

  // Starts the session cleaner.
  QvssServer(std::shared_ptr<qvfdist::Server> qvfdist, std::shared_ptr<const ::common::Config> config);
  ~QvssServer() override;

  // The health service answered by this object; register it beside this one.
  grpc::Service* HealthService() { return health_.get(); }
  // Set before the server serves.
  void SetCallGuard(CallGuard guard) { guard_ = std::move(guard); }
  void SetCallFrame(CallFrame frame) { frame_ = std::move(frame); }
  SessionManager& Sessions() { return *sessions_; }

  grpc::Status Connect(grpc::ServerContext* ctx, const api::ConnectRequest* req, api::Session* reply) override;
  grpc::Status Disconnect(grpc::ServerContext* ctx, const api::Session* req,
                          google::protobuf::Empty* reply) override;
  grpc::Status Open(grpc::ServerContext* ctx, const api::OpenRequest* req, google::protobuf::Empty* reply) override;
  grpc::Status Write(grpc::ServerContext* ctx, const api::WriteRequest* req, google::protobuf::Empty* reply) override;
  grpc::Status Close(grpc::ServerContext* ctx, const api::CloseRequest* req, api::TransferStats* reply) override;
  grpc::Status ListSchema(grpc::ServerContext* ctx, const api::ListSchemaRequest* req, api::Schemas* reply) override;
  grpc::Status ListTable(grpc::ServerContext* ctx, const api::ListTableRequest* req, api::Tables* reply) override;
  grpc::Status DescribeTable(grpc::ServerContext* ctx, const api::DescribeTableRequest* req,
                             api::Columns* reply) override;

  // The health calls (through HealthService()).
  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* reply);
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer);

  // Aborts, closes and deletes the sessions recorded for `peer`, then
  // forgets the peer.
  void tearDown(const std::string& peer);

  // An interceptor factory for the RPC server this service is registered
  // with: a session whose Connect answer could not be sent (the call ended
  // after the handler's last look at it) is closed again, since nobody
  // holds its id. The service must outlive that server.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewUnansweredConnectCloser();
  // Closes the session `id`, made by a Connect whose answer never left.
  void dropUnanswered(const std::string& id);

 private:
  struct peerInfo {
    std::mutex mu;  // guards ids
    std::vector<std::string> ids;
  };

  grpc::Status guard(grpc::ServerContext* ctx) { return guard_ ? guard_(ctx) : grpc::Status::OK; }
  // `body` inside the call frame; without one, behind the call guard.
  grpc::Status unary(grpc::ServerContext* ctx, const char* method, const std::string& before,
                     const std::function<grpc::Status()>& body);
  // The handlers' bodies, run by unary.
  grpc::Status doConnect(grpc::ServerContext* ctx, const api::ConnectRequest* req, api::Session* reply);
  grpc::Status doDisconnect(const api::Session* req);
  grpc::Status doOpen(const api::OpenRequest* req);
  grpc::Status doWrite(grpc::ServerContext* ctx, const api::WriteRequest* req);
  grpc::Status doClose(const api::CloseRequest* req, api::TransferStats* reply);
  // The session, or the Internal error "session not exists: <id>".
  qv::Result<std::shared_ptr<Session>> session(const std::string& id);
  qv::Status open(const api::OpenRequest& req, Session& s);
  qv::Status write(grpc::ServerContext* ctx, const api::WriteRequest& req, Session& s);
  qv::Status close(const api::CloseRequest& req, Session& s, api::TransferStats* reply);
  // The frame of the catalog calls: the guard, the request's check, the
  // session, its catalog connection (held for the call) and the log lines
  // "start to <what>" and "<what> finished" around `fn`.
  grpc::Status catalogCall(grpc::ServerContext* ctx, const char* method, const qv::Status& check, const std::string& id, const char* what,
                           const std::function<grpc::Status(const std::string&, db::QVDBConnection&)>& fn);
  // The load engine of a session, on its connection, with the service's
  // settings (prefix "qvss", job key the session id).
  std::shared_ptr<engine::LoadEngine> newEngine(const Session& s) const;
  // Aborts and closes an open load of the session (failures ignored).
  static void endLoad(Session& s);

  std::shared_ptr<qvfdist::Server> qvfdist_;
  std::shared_ptr<const ::common::Config> config_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<ServerHelper> helper_;
  std::unique_ptr<grpc::Service> health_;
  CallGuard guard_;
  CallFrame frame_;

  std::mutex peersMu_;  // guards peers_
  std::map<std::string, std::shared_ptr<peerInfo>> peers_;
  // Health watches open at once: at most maxjobstreams, counted apart from
  // the job streams so that neither kind can crowd out the other.
  ::controller::StreamLimit watches_{"health watches"};
};

// Builds the service over the process-wide qvfdist server and the server
// configuration.
std::unique_ptr<QvssServer> NewQvssServer(std::shared_ptr<qvfdist::Server> qvfdist,
                                          std::shared_ptr<const ::common::Config> config);

// "DROP EXTERNAL TABLE IF EXISTS <quoted name>" outside any transaction;
// failures read "failed to drop external table: <name>: <cause>".
qv::Status dropExternalTable(const std::string& quoted_name, db::QVDBConnection& conn);

}  // namespace qvss::controller
