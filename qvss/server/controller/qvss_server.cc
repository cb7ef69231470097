#include "qvss/server/controller/qvss_server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qvss/common/jobconfig/dataconfig/data_config.h"
#include "qvss/log.h"
#include "qvss/server/controller/call_context.h"
#include "qvss/server/api/open_request.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/session.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/quote.h"
#include "qvss/utils/exttable/exttable.h"
#include "qvss/utils/qvfdist/session.h"

namespace qvss::controller {

namespace health = grpc::health::v1;

const format::FPool& serverFPool() {
  static const format::FPool pool;
  return pool;
}

namespace {

qv::Status Internal(std::string text) { return api::CodedError(grpc::StatusCode::INTERNAL, std::move(text)); }
grpc::Status InternalStatus(const qv::Status& st) { return grpc::Status(grpc::StatusCode::INTERNAL, st.message()); }
// Whether an error's code is an RPC status code (the database's errors carry
// codes of their own).
bool HasRPCCode(const qv::Status& st) {
  return st.code() > 0 && st.code() <= static_cast<int>(grpc::StatusCode::UNAUTHENTICATED);
}
// An error that names an RPC code answers with it; any other is INTERNAL.
grpc::Status Answer(const qv::Status& st) { return HasRPCCode(st) ? api::ToGrpcStatus(st) : InternalStatus(st); }

// How long one offer of a Write's rows waits for a reader.
constexpr std::chrono::seconds kWriteAttempt{1};
// How often a watch looks whether its stream has ended.
constexpr std::chrono::milliseconds kWatchPoll{200};

class healthService : public health::Health::Service {
 public:
  explicit healthService(QvssServer* s) : s_(s) {}
  grpc::Status Check(grpc::ServerContext* ctx, const health::HealthCheckRequest* req,
                     health::HealthCheckResponse* reply) override {
    return s_->Check(ctx, req, reply);
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const health::HealthCheckRequest* req,
                     grpc::ServerWriter<health::HealthCheckResponse>* writer) override {
    return s_->Watch(ctx, req, writer);
  }

 private:
  QvssServer* s_;
};

// The end of a CSV load's header row; empty without a header.
std::string CSVHeaderRowEnd(const api::OpenRequest& req) {
  if (!req.has_csv() || !req.csv().header()) return std::string();
  const std::string& nl = req.csv().newline();
  if (nl == "CR") return "\r";
  if (nl == "CRLF") return "\r\n";
  return "\n";
}

// How many records the database reads from one CSV chunk: the line ends
// (`eol`, LF also for CR LF) outside quoted fields, and a last line without
// one.
int64_t CSVRecordCount(std::string_view text, char quote, char escape, char eol) {
  int64_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) {
    size_t end = CSVRecordEnd(text.substr(pos), quote, escape, eol);
    if (end == std::string_view::npos) return n + 1;
    pos += end;
  }
  return n;
}

// The CSV format of an opened load, or none (also when no table is open:
// the configuration of the last load, or of a failed Open, rules nothing).
const shared::CSVSourceDataFormat* CSVFormatOf(const LoadTask& task) {
  if (!task.TaskOpened()) return nullptr;
  auto cfg = task.Config();
  return cfg ? dynamic_cast<const shared::CSVSourceDataFormat*>(cfg->Input.Content.get()) : nullptr;
}

// A CSV load is one stream of lines to the database, and the rows of a
// Write reach it as they came: a row that does not end with its line end
// would run into the next one. Refuses the request naming the first such
// row's index in it. Without a newline setting either line end (LF, CR)
// ends a row, as the database reads either; an empty row carries no line.
qv::Status CheckCSVRowEnds(const api::WriteRequest& req, const shared::CSVSourceDataFormat& csv) {
  const std::string end = format::CSVAndTextFormat::LineEnd(csv.NewLine);
  for (int i = 0; i < req.rows_size(); ++i) {
    const std::string& d = req.rows(i).data();
    if (d.empty()) continue;
    const bool ended = csv.NewLine.empty() ? d.back() == '\n' || d.back() == '\r'
                                           : d.size() >= end.size() && d.compare(d.size() - end.size(), end.size(), end) == 0;
    if (!ended)
      return api::CodedError(grpc::StatusCode::INVALID_ARGUMENT,
                             qv::Sprintf("row %d of the request (counted from 0) does not end with its line end", i));
  }
  return qv::Status();
}

// The insert columns of an insert or merge are the table's columns that
// each row fills, also when the format names columns of its own: each must
// be a column of the table, once. Refused as the caller's mistake before
// any statement is built; a table that cannot be described is left to the
// statements' own errors.
qv::Status CheckInsertColumns(const api::OpenRequest& req, db::QVDBConnection& conn) {
  const google::protobuf::RepeatedPtrField<std::string>* names = nullptr;
  if (req.has_insertoption()) names = &req.insertoption().insertcolumns();
  if (req.has_mergeoption()) names = &req.mergeoption().insertcolumns();
  if (names == nullptr || names->empty()) return qv::Status();
  auto bad = [](std::string text) { return api::CodedError(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); };
  for (int i = 0; i < names->size(); ++i)
    for (int j = 0; j < i; ++j)
      if ((*names)[i] == (*names)[j]) return bad(qv::Sprintf("InsertColumns: column %q is named twice", (*names)[i]));
  auto target = db::catalog::ColumnTypes(conn, req.schemaname(), req.tablename());
  if (!target.ok() || target->empty()) return qv::Status();
  for (const auto& n : *names) {
    auto it = std::find_if(target->begin(), target->end(), [&](const db::ColumnDesc& t) { return t.ColName == n; });
    if (it == target->end())
      return bad(qv::Sprintf("InsertColumns: column %q is not a column of table %s.%s", n, req.schemaname(),
                             req.tablename()));
  }
  return qv::Status();
}

// A session's qvfdist token is the key to its data stream: the database's
// texts that name the external table's LOCATION carry it, and none of them
// reaches a caller with it.
std::string WithoutToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "<token>");
  return text;
}
grpc::Status WithoutToken(const grpc::Status& st, const std::string& token) {
  if (st.ok()) return st;
  return grpc::Status(st.error_code(), WithoutToken(st.error_message(), token));
}

void DescribeColumn(const db::ColumnAttribute& c, api::ColumnInfo* out) {
  out->set_name(c.Name());
  out->set_databasetype(c.DatabaseTypeName());
  auto [len, hasLen] = c.Length();
  out->set_haslength(hasLen);
  if (hasLen) out->set_length(len);
  auto [p, sc, hasPS] = c.DecimalSize();
  out->set_hasprecisionscale(hasPS);
  if (hasPS) {
    out->set_precision(p);
    out->set_scale(sc);
  }
  auto [nullable, hasNull] = c.Nullable();
  out->set_hasnullable(hasNull);
  out->set_nullable(nullable);
}

}  // namespace

std::string RFC3339FromDBTime(const std::string& t) {
  // yyyy-mm-dd hh:mm:ss[.f...]±hh[:mm[:ss]]
  if (t.size() < 19 || t[10] != ' ') return t;
  std::string date = t.substr(0, 10), clock = t.substr(11, 8);
  size_t i = 19;
  std::string frac;
  if (i < t.size() && t[i] == '.') {
    size_t j = i + 1;
    while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) ++j;
    frac = t.substr(i + 1, j - i - 1);
    i = j;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string zone = t.substr(i);
  if (zone.empty()) return t;
  if (zone.size() == 3) zone += ":00";
  if (zone == "+00:00" || zone == "-00:00") zone = "Z";
  return date + "T" + clock + (frac.empty() ? "" : "." + frac) + zone;
}

void ServerHelperImpl::AsyncExec(LoadTask& task) {
  // Marked started here, before Open returns, so that a Write right after
  // Open finds the statement running and offers its rows.
  qv::Status st = task.StartQuery();
  if (!st.ok()) {
    Glogger().Errorf("execInsert start err: %v", st);
    return;
  }
  LoadTask* t = &task;
  task.RunStatement([t] {
    auto eng = t->LoadEngine();
    qv::Status outcome = eng->Begin();
    if (!outcome.ok()) {
      Glogger().Errorf("execInsert Begin() err: %v", outcome);
      t->EndQuery(outcome);
      return;
    }
    engine::ExecuteResult rows;
    outcome = eng->Execute(&rows);
    if (t->QueryAborted() || !outcome.ok()) {
      (void)eng->Rollback();
      if (!outcome.ok()) Glogger().Errorf("execInsert end err: %v", outcome);
      t->EndQuery(outcome);
      return;
    }
    outcome = eng->Commit();
    if (!outcome.ok()) {
      Glogger().Errorf("execInsert Commit() err: %v", outcome);
      t->EndQuery(outcome);
      return;
    }
    int64_t loaded = 0;
    for (const auto& [table, n] : rows) loaded += n;
    t->SetLoadedRows(loaded);
    if (!t->PostSQL().empty()) {
      auto r = t->DBConn()->Exec(t->PostSQL());
      if (!r.ok()) {
        outcome = r.status();
        Glogger().Errorf("execInsert end err: %v", outcome);
      }
    }
    t->EndQuery(outcome);
  });
}

QvssServer::QvssServer(std::shared_ptr<qvfdist::Server> qvfdist, std::shared_ptr<const ::common::Config> config)
    : qvfdist_(std::move(qvfdist)),
      config_(config ? std::move(config) : std::make_shared<const ::common::Config>()),
      sessions_(std::make_unique<defaultManager>(config_->GetMaxDataSessions())),
      helper_(std::make_unique<ServerHelperImpl>()),
      health_(std::make_unique<healthService>(this)) {}

QvssServer::~QvssServer() = default;

std::unique_ptr<QvssServer> NewQvssServer(std::shared_ptr<qvfdist::Server> qvfdist,
                                          std::shared_ptr<const ::common::Config> config) {
  return std::make_unique<QvssServer>(std::move(qvfdist), std::move(config));
}

qv::Result<std::shared_ptr<Session>> QvssServer::session(const std::string& id) {
  auto [s, ok] = sessions_->GetSession(id);
  if (!ok) return api::SessionNotExists(id);
  return s;
}

grpc::Status QvssServer::unary(grpc::ServerContext* ctx, const char* method, const std::string& before,
                               const std::function<grpc::Status()>& body) {
  if (frame_) return frame_(ctx, method, before, body);
  if (auto g = guard(ctx); !g.ok()) return g;
  return body();
}

grpc::Status QvssServer::Connect(grpc::ServerContext* ctx, const api::ConnectRequest* req, api::Session* reply) {
  return unary(ctx, "/api.Qvss/Connect", "", [&] { return doConnect(ctx, req, reply); });
}

grpc::Status QvssServer::doConnect(grpc::ServerContext* ctx, const api::ConnectRequest* req, api::Session* reply) {
  QVSS_API_RETURN_IF_ERROR(api::CheckConnectRequest(*req));
  std::optional<::common::SSLConfig> tls = config_->GetDatabaseClientSSLConfig();
  // A caller that goes away (its deadline, a cancel) ends the attempt, and
  // a session made for a call that has ended is closed again: nobody holds
  // its id.
  ::controller::CallContext call(ctx);
  auto made = sessions_->NewSession(req->db(), req->username(), req->password(), req->host(), req->port(),
                                    req->sessiontimeout(), tls, call.ctx());
  if (!made.ok()) {
    if (made.status().Is(ErrTooManySessions)) return api::ToGrpcStatus(made.status());
    return InternalStatus(made.status());
  }
  std::shared_ptr<Session> s = *made;
  if (ctx->IsCancelled()) {
    Glogger().Infof("session:%s closed again: its Connect call has ended", s->LogID());
    (void)sessions_->DelSession(s->ID);
    return grpc::Status(grpc::StatusCode::CANCELLED, "Connect ended before its answer");
  }
  const std::string peer = ctx->peer();
  if (!peer.empty()) {
    std::shared_ptr<peerInfo> info;
    {
      std::lock_guard<std::mutex> lk(peersMu_);
      auto it = peers_.find(peer);
      if (it != peers_.end()) info = it->second;
    }
    if (info) {
      std::lock_guard<std::mutex> lk(info->mu);
      info->ids.push_back(s->ID);
    }
  }
  s->task->SetLoadEngine(newEngine(*s));
  *reply = api::MakeSession(s->ID);
  return grpc::Status::OK;
}

namespace {

// Watches the answer of one Connect call: the session id it sends, and
// whether the send succeeded. The sync API offers no later point at which a
// handler learns that its answer was lost; the send's own result is it.
class unansweredConnect : public grpc::experimental::Interceptor {
 public:
  explicit unansweredConnect(QvssServer* s) : s_(s) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      if (const auto* reply = static_cast<const api::Session*>(methods->GetSendMessage())) id_ = reply->id();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) && !id_.empty() &&
        !methods->GetSendMessageStatus()) {
      s_->dropUnanswered(id_);
    }
    methods->Proceed();
  }

 private:
  QvssServer* s_;
  std::string id_;
};

class unansweredConnectFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit unansweredConnectFactory(QvssServer* s) : s_(s) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    if (!info->method() || std::string_view(info->method()) != "/api.Qvss/Connect") return nullptr;
    return new unansweredConnect(s_);
  }

 private:
  QvssServer* s_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> QvssServer::NewUnansweredConnectCloser() {
  return std::make_unique<unansweredConnectFactory>(this);
}

void QvssServer::dropUnanswered(const std::string& id) {
  Glogger().Infof("session:%s closed again: its Connect answer could not be sent", api::SessionLogID(id));
  auto [s, ok] = sessions_->GetSession(id);
  if (ok && s->task->TaskOpened()) endLoad(*s);
  (void)sessions_->DelSession(id);
}

grpc::Status QvssServer::Disconnect(grpc::ServerContext* ctx, const api::Session* req, google::protobuf::Empty*) {
  return unary(ctx, "/api.Qvss/Disconnect", "", [&] { return doDisconnect(req); });
}

grpc::Status QvssServer::doDisconnect(const api::Session* req) {
  Glogger().Infof("session:%s disconnected", api::SessionLogID(req->id()));
  auto [s, ok] = sessions_->GetSession(req->id());
  if (ok && s->task->TaskOpened()) endLoad(*s);
  qv::Status st = sessions_->DelSession(req->id());
  if (!st.ok()) return InternalStatus(st);
  return grpc::Status::OK;
}

std::shared_ptr<engine::LoadEngine> QvssServer::newEngine(const Session& s) const {
  auto cfg = std::make_shared<ext::ExternalTableEngineConfig>();
  cfg->ExtTableConfig = qvss::common::ExtTableConfigFor(config_.get(), kQvssPrefix, s.Key, nullptr, s.QvfdistToken);
  cfg->Reuse = config_->ReuseTables();
  cfg->QvfdistServer = qvfdist_;
  return std::make_shared<ext::ExternalTableEngine>(s.conn, cfg);
}

void QvssServer::endLoad(Session& s) {
  s.task->AbortQuery();
  (void)s.task->Close();
}

grpc::Status QvssServer::Open(grpc::ServerContext* ctx, const api::OpenRequest* req, google::protobuf::Empty*) {
  return unary(ctx, "/api.Qvss/Open", "", [&] { return doOpen(req); });
}

grpc::Status QvssServer::doOpen(const api::OpenRequest* req) {
  QVSS_API_RETURN_IF_ERROR(api::CheckOpenRequest(*req));
  const std::string& rid = req->session().id();
  const std::string id = api::SessionLogID(rid);
  Glogger().Debugf("session:%s start to open", id);
  auto s = session(rid);
  if (!s.ok()) return api::ToGrpcStatus(s.status());
  qv::Status st = open(*req, **s);
  if (!st.ok()) return WithoutToken(Answer(st), (*s)->QvfdistToken);
  Glogger().Debugf("session:%s open finished", id);
  return grpc::Status::OK;
}

qv::Status QvssServer::open(const api::OpenRequest& req0, Session& s) {
  const std::string id = s.LogID();
  LoadTask& task = *s.task;
  if (task.TaskOpened()) return ErrTaskAlreadyOpened;
  QV_RETURN_IF_ERROR(CheckInsertColumns(req0, *s.conn));
  api::OpenRequest req = req0;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<dataconfig::Config> cfg, dataconfig::GetDataConfigByOpenRequest(&req));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const format::Container> container,
                      format::NewSingleFormatContainer(cfg->Input.Content.get(), format::kLocationValue));
  // An engine prepares the statements of one target: each table opened in
  // the session gets an engine of its own, with the session's settings (the
  // statements of an earlier table would otherwise run again).
  auto eng = newEngine(s);
  task.SetLoadEngine(eng);
  Glogger().Debugf("session:%s start to init engine executor", id);
  qv::Status st = eng->Init(*cfg, *container);
  if (!st.ok()) {
    Glogger().Errorf("session:%s init engine executor error:%v", id, st);
    return st;
  }
  Glogger().Debugf("session:%s init engine executor finished", id);
  Glogger().Debugf("session:%s start to check", id);
  st = eng->Check();
  if (!st.ok()) {
    Glogger().Errorf("session:%s check error:%v", id, st);
    return st;
  }
  Glogger().Debugf("session:%s check finished", id);
  task.SetConfig(cfg);
  task.SetFormatter(container);
  // Serializes two Opens of one session: the second fails here.
  QV_RETURN_IF_ERROR(task.Open());
  QV_ASSIGN_OR_RETURN(std::string name, eng->GetEngineUniqueID());
  auto rs = std::make_shared<qvfdist::ReadSession>(ext::SessionKey(kQvssPrefix, name), s.QvfdistToken);
  rs->SetInput(std::static_pointer_cast<flow::GetFlow>(task.Flow()));
  QV_RETURN_IF_ERROR(qvfdist_->SessionAttach(rs));
  task.SetPostSQL(req.postsql());
  task.SetHeaderRowEnd(CSVHeaderRowEnd(req));
  Glogger().Debugf("session:%s start to execute pre sql", id);
  if (!req.presql().empty()) {
    auto r = s.conn->Exec(req.presql());
    if (!r.ok()) {
      Glogger().Errorf("session:%s execute pre sql error:%v", id, r.status());
      return r.status();
    }
  }
  Glogger().Debugf("session:%s execute pre sql finished", id);
  if (req.has_insertoption() && req.insertoption().truncatetable()) {
    Glogger().Debugf("session:%s start to truncate table", id);
    auto r = s.conn->Exec("TRUNCATE " + db::GetQuotedSchemaTable(req.schemaname(), req.tablename()));
    if (!r.ok()) {
      Glogger().Errorf("session:%s truncate table error:%v", id, r.status());
      return r.status();
    }
    Glogger().Debugf("session:%s truncate table finished", id);
  }
  helper_->AsyncExec(task);
  return qv::Status();
}

grpc::Status QvssServer::Write(grpc::ServerContext* ctx, const api::WriteRequest* req, google::protobuf::Empty*) {
  return unary(ctx, "/api.Qvss/Write", qv::Sprintf("%v, %v", req->session().id(), static_cast<int64_t>(req->rows_size())),
               [&] { return doWrite(ctx, req); });
}

grpc::Status QvssServer::doWrite(grpc::ServerContext* ctx, const api::WriteRequest* req) {
  // A refused Write ends the session's open load (LoadTask::EndByRefusal):
  // a client that goes away after the refusal leaves no statement holding
  // the table, and the rows it sent before are not committed without the
  // rows it meant to send with them.
  if (qv::Status check = api::CheckWriteRequest(*req); !check.ok()) {
    if (req->has_session()) {
      auto [s, ok] = sessions_->GetSession(req->session().id());
      if (ok) s->task->EndByRefusal(check);
    }
    return api::ToGrpcStatus(check);
  }
  auto s = session(req->session().id());
  if (!s.ok()) return api::ToGrpcStatus(s.status());
  if (const auto* csv = CSVFormatOf(*(*s)->task)) {
    if (qv::Status check = CheckCSVRowEnds(*req, *csv); !check.ok()) {
      (*s)->task->EndByRefusal(check);
      return api::ToGrpcStatus(check);
    }
  }
  qv::Status st = write(ctx, *req, **s);
  if (!st.ok()) return WithoutToken(Answer(st), (*s)->QvfdistToken);
  return grpc::Status::OK;
}

qv::Status QvssServer::write(grpc::ServerContext* ctx, const api::WriteRequest& req, Session& s) {
  LoadTask& task = *s.task;
  QV_RETURN_IF_ERROR(task.Err());
  QV_RETURN_IF_ERROR(task.StartWriter());
  auto container = task.Formatter();
  // A CSV chunk may hold several lines: the rows written are its records.
  const shared::CSVSourceDataFormat* csv = CSVFormatOf(task);
  const char quote = csv && !csv->Quote.empty() ? csv->Quote[0] : '"';
  const char escape = csv && !csv->Escape.empty() ? csv->Escape[0] : quote;
  const char eol = csv && csv->NewLine == "CR" ? '\r' : '\n';
  int64_t written = 0;
  std::vector<format::FDataPtr> rows;
  rows.reserve(req.rows_size());
  for (const auto& row : req.rows()) {
    std::string_view d = task.StripHeader(row.data(), quote, escape);
    written += csv ? CSVRecordCount(d, quote, escape, eol) : 1;
    auto f = container->FormatData(&serverFPool(), format::Bytes(),
                                   format::AsBytes(d),
                                   format::Bytes(), "");
    if (!f.ok()) {
      (void)task.EndWriter(0);
      task.EndByRefusal(f.status());
      return f.status();
    }
    rows.push_back(std::move(*f));
  }
  flow::FlowDataPtr item = std::make_unique<flow::DefaultFlowData>(std::move(rows));
  int64_t result = 0;
  auto flow = task.Flow();
  while (!task.QueryFinished() && !ctx->IsCancelled()) {
    auto attempt = qv::WithTimeout(qv::Context::Background(), kWriteAttempt);
    result = flow->Put(attempt.ctx, item);
    attempt.Cancel();
    if (result != 0) break;
  }
  (void)task.EndWriter(result > 0 ? written : result);
  return task.Err();
}

grpc::Status QvssServer::Close(grpc::ServerContext* ctx, const api::CloseRequest* req, api::TransferStats* reply) {
  return unary(ctx, "/api.Qvss/Close", "", [&] { return doClose(req, reply); });
}

grpc::Status QvssServer::doClose(const api::CloseRequest* req, api::TransferStats* reply) {
  QVSS_API_RETURN_IF_ERROR(api::CheckCloseRequest(*req));
  auto s = session(req->session().id());
  if (!s.ok()) return api::ToGrpcStatus(s.status());
  Glogger().Debugf("session:%s start to close", (*s)->LogID());
  qv::Status st = close(*req, **s, reply);
  if (!st.ok()) return WithoutToken(Answer(st), (*s)->QvfdistToken);
  return grpc::Status::OK;
}

qv::Status QvssServer::close(const api::CloseRequest& req, Session& s, api::TransferStats* reply) {
  const std::string id = s.LogID();
  LoadTask& task = *s.task;
  if (req.abort()) task.AbortQuery();
  qv::Status closeErr = task.Close();
  // A session without an open table has nothing to close: the caller's
  // order of calls is wrong, not the server.
  if (closeErr.Is(ErrOpenBeforeClose))
    return api::CodedError(grpc::StatusCode::FAILED_PRECONDITION, closeErr.message() + ": the session has no table open");
  // An abort asks for what a refused Write did already.
  if (req.abort() && closeErr.code() == static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION)) closeErr = qv::Status();
  if (!closeErr.ok()) Glogger().Errorf("Failed to close task for session '%s'\n%v", id, closeErr);
  auto eng = task.LoadEngine();
  if (!eng) return Internal("Failed to get load engine when close the qvss server.");
  QV_ASSIGN_OR_RETURN(std::string name, eng->GetEngineUniqueID());
  qvfdist_->SessionDetach(ext::SessionKey(kQvssPrefix, name));

  const std::string start = task.OperationStartTime(), end = task.OperationEndTime();
  const bool aborted = task.QueryAborted();
  std::vector<std::string> errorRows;
  if (!aborted && req.maxerrorrows() != 0) {
    std::string sql = eng->GetErrorLogSQL(start, end);
    if (req.maxerrorrows() >= 1) sql += qv::Sprintf(" LIMIT %d", req.maxerrorrows());
    std::vector<exttable::ExtTableErrLog> logs;
    QV_RETURN_IF_ERROR(db::SelectInto(*s.conn, &logs, sql));
    for (const auto& l : logs)
      errorRows.push_back(
          WithoutToken("{" + RFC3339FromDBTime(l.TimeStamp) + " " + l.RawData + " " + l.ErrMsg + "}", s.QvfdistToken));
  }
  auto rejected = eng->GetRejected(start, end);
  if (!rejected.ok()) return Internal("Fail to get error count");
  const int64_t errorCount = *rejected;
  if (!config_->ReuseTables()) {
    Glogger().Debugf("session:%s drop external table '%s'", id, name);
    qv::Status st = dropExternalTable(name, *s.conn);
    if (!st.ok()) Glogger().Errorf("Failed to drop external table '%s'\n%v", name, st);
  }
  if (!closeErr.ok()) {
    std::string text = closeErr.message();
    for (const auto& r : errorRows) text += "\nError row: " + r;
    return api::CodedError(HasRPCCode(closeErr) ? static_cast<grpc::StatusCode>(closeErr.code())
                                                : grpc::StatusCode::INTERNAL,
                           text);
  }
  if (errorCount > 0 && config_->ReuseTables())
    Glogger().Errorf("Please use following query to access the detailed error:\n%s", eng->GetErrorLogSQL(start, end));
  // An aborted load loaded nothing; rejected rows never make the count negative.
  int64_t success = aborted ? 0 : task.DataCount() - errorCount;
  if (success < 0) success = 0;
  // An insert's count is what its statement wrote: the rows the database
  // took, however the client cut them into RowData.
  auto cfg = task.Config();
  if (!aborted && cfg && cfg->Output.Mode == "insert" && task.LoadedRows() >= 0) success = task.LoadedRows();
  reply->set_successcount(success);
  reply->set_errorcount(errorCount);
  for (auto& r : errorRows) reply->add_errorrows(std::move(r));
  Glogger().Debugf("session:%s closed", id);
  return qv::Status();
}

qv::Status dropExternalTable(const std::string& quoted_name, db::QVDBConnection& conn) {
  auto r = conn.Exec("DROP EXTERNAL TABLE IF EXISTS " + quoted_name);
  if (!r.ok()) return qv::ErrWrap(r.status(), "failed to drop external table: " + quoted_name);
  return qv::Status();
}

grpc::Status QvssServer::catalogCall(grpc::ServerContext* ctx, const char* method, const qv::Status& check,
                                     const std::string& sid, const char* what,
                                     const std::function<grpc::Status(const std::string&, db::QVDBConnection&)>& fn) {
  return unary(ctx, method, "", [&]() -> grpc::Status {
  QVSS_API_RETURN_IF_ERROR(check);
  auto s = session(sid);
  if (!s.ok()) return api::ToGrpcStatus(s.status());
  const std::string id = (*s)->LogID();
  Glogger().Infof("session:%s start to %s", id, what);
  std::lock_guard<std::mutex> lk((*s)->CatalogLock());
  auto conn = (*s)->CatalogConn();
  if (!conn.ok()) {
    Glogger().Errorf("session:%s %s error:%v", id, what, conn.status());
    return InternalStatus(conn.status());
  }
  grpc::Status st = fn(id, **conn);
  if (st.ok()) Glogger().Infof("session:%s %s finished", id, what);
  return st;
  });
}

grpc::Status QvssServer::ListSchema(grpc::ServerContext* ctx, const api::ListSchemaRequest* req,
                                    api::Schemas* reply) {
  return catalogCall(ctx, "/api.Qvss/ListSchema", api::CheckListSchemaRequest(*req), req->session().id(), "list schema",
                     [&](const std::string& id, db::QVDBConnection& conn) {
                       auto list = conn.ListSchema();
                       if (!list.ok()) {
                         Glogger().Errorf("session:%s list schema error:%v", id, list.status());
                         return InternalStatus(list.status());
                       }
                       for (const auto& sc : *list) {
                         auto* out = reply->add_schemas();
                         out->set_name(sc.Name);
                         out->set_owner(sc.Owner);
                       }
                       return grpc::Status::OK;
                     });
}

grpc::Status QvssServer::ListTable(grpc::ServerContext* ctx, const api::ListTableRequest* req, api::Tables* reply) {
  return catalogCall(ctx, "/api.Qvss/ListTable", api::CheckListTableRequest(*req), req->session().id(), "list table",
                     [&](const std::string& id, db::QVDBConnection& conn) {
                       auto list = conn.ListTable(req->schema());
                       if (!list.ok()) {
                         Glogger().Errorf("session:%s list table error:%v", id, list.status());
                         return InternalStatus(list.status());
                       }
                       for (const auto& t : *list) {
                         auto* out = reply->add_tables();
                         out->set_name(t.Name);
                         out->set_type(api::RelationTypeOfKind(t.Type));
                       }
                       return grpc::Status::OK;
                     });
}

grpc::Status QvssServer::DescribeTable(grpc::ServerContext* ctx, const api::DescribeTableRequest* req,
                                       api::Columns* reply) {
  return catalogCall(ctx, "/api.Qvss/DescribeTable", api::CheckDescribeTableRequest(*req), req->session().id(), "describe table",
                     [&](const std::string& id, db::QVDBConnection& conn) {
                       auto exists = conn.CheckTableExist(req->schemaname(), req->tablename());
                       if (!exists.ok()) return InternalStatus(exists.status());
                       if (!*exists)
                         return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                             "Table not found: " + req->schemaname() + "." + req->tablename());
                       auto cols = conn.DescribeTable(req->schemaname(), req->tablename());
                       if (!cols.ok()) {
                         Glogger().Errorf("session:%s describe table error:%v", id, cols.status());
                         return InternalStatus(cols.status());
                       }
                       for (const auto& c : *cols) DescribeColumn(c, reply->add_columns());
                       return grpc::Status::OK;
                     });
}

grpc::Status QvssServer::Check(grpc::ServerContext* ctx, const health::HealthCheckRequest*,
                               health::HealthCheckResponse* reply) {
  return unary(ctx, "/grpc.health.v1.Health/Check", "", [&] {
    reply->set_status(health::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  });
}

grpc::Status QvssServer::Watch(grpc::ServerContext* ctx, const health::HealthCheckRequest* req,
                               grpc::ServerWriter<health::HealthCheckResponse>* writer) {
  if (auto g = guard(ctx); !g.ok()) return g;
  // Each watch holds a thread for the life of its connection's client.
  auto slot = watches_.Open(config_ ? config_->GetMaxJobStreams() : ::common::Config::kDefaultMaxJobStreams,
                            "/grpc.health.v1.Health/Watch");
  if (!slot.ok()) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, slot.status().message());
  const std::string peer = ctx->peer();
  if (!peer.empty()) {
    std::lock_guard<std::mutex> lk(peersMu_);
    peers_[peer] = std::make_shared<peerInfo>();
  }
  Glogger().Debugf("watch health status for service: %s, peerAddr: %s", req->service(), peer);
  health::HealthCheckResponse resp;
  resp.set_status(health::HealthCheckResponse::SERVING);
  Glogger().Debugf("send service status: %v", "SERVING");
  if (!writer->Write(resp)) return grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended.");
  // Nothing else ever changes the status: wait for the end of the stream.
  while (!ctx->IsCancelled()) std::this_thread::sleep_for(kWatchPoll);
  if (!peer.empty()) tearDown(peer);
  return grpc::Status(grpc::StatusCode::CANCELLED, "Session has ended.");
}

void QvssServer::tearDown(const std::string& peer) {
  std::shared_ptr<peerInfo> info;
  {
    std::lock_guard<std::mutex> lk(peersMu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    info = it->second;
    peers_.erase(it);
  }
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(info->mu);
    ids = info->ids;
  }
  for (const auto& id : ids) {
    auto [s, ok] = sessions_->GetSession(id);
    if (!ok) continue;
    Glogger().Infof("force close session %s", s->LogID());
    endLoad(*s);
    (void)sessions_->DelSession(id);
  }
}

}  // namespace qvss::controller
