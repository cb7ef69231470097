/*
 * Runs an unload on two tracks that meet in a chain of flows: a statement thread makes the
 * database push rows in through Put, while the thread in Do pulls them out batch by batch through
 * the target writer. Prepare links the chain as reader, throttle, batch, writer and attaches the
 * write session last, when everything a post needs is in place. Closing the reader is the common
 * end signal, used when the statement ends, when the context ends and during clean-up. Do finishes
 * by cleaning up, which drops the reader and closes the connection, so each run needs its own
 * successful Prepare.
 */
#include "qvss/server/loader/common/target_job.h"

#include <sstream>

#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/engine/mapping.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/server/loader/common/tuple.h"
#include "qvss/utils/codec/csv/csv.h"
#include "qvss/utils/db/quote.h"
#include "qvss/utils/exttable/exttable.h"
#include "qvss/utils/flow/throttle.h"

namespace qvss::common {

namespace {
// A statement given as text.
class TextQuery : public db::SQLQuery {
 public:
  explicit TextQuery(std::string text) : text_(std::move(text)) {}
  std::string Construct() const override { return text_; }
  bool IsDDL() const override { return false; }

 private:
  std::string text_;
};
}  // namespace

// Columns id and Name give FORCE QUOTE "id","Name". With non-NULL values quoted, an unquoted empty
// field in a posted body stands for NULL and a quoted one for the empty string, a difference that
// Put carries over into the tuples.
std::string ForceQuoteOption(const std::vector<db::ColumnAttribute>& columns) {
  // Quoted identifiers: an unquoted name would be folded to lower case and
  // miss a mixed-case column.
  std::string out = "FORCE QUOTE ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ",";
    out += db::QuoteIdentifier(columns[i].ColumnName);
  }
  return out;
}

// The watcher goes first because its callback calls Close on this object. The statement thread
// takes no stop request, so its join lasts until the INSERT returns; the thread uses conn_ and
// executor_, which must outlive it.
QVDBSourceReader::~QVDBSourceReader() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (statement_.joinable()) statement_.join();
}

// Returns OK at once, before the statement has done any work. A failure of the statement shows up
// later, through Err.
qv::Status QVDBSourceReader::Start(const qv::Context& ctx) {
  statement_ = std::jthread([this] {
    auto r = executor_->Exec(*conn_);
    if (!r.ok()) {
      Errorf("execute executor in QVDBSourceReader error,err:%v", r.status());
      // The error is stored before Close, so whoever sees the flow end because the statement
      // failed finds the reason in Err. The lock must be released by then, since Close takes the
      // same mutex exclusively.
      std::unique_lock<std::shared_mutex> lk(mu_);
      err_ = r.status();
    } else {
      Infof("execute executor in QVDBSourceReader successfully");
    }
    // Needed after success as well as failure: the end of the statement is the end of the data,
    // and closing the flow is how the consuming side learns of it.
    Close();
  });
  watcher_ = WatchStop(ctx, [this] { Close(); });
  return qv::Status();
}

// The shared lock is held through the downstream Put, so segments decode in parallel while Close
// can wait for those still inside. Nothing goes downstream until every buffer of the item is
// decoded, so one malformed record rejects the whole item, including the tuples decoded before it.
int64_t QVDBSourceReader::Put(const qv::Context& ctx, flow::FlowDataPtr& item) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (closed_) return -1;
  std::vector<TuplePtr> tuples;
  for (auto& buf : item->GetData()) {
    std::istringstream in{std::string(buf->View())};
    csv::Reader r(in);
    r.FieldsPerRecord = -1;
    // A NULL in a one-column row arrives as an empty line, which would otherwise look like a blank
    // line and not like a row. With two or more columns a row has at least one delimiter, so the
    // case can't arise.
    r.EmptyLineIsNull = columns_.size() == 1;
    std::vector<csv::Element> rec;
    for (;;) {
      qv::Status st = r.Read(rec);
      if (st.Is(csv::ErrEOF)) break;
      if (!st.ok()) {
        Errorf("unexpected error when decoding tuple in QVDBSourceReader,err:%v,body:%s", st, buf->View());
        return -1;
      }
      auto t = std::make_shared<TupleImpl>();
      // Fields are matched to columns by position. Surplus fields are ignored, and columns beyond
      // a short record are absent from the tuple, which differs from being present with NULL.
      for (size_t j = 0; j < rec.size() && j < columns_.size(); ++j) {
        if (rec[j].Null)
          t->AddColumn(columns_[j].ColumnName, columns_[j].DatabaseTypeName(), std::nullopt);
        else
          t->AddColumn(columns_[j].ColumnName, columns_[j].DatabaseTypeName(), rec[j].Value);
      }
      tuples.push_back(std::move(t));
    }
  }
  flow::FlowDataPtr out = std::make_unique<TupleFlowData>(std::move(tuples));
  return downstream_->Put(ctx, out);
}

void QVDBSourceReader::Close() {
  // The statement thread, the watcher, Do and clean may all get here; only the first caller does
  // the work. Later callers return at once and don't wait for the first to finish.
  if (closing_.exchange(true)) {
    Infof("qvdb source reader of job has already closed");
    return;
  }
  Infof("close qvdb source reader");
  // Puts waiting in the downstream flow hold the lock shared: closing the
  // flow first ends them (they answer -1 and the segments' posts fail).
  if (downstream_) downstream_->Close();
  std::unique_lock<std::shared_mutex> lk(mu_);
  closed_ = true;
}

qv::Status QVDBSourceReader::Err() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return err_;
}

QorvaneSourceForeignTargetJob::QorvaneSourceForeignTargetJob(JobInfo info,
                                                             std::shared_ptr<const ::common::Config> server_config,
                                                             std::shared_ptr<qvfdist::Server> qvfdist_server,
                                                             std::shared_ptr<ForeignTargetJob> plugin)
    : info_(std::move(info)),
      serverConfig_(std::move(server_config)),
      qvfdistServer_(std::move(qvfdist_server)),
      plugin_(std::move(plugin)) {}

QorvaneSourceForeignTargetJob::~QorvaneSourceForeignTargetJob() = default;

qv::Status QorvaneSourceForeignTargetJob::Prepare(const qv::Context& ctx, const JobInitOptions* options) {
  qv::Status st;
  {
    std::lock_guard<std::mutex> lk(mu_);
    st = prepare(ctx, options);
  }
  if (st.ok()) return st;
  // A failure can leave just some of the members built. The clean-up tests the reader, session,
  // writer, table name and connection before using them, so it can follow a failure at any step.
  qv::Status wrapped = qv::ErrWrap(st, "job failed to prepare");
  clean();
  return wrapped;
}

qv::Status QorvaneSourceForeignTargetJob::prepare(const qv::Context& ctx0, const JobInitOptions* options) {
  if (serverConfig_ && !serverConfig_->GetSplitLogByJob().empty()) {
    services::LoggerOption o;
    o.ProgramName = "qvss-" + info_.Name;
    o.Dir = serverConfig_->GetLoggingDir();
    o.BackendLevel = serverConfig_->GetBackendLogLevel();
    o.FrontendLevel = serverConfig_->GetFrontendLogLevel();
    auto own = services::NewJobLogger(o);
    SetLoggerJobId(info_.ID);
    if (!own.ok()) return own.status();
    SetLogger(**own);
  } else {
    SetLogger(GloggerShared());
  }
  SetLoggerJobId(info_.ID);
  qv::Context ctx = NewContextWithLogger(ctx0);
  // This copies the JobLogger part of the job, as the similar calls below do, so the logger and
  // job id have to be set before this point.
  plugin_->SetJobLogger(std::make_shared<services::JobLogger>(*this));
  initOptions_ = options ? *options : JobInitOptions{};
  QV_RETURN_IF_ERROR(OpenJobConnection(ctx, plugin_->GetDatabaseConnectionConfig(), info_.Name, serverConfig_.get(),
                                       *connectionFactory_, &databaseConnection_));
  auto throttle = std::make_shared<flow::ThrottleImpl>(info_.Name, std::make_shared<services::JobLogger>(*this));
  // Needs the open connection, and sets writableExternalTable_, from which the session path below
  // is formed.
  QV_RETURN_IF_ERROR(buildSourceReader(ctx));
  sourceReader_->LinkDownstream(throttle);
  shared::ConfigCommit commit = plugin_->GetBatchCommitOptions();
  batchFlow_ = std::make_shared<Batch>(commit.MaxRow, commit.Interval);
  batchFlow_->LinkUpstream(throttle);
  auto w = plugin_->InitTargetWriter();
  if (!w.ok()) return w.status();
  targetWriter_ = *w;
  targetWriter_->LinkUpstream(batchFlow_);
  auto session = std::make_shared<qvfdist::WriteSession>(
      qv::Sprintf("/%s/%s", plugin_->GetExternalTablePrefix(), writableExternalTable_), qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  session->SetOutput(std::static_pointer_cast<flow::PutFlow>(sourceReader_));
  QV_RETURN_IF_ERROR(qvfdistServer_->SessionAttach(session));
  // Kept only after the attach succeeded, so that the clean-up never detaches a session the server
  // did not accept.
  qvfdistSession_ = session;
  return qv::Status();
}

// Joins the inputs into one statement: two inputs with queries q1 and q2 give (q1) UNION ALL (q2).
// An input's own query takes precedence; its table, mapping and filter are used only when that
// query is empty.
qv::Status QorvaneSourceForeignTargetJob::buildSourceReader(const qv::Context& ctx) {
  std::string query;
  bool first = true;
  for (shared::ConfigQorvaneInput* in : plugin_->GetConfigCommonContainer().GetQorvaneInputs()) {
    std::string part;
    if (!in->Query.empty()) {
      part = in->Query;
    } else {
      QV_ASSIGN_OR_RETURN(auto mapping,
                          engine::CreateMapping(*databaseConnection_, in->Schema, in->Mapping.items, in->Transformer,
                                                {}, {}, {}));
      // Without a mapping, each column of the table is selected as itself, in the order the table
      // description gives them.
      if (!mapping) {
        auto described = databaseConnection_->DescribeTable(in->Schema, in->Table);
        if (!described.ok()) return described.status();
        auto m = std::make_shared<engine::SimpleExpressionMapping>();
        for (const auto& c : *described) m->AddMapping(c.ColumnName, db::QuoteIdentifier(c.ColumnName));
        mapping = m;
      }
      part = mapping->ToSelectQuery(*db::NewTableExpression(in->Schema, in->Table), true, in->Filter, "")->Construct();
    }
    query += first ? "(" + part + ")" : " UNION ALL (" + part + ")";
    first = false;
  }
  // The table must exist first: the INSERT names it, and the check below runs against that INSERT.
  // The returned columns are in the query's output order, which Put relies on when it matches
  // fields by position.
  QV_ASSIGN_OR_RETURN(auto columns, createWritableTable(ctx, query));
  auto exec = executor::NewSimpleExecutor(
      {std::make_shared<TextQuery>(qv::Sprintf("INSERT INTO %s (%s)", writableExternalTable_, query))});
  if (!initOptions_.SkipExplain) QV_RETURN_IF_ERROR(exec->Check(*databaseConnection_));
  sourceReader_ = std::make_shared<QVDBSourceReader>(databaseConnection_, exec, std::move(columns));
  sourceReader_->SetLogger(std::make_shared<services::JobLogger>(*this));
  return qv::Status();
}

// Finds the query's column names and types by creating a temporary table from it with limit 0,
// which has the columns but no rows. The writable external table is then modelled on that table.
qv::Result<std::vector<db::ColumnAttribute>> QorvaneSourceForeignTargetJob::createWritableTable(
    const qv::Context& ctx, const std::string& query) {
  db::TablePtr tmp = db::NewTempTableExpression();
  if (!tmp) return qv::NewError("no random source for a temporary table name");
  const std::string create = qv::Sprintf("CREATE %s TABLE %s as (%s limit 0)", "TEMP", tmp->String(), query);
  auto made = databaseConnection_->Exec(create);
  if (!made.ok()) {
    Infof("%s", create);
    return made.status();
  }
  // Drops the temporary table on every way out from here, after the external table modelled on it
  // has been created. The result is ignored because a destructor has no way to return it.
  struct Drop {
    db::QVDBConnection& c;
    std::string t;
    ~Drop() { (void)c.Exec(qv::Sprintf("DROP %s TABLE IF EXISTS %s", "", t)); }
  } drop{*databaseConnection_, tmp->String()};
  auto schema = databaseConnection_->CurrentTempSchema();
  if (!schema.ok()) return qv::ErrWrap(schema.status(), "failed to find the temporary schema");
  auto cols = databaseConnection_->DescribeTable(*schema, tmp->GetRawName());
  if (!cols.ok()) return qv::ErrWrap(cols.status(), "failed to describe the temporary table");
  if (cols->empty()) return qv::Errorf("temporary table %s has no columns", tmp->String());

  exttable::ExternalTableConfig ec =
      ExtTableConfigFor(serverConfig_.get(), plugin_->GetExternalTablePrefix(), plugin_->GetConfigKey(), this,
                        qvfdistToken_);
  shared::ConfigCommonContainer& cfg = plugin_->GetConfigCommonContainer();
  // The external table goes into the metadata schema if one is configured, otherwise into the
  // schema of the first input.
  std::string work = cfg.GetMetadata() ? cfg.GetMetadata()->Schema : "";
  if (work.empty()) {
    auto inputs = cfg.GetQorvaneInputs();
    if (!inputs.empty()) work = inputs[0]->Schema;
  }
  auto desc = std::make_shared<exttable::QvfdistExtTableDesc>();
  desc->SetWritable(true).SetSourceSchema("").SetSourceTable(tmp->GetRawName()).SetDestSchema(work);
  desc->SetFormat("CSV").SetOption(ForceQuoteOption(*cols)).SetConfig(ec);
  const bool reuse = serverConfig_ && serverConfig_->ReuseTables();
  QV_RETURN_IF_ERROR(desc->DecideDestSchemaAndTable(work, !reuse));
  // Runs under a background context, so cancelling the caller's context does not reach the
  // creation of the table.
  QV_ASSIGN_OR_RETURN(auto table, exttable::CreateExtTable(NewContextWithLogger(qv::Context::Background()), desc,
                                                           *databaseConnection_, reuse));
  writableExternalTable_ = table.Table().String();
  (void)ctx;
  return *cols;
}

qv::Result<int64_t> QorvaneSourceForeignTargetJob::doJobBatch(const qv::Context& ctx, int64_t n) {
  Debugf("Start batch %v", n);
  qv::ContextWithCancel bc = qv::WithCancel(ctx);
  batchFlow_->Start(bc.ctx);
  // Common exit of a batch: cancels the batch's own context and waits for the batch to end, then
  // hands the given status back unchanged. The job's context stays alive for the next batch.
  auto finish = [&](qv::Status err) -> qv::Status {
    if (!err.ok()) Errorf("err exec job batch. %v+", err);
    bc.Cancel();
    BatchQuitReason r = batchFlow_->Wait();
    Debugf("batch %v finished,reason:%v", n, r);
    return err;
  };
  qv::Status st = targetWriter_->Write(ctx);
  if (!st.ok()) return finish(qv::ErrWrap(st, "Failed to execute batch"));
  // Last check before the batch becomes permanent; if it fails, the writer's Commit is not called.
  st = qvss::CheckCommitGuard(ctx);
  if (!st.ok()) return finish(st);
  st = targetWriter_->Commit();
  if (!st.ok()) return finish(st);
  (void)finish(qv::Status());
  // Read after finish has waited for the batch, when its row count no longer changes.
  const int64_t rows = batchFlow_->Rows();
  // The total starts at -1 for "no count yet", so a plain sum would be one short: -1 + 500 is 499.
  // Load and store are separate steps, which works because only this method writes the total, on
  // the run's own thread.
  int64_t v = totalAffectedRows_.load();
  AddCount(v, rows);
  totalAffectedRows_ = v;
  st = EmitBatchFinishedEvent(*this, info_, totalAffectedRows_.load(), totalRejectedRows_.load());
  if (!st.ok()) {
    Errorf("err exec job batch. %v+", st);
    return st;
  }
  return rows;
}

qv::Status QorvaneSourceForeignTargetJob::Do(const qv::Context& ctx0) {
  qv::Context ctx = NewContextWithLogger(ctx0);
  stopped_ = 0;
  // Has to precede Start, because segments may post as soon as the statement runs.
  qvfdistSession_->SetContext(ctx);
  qv::Status result = sourceReader_->Start(ctx);
  std::jthread watcher;
  int64_t total = 0;
  if (result.ok()) {
    watcher = WatchStop(ctx, [this] {
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = 1;
    });
    for (int64_t n = 0;; ++n) {
      auto r = doJobBatch(ctx, n);
      if (!r.ok()) {
        result = r.status();
        break;
      }
      total += *r;
      // Tested after the batch, so at least one batch runs, even for a query without rows.
      if (batchFlow_->IsDrained()) break;
    }
    Debugf("Data loading of job %s finished", info_.Name);
    // The statement's error counts once its task has ended.
    if (result.ok()) {
      sourceReader_->Close();
      qv::Status e = sourceReader_->Err();
      if (!e.ok()) result = e;
    }
    Infof("Job finished: %s, total rows:%d", info_.Name, total);
  }
  // Joined before mu_ is taken below: the watcher's callback locks mu_ itself, and joining it with
  // the lock held could deadlock.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  // A real error takes precedence over a stop. The context is tested as well as stopped_, because
  // the watcher may have been told to quit before it noticed the end of the context.
  if (!result.ok())
    Errorf("Job %s failed: %s", info_.Name, result.message());
  else if (stopped_.load() || ctx.Done())
    result = ErrStoppedByUser;
  std::lock_guard<std::mutex> lk(mu_);
  clean();
  return result;
}

// Order matters: closing the reader first ends the posts still waiting in the flow, and the
// external table is dropped while the connection is still open. Errors are logged and not
// returned, so one failed step doesn't keep the later ones from running. It takes no lock itself,
// as Do calls it with mu_ held.
void QorvaneSourceForeignTargetJob::clean() {
  Infof("start to clean resource of job:%v ...", info_.ID);
  if (sourceReader_) sourceReader_->Close();
  if (qvfdistSession_) qvfdistServer_->SessionDetach(*qvfdistSession_);
  // The statement task uses the connection until it ends.
  sourceReader_.reset();
  if (targetWriter_) {
    qv::Status st = targetWriter_->Close();
    if (!st.ok()) Errorf("job failed to close target writer, reason: %v", st);
  }
  if (!writableExternalTable_.empty() && databaseConnection_) {
    auto r = databaseConnection_->Exec(qv::Sprintf("DROP %s TABLE IF EXISTS %s", "EXTERNAL", writableExternalTable_));
    if (!r.ok()) Errorf("job failed to drop writable external table, reason: %v", r.status());
  }
  if (databaseConnection_) {
    qv::Status st = databaseConnection_->Close();
    if (!st.ok()) Errorf("job failed to clean db connection, reason: %v", st);
  }
  // Comes last because the steps above still write to the log.
  CloseLogger();
}

qv::Result<std::shared_ptr<api::JobInfo>> QorvaneSourceForeignTargetJob::PBInfo() const {
  return PBInfoFor("QorvaneSourceForeignTargetJob", info_, totalAffectedRows_.load(), totalRejectedRows_.load());
}

}  // namespace qvss::common
