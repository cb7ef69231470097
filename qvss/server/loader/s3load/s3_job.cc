#include "qvss/server/loader/s3load/s3_job.h"

#include <cctype>
#include <thread>

#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/db/pseudo_connection.h"
#include "qvss/utils/db/quote.h"

namespace qvss::s3load {

namespace {

// The segments read the objects themselves, as the endpoint serves them: no
// record frames. A custom format's function therefore reads those bytes
// directly instead of behind the record container, and JSON lines and
// simple delimited lines are read by the unframed line reader text_in.
class ObjectCustomFormat : public format::Format {
 public:
  ObjectCustomFormat(std::string name, std::vector<std::string> options)
      : name_(std::move(name)), options_(std::move(options)) {}
  qv::Result<format::FDataPtr> FormatData(const format::FPool*, format::Bytes) const override {
    return qv::NewError("s3 objects are read by the segments, not framed by the job");
  }
  std::string GetFormat() const override { return "CUSTOM"; }
  std::string GetFormatFunction() const override { return name_; }
  std::vector<std::string> GetFormatOption() const override { return options_; }

 private:
  std::string name_;
  std::vector<std::string> options_;
};

qv::Result<std::shared_ptr<const format::Container>> NewObjectContainer(const shared::SourceDataFormatter* content) {
  std::shared_ptr<ObjectCustomFormat> object;
  if (const auto* c = dynamic_cast<const shared::CustomSourceDataFormat*>(content)) {
    object = std::make_shared<ObjectCustomFormat>(c->Name, c->Options);
  } else if (const auto* j = dynamic_cast<const shared::JSONSourceDataFormat*>(content); j && j->IsJsonl) {
    // One document a line, whole, into the one column.
    object = std::make_shared<ObjectCustomFormat>("text_in", std::vector<std::string>{"delimiter='off'", "escape='off'"});
  } else if (const auto* d = dynamic_cast<const shared::DelimitedSourceDataFormat*>(content);
             d && d->Delimiter.size() == 1 && d->Quote.empty() && d->EolPrefix.empty() && d->Escape.size() <= 1 &&
             d->Delimiter != "'" && d->Escape != "'") {
    object = std::make_shared<ObjectCustomFormat>(
        "text_in", std::vector<std::string>{"delimiter='" + d->Delimiter + "'",
                                            "escape='" + (d->Escape.empty() ? std::string("off") : d->Escape) + "'"});
  }
  if (!object) return common::NewInputContainer(content, nullptr);
  QV_ASSIGN_OR_RETURN(auto f, format::NewSingleFormatContainer(object, format::kLocationValue, content->GetColumns()));
  return std::shared_ptr<const format::Container>(f);
}

// Where the protocol options of an s3 URL begin: at the first blank that is
// followed by "name=". npos when the URL has none.
size_t OptionsStart(const std::string& url) {
  for (size_t b = url.find(' '); b != std::string::npos; b = url.find(' ', b + 1)) {
    size_t i = b + 1;
    if (i < url.size() && (std::isalpha(static_cast<unsigned char>(url[i])) || url[i] == '_')) {
      while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '_')) ++i;
      if (i < url.size() && url[i] == '=') return b;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string LocationURL(const std::string& url) {
  // The LOCATION separates the URL from its options by blanks, and its
  // reader decodes the URL once: a blank (or control character) that the
  // user wrote in the key prefix travels percent-encoded, and what the user
  // wrote percent-encoded travels as written, so the prefix the reader
  // lists by is the whole prefix the user wrote, decoded once.
  const size_t opts = OptionsStart(url);
  std::string head = url.substr(0, opts);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  std::string out;
  for (unsigned char c : head) {
    if (c <= 0x20 || c == 0x7f)
      out += qv::Sprintf("%%%02X", static_cast<unsigned>(c));
    else
      out += static_cast<char>(c);
  }
  if (opts != std::string::npos) out += url.substr(opts);
  return out;
}

const qv::Status ErrEmptyJobConfig = qv::NewError("empty job config");

qv::Result<std::shared_ptr<S3Job>> NewJob(const JobOptions& options) {
  if (!options.Config) return ErrEmptyJobConfig;
  std::shared_ptr<S3Job> j(new S3Job());
  j->info_ = common::NewJobInfo(JobType::S3Source, options.Id, options.Name, options.Yaml, *options.Config,
                                options.Config->GetConfigKey());
  // An S3 job takes nothing from a SCHEDULE section.
  JobInfo plain;
  j->info_.MaxRetries = plain.MaxRetries;
  j->info_.RetryInterval = plain.RetryInterval;
  j->info_.RunningDuration = plain.RunningDuration;
  j->info_.AutoStopRestartInterval = plain.AutoStopRestartInterval;
  j->info_.MaxRestartTimes = plain.MaxRestartTimes;
  j->info_.QuitAtEOFAfter = plain.QuitAtEOFAfter;
  j->config_ = options.Config;
  j->serverConfig_ = options.ServerConfig;
  j->qvfdistServer_ = options.QvfdistServer;
  return j;
}

bool S3Job::encrypted() const {
  if (!serverConfig_) return false;
  const auto& cert = serverConfig_->Qvfdist.Certificate;
  return cert && !cert->KeyFile.empty() && !cert->CertFile.empty();
}

std::string S3Job::Location() const {
  std::string loc = LocationURL(config_->Source.URL);
  if (config_->Source.S3Param) {
    std::string addr;
    if (serverConfig_) addr = qv::Sprintf("%s:%v", serverConfig_->Qvfdist.Host, serverConfig_->Qvfdist.Port);
    // The parameter URL carries the job's session token as its user name.
    loc += qv::Sprintf(" config_server=%s://%s@%s/%s", encrypted() ? "https" : "http", qvfdistToken_, addr,
                       kParameterPath);
  }
  return loc;
}

qv::Status S3Job::Prepare(const qv::Context& ctx, const JobInitOptions* options) {
  std::lock_guard<std::mutex> lk(mu_);
  // Before anything that can fail: see LoadTxnKeeper::Take.
  const qv::Status owned = loadTxn_.Take(options, info_.ID);
  return common::PrepareLoadJob(*this, serverConfig_.get(), info_, "S3 job failed to prepare", ctx,
                                [this, owned](const qv::Context& c) {
                                  QV_RETURN_IF_ERROR(owned);
                                  qv::Status st = prepare(c);
                                  // The run puts its own context on the connection.
                                  if (dbconn_) (void)dbconn_->SetContext(qv::Context::Background());
                                  return st;
                                },
                                [this] { clean(); });
}

qv::Status S3Job::checkS3Protocol() {
  for (const char* fn : {"read_from_s3", "write_to_s3"}) {
    std::vector<std::optional<std::string>> v;
    QV_RETURN_IF_ERROR(db::SelectInto(
        *dbconn_, &v, qv::Sprintf("SELECT EXISTS(SELECT * FROM pg_proc WHERE proname = %s);", db::QuoteLiteral(fn))));
    if (v.empty() || v[0].value_or("") != "t") return qv::NewError(qv::Sprintf("s3 function %s does not exist!", fn));
  }
  std::vector<std::optional<std::string>> v;
  QV_RETURN_IF_ERROR(
      db::SelectInto(*dbconn_, &v, "SELECT EXISTS(SELECT * FROM pg_extprotocol WHERE ptcname = 's3');"));
  if (v.empty() || v[0].value_or("") != "t") return qv::NewError("s3 protocol does not exist!");
  return qv::Status();
}

qv::Status S3Job::prepare(const qv::Context& ctx, bool dry) {
  const auto& in = config_->Input;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const format::Container> fmt,
                      NewObjectContainer(in.Content.get()));
  if (!dry) {
    common::DefaultConnectionFactory factory;
    QV_RETURN_IF_ERROR(
        common::OpenJobConnection(ctx, config_->DBConnection, info_.Name, serverConfig_.get(), factory, &dbconn_));
    // As the file job's: the preparation's statements answer to its context.
    (void)dbconn_->SetContext(ctx);
  }
  QV_RETURN_IF_ERROR(checkS3Protocol());
  // Over plain qvfdist the parameter text, credentials included, travels
  // unencrypted to the segments.
  if (config_->Source.S3Param && !encrypted() &&
      (!config_->Source.S3Param->Secret.empty() || !config_->Source.S3Param->Token.empty()))
    Warnf("the s3 credentials of job %s travel in the clear over qvfdist; configure a qvfdist certificate to "
          "encrypt them",
          info_.Name);

  auto cfg = std::make_shared<ext::ExternalTableEngineConfig>();
  cfg->ExtTableConfig = common::ExtTableConfigFor(serverConfig_.get(), kPrefix, config_->GetConfigKey(), this, qvfdistToken_);
  cfg->ExtTableConfig.S3URL = Location();
  cfg->Reuse = serverConfig_ && serverConfig_->ReuseTables();
  cfg->QvfdistServer = qvfdistServer_;
  auto eng = std::make_shared<ext::ExternalTableEngine>(dbconn_, cfg);
  eng->SetLogger(std::make_shared<services::JobLogger>(*this));
  QV_RETURN_IF_ERROR(eng->Init(*config_, *fmt));
  QV_RETURN_IF_ERROR(eng->Check());
  loadengine_ = eng;
  Debugf("Job %s created to load from %v", info_.Name, config_->Source.URL);
  if (dry) return qv::Status();

  QV_ASSIGN_OR_RETURN(std::string id, loadengine_->GetEngineUniqueID());
  urlPrefix_ = qv::Sprintf("/%s%s", kParameterPath, id);
  auto session = std::make_shared<qvfdist::ReadSession>(urlPrefix_, qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  session->SetInput(s3config::Format2Ini(config_->Source.S3Param.get()));
  qv::Status st = qvfdistServer_->SessionAttach(session);
  if (!st.ok()) {
    urlPrefix_.clear();
    return st;
  }
  session_ = session;
  return qv::Status();
}

qv::Status S3Job::run(const qv::Context& ctx, std::string& start_time, bool& committed) {
  QV_ASSIGN_OR_RETURN(bool over, loadTxn_.BeginRun(*this, *dbconn_, info_.ID));
  if (over) {
    // An earlier run's load is in: only its teardown is left to run.
    committed = true;
    return qv::Status();
  }
  auto task = db::NewPrepareTeardownTask(config_->Task.PrepareStatement, config_->Task.TeardownStatement, dbconn_);
  QV_RETURN_IF_ERROR(task->ExecuteTask(ctx, db::PREPARE_TASK));
  QV_RETURN_IF_ERROR(loadengine_->Begin());
  QV_ASSIGN_OR_RETURN(start_time, dbconn_->GetDBTime());
  engine::ExecuteResult rows;
  QV_RETURN_IF_ERROR(loadengine_->Execute(&rows));
  QV_ASSIGN_OR_RETURN(std::string end, dbconn_->GetDBTime());
  // Counted before the commit, as the file job does: nothing may fail a run
  // whose rows are committed.
  QV_ASSIGN_OR_RETURN(int64_t rejected, loadengine_->GetRejected(start_time, end));
  QV_RETURN_IF_ERROR(loadTxn_.RecordBeforeCommit(*dbconn_, info_.ID));
  if (stopped_.load()) return ErrStoppedByUser;
  QV_RETURN_IF_ERROR(qvss::CheckCommitGuard(ctx));
  QV_RETURN_IF_ERROR(loadTxn_.Commit(*loadengine_));
  committed = true;
  common::CountLoad(*this, info_.Name, rows, rejected, totalAffectedRows_, totalRejectedRows_);
  int64_t loaded = 0;
  for (const auto& [t, n] : rows) loaded += n;
  if (loaded == 0 && rejected == 0) {
    // The database lists the objects itself and says nothing of how many it
    // found: a load of nothing most often means a prefix that matches none.
    const std::string& url = config_->Source.URL;
    std::string head = url.substr(0, OptionsStart(url));
    size_t bucket = head.find('/', head.find("://") == std::string::npos ? 0 : head.find("://") + 3);
    size_t key = bucket == std::string::npos ? std::string::npos : head.find('/', bucket + 1);
    std::string prefix = key == std::string::npos ? "" : head.substr(key + 1);
    Warnf("Job %s loaded no rows: no object matches the prefix \"%s\" of %s, or its objects hold no rows",
          info_.Name, prefix, url);
  }
  return qv::Status();
}

qv::Status S3Job::Do(const qv::Context& ctx0) {
  qv::Context ctx = NewContextWithLogger(ctx0);
  stopped_ = 0;
  std::string start;
  std::jthread watcher = common::WatchStop(ctx, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = 1;
  });
  (void)dbconn_->SetContext(ctx);
  bool committed = false;
  qv::Status result = run(ctx, start, committed);
  watcher.request_stop();
  watcher.join();
  // The stop cancelled the statement in progress; the rollback and the
  // teardown must still run.
  (void)dbconn_->SetContext(qv::Context::Background());
  result = common::EndLoadRun(*this, ctx, *loadengine_, dbconn_, config_->Task.PrepareStatement,
                              config_->Task.TeardownStatement, info_.Name, start, result, committed,
                              stopped_.load() != 0);
  common::PrintFinalStatus(*this, info_.ID, info_.Name, result);
  {
    std::lock_guard<std::mutex> lk(mu_);
    clean();
  }
  return result;
}

void S3Job::clean() {
  if (!urlPrefix_.empty() && session_ && qvfdistServer_) qvfdistServer_->SessionDetach(*session_);
  session_.reset();
  urlPrefix_.clear();
  if (loadengine_) logIfError(loadengine_->Clean(), "S3 job failed to clean engine");
  if (dbconn_) logIfError(dbconn_->Close(), "S3 job failed to clean db connection");
  CloseLogger();
}

qv::Status S3Job::dryRunDo(const qv::Context& ctx) {
  stopped_ = 0;
  std::jthread watcher = common::WatchStop(ctx, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = 1;
  });
  (void)dbconn_->SetContext(ctx);
  auto run = [&]() -> qv::Status {
    QV_RETURN_IF_ERROR(loadengine_->Begin());
    QV_ASSIGN_OR_RETURN(std::string start, dbconn_->GetDBTime());
    engine::ExecuteResult rows;
    QV_RETURN_IF_ERROR(loadengine_->Execute(&rows));
    QV_ASSIGN_OR_RETURN(std::string end, dbconn_->GetDBTime());
    QV_RETURN_IF_ERROR(loadengine_->Commit());
    const int64_t rejected = common::DryRunRejected(*this, *loadengine_, start, end);
    for (const auto& [t, n] : rows) Infof("Job %s finished, inserted %v, rejected %v", info_.Name, n, rejected);
    return qv::Status();
  };
  qv::Status result = run();
  watcher.request_stop();
  watcher.join();
  if (stopped_.load()) result = ErrStoppedByUser;
  if (!result.ok()) (void)loadengine_->Rollback();
  return result;
}

qv::Result<std::string> S3Job::DryRunDescription(const qv::Context& ctx) {
  auto pseudo = db::NewPseudoConnection();
  dbconn_ = pseudo;
  common::DefaultConnectionFactory factory;
  std::shared_ptr<db::QVDBConnection> real;
  QV_RETURN_IF_ERROR(common::OpenJobConnection(ctx, config_->DBConnection, info_.Name, serverConfig_.get(), factory,
                                               &real, false));
  qv::Status st = pseudo->SetConnection(real);
  if (!st.ok()) {
    (void)real->Close();
    return st;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    st = prepare(ctx, true);
    if (!st.ok()) {
      clean();
      return qv::ErrWrap(st, "S3 job failed to prepare");
    }
  }
  st = dryRunDo(ctx);
  if (st.ok()) {
    auto table = loadengine_->GetEngineUniqueID();
    pseudo->Append("error sql query: %s", {loadengine_->GetErrorLogSQL("", "")});
    if (table.ok()) {
      pseudo->Append("clean up error table: SELECT qv_truncate_error_log('%s')", {format::SQLLiteralBody(*table)});
    }
    if (!config_->Task.PrepareStatement.empty()) pseudo->Append("prepare sql: %s", {config_->Task.PrepareStatement});
    if (!config_->Task.TeardownStatement.empty())
      pseudo->Append("teardown sql: %s", {config_->Task.TeardownStatement});
  }
  std::string report = pseudo->ToString();
  {
    std::lock_guard<std::mutex> lk(mu_);
    clean();
  }
  QV_RETURN_IF_ERROR(st);
  Description d;
  d.JobID = info_.ID;
  d.JobName = info_.Name;
  d.JobType = "S3Job";
  d.Result = report;
  return d.Yaml();
}

qv::Status S3Job::DryRun(const google::protobuf::Message*, DryRunStream& stream) {
  QV_ASSIGN_OR_RETURN(std::string yaml, DryRunDescription(stream.Context()));
  return stream.Send(yaml);
}

qv::Result<std::shared_ptr<api::JobInfo>> S3Job::PBInfo() const {
  return common::PBInfoFor("S3Job", info_, totalAffectedRows_.load(), totalRejectedRows_.load());
}

}  // namespace qvss::s3load
