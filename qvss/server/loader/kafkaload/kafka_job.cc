/*
 * Runs one Kafka load job from preparation to clean-up, and its dry run. Prepare opens the
 * consumers beside the database connection, works out the start offsets and attaches a session
 * through which the database reads polled data. Do then repeats doJobBatch, which loads one
 * stretch of messages in a transaction and records the offsets in the way commitMode picks. A
 * stop, a drained reader, idleness or an error ends the loop, and clean releases session,
 * connection and consumers in a fixed order. DryRun works on a recording connection and serves a
 * single poll.
 */
#include "qvss/server/loader/kafkaload/kafka_job.h"

#include <grpcpp/support/status.h>
#include <time.h>

#include <future>
#include <thread>

#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/loader/common/batch.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/services/log.h"
#include "qvss/utils/db/pseudo_connection.h"
#include "qvss/utils/db/quote.h"
#include "qvss/utils/flow/valve.h"
#include "qvss/utils/qvfdist/session.h"
#include "qvss/utils/util/util.h"

namespace qvss::kafkaload {

// Quotes and blanks are dropped and letters lowered before matching, so "SASL.Password" in quotes
// is found by its ending and ssl.key.pem by containing pem.
bool IsSecretKey(std::string_view key) {
  std::string k;
  for (char c : key)
    if (c != '"' && c != '\'' && c != ' ' && c != '\t') k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string_view pw = "password";
  return (k.size() >= pw.size() && k.compare(k.size() - pw.size(), pw.size(), pw) == 0) ||
         k.find("secret") != std::string::npos || k.find("pem") != std::string::npos;
}

// Works line by line, without parsing the YAML. A matching key keeps its name and gets the
// replacement as its value; if the value opens a block with | or >, the deeper-indented lines
// after it are dropped. So "ca.pem: |" and its certificate lines become the single line "ca.pem:
// ******" when the replacement is ******.
std::string MaskSecrets(std::string_view yaml, const std::string& replacement) {
  std::string out;
  size_t start = 0;
  size_t blockIndent = std::string::npos;  // the masked key's indent while its block value is skipped
  while (start <= yaml.size()) {
    size_t end = yaml.find('\n', start);
    std::string_view line = yaml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Dashes count as indentation, so in a list item such as "- password: x" the key starts at
    // column 2 and is recognised.
    const size_t indent = line.find_first_not_of(" \t-");
    const bool blank = indent == std::string_view::npos;
    // A blank line does not end a block value, so it is dropped too; the first line indented no
    // deeper than the key ends the block and is examined like any other.
    if (blockIndent != std::string::npos && (blank || indent > blockIndent)) {
      // a line of the masked block value: dropped
    } else {
      blockIndent = std::string::npos;
      const size_t colon = blank ? std::string_view::npos : line.find(':', indent);
      if (colon != std::string_view::npos && IsSecretKey(line.substr(indent, colon - indent))) {
        std::string_view value = line.substr(colon + 1);
        const size_t v = value.find_first_not_of(" \t");
        if (v != std::string_view::npos && (value[v] == '|' || value[v] == '>')) blockIndent = indent;
        out += std::string(line.substr(0, colon + 1)) + " " + replacement;
      } else {
        out += line;
      }
      if (end != std::string_view::npos) out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // If the text ends inside a dropped block, the masked line has already written its newline. It
  // is removed when the input had none at its end.
  if (!out.empty() && out.back() == '\n' && (yaml.empty() || yaml.back() != '\n')) out.pop_back();
  return out;
}

// Mixes the partitions into the key as four bytes each, lowest byte first, so 258 is added as 02
// 01 00 00 on any machine. The fixed width keeps lists such as {1, 23} and {12, 3} apart. The
// order of the list counts as well.
std::string generateJobkey(const std::string& key, const std::vector<int32_t>& partitions) {
  kafkaconfig::JobKeyDigest d;
  d.Add(key);
  for (int32_t p : partitions) {
    const auto v = static_cast<uint32_t>(p);
    const char le[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                        static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    d.Add(std::string_view(le, 4));
  }
  return d.Hex();
}

// Gives a job of named partitions a key different from that of the whole-topic job with the same
// configuration; newEngine builds its external table settings from it.
std::string getJobKey(kafkaconfig::ForeignSourceJobConfig& config) {
  std::string key = config.GetConfigKey();
  if (config.GetPartitions().empty()) return key;
  return generateJobkey(key, config.Source.GetPartitions());
}

qv::Result<std::shared_ptr<KafkaJob>> NewJob(const JobOptions& options) {
  if (!options.Config) return qv::NewError("empty job config");
  std::shared_ptr<KafkaJob> j(new KafkaJob());
  auto& cfg = *options.Config;
  j->info_ = common::NewJobInfo(JobType::KafkaSource, options.Id, options.Name, options.Yaml, cfg,
                                cfg.GetConfigKey());
  const auto& in = cfg.Input;
  // A dynamic_cast of a null pointer gives null, so an absent formatter counts as not custom.
  auto custom = [](const shared::SourceDataFormatter* f) {
    return dynamic_cast<const shared::CustomSourceDataFormat*>(f) != nullptr;
  };
  // Metadata, or key and value together, need the container for several formats. A lone key or
  // value uses the single-format container unless its formatter is a custom one, which goes into
  // the multi-format kind as its only source.
  if (in.Meta || (in.Key && in.Value)) {
    QV_ASSIGN_OR_RETURN(j->format_, format::NewMultiFormatContainer(in.Key.get(), in.Value.get(), in.Meta.get()));
  } else if (in.Key) {
    if (custom(in.Key.get())) {
      QV_ASSIGN_OR_RETURN(j->format_, format::NewMultiFormatContainerFromSingleSource(in.Key.get(), nullptr));
    } else {
      QV_ASSIGN_OR_RETURN(j->format_, format::NewSingleFormatContainer(in.Key.get(), format::kLocationKey));
    }
  } else if (custom(in.Value.get())) {
    QV_ASSIGN_OR_RETURN(j->format_, format::NewMultiFormatContainerFromSingleSource(nullptr, in.Value.get()));
  } else {
    QV_ASSIGN_OR_RETURN(j->format_, format::NewSingleFormatContainer(in.Value.get(), format::kLocationValue));
  }
  j->config_ = options.Config;
  j->serverConfig_ = options.ServerConfig;
  j->qvfdistServer_ = options.QvfdistServer;
  j->useMeta_ = in.Meta != nullptr;
  j->dbconn_ = options.DB;
  j->includeErrorProcessInDryrun_ = options.IncludeErrorProcessInDryRun;
  return j;
}

KafkaJob::~KafkaJob() {
  if (reader_) {
    // Close asks the workers to end and Wait lets them finish. They use members such as the flow,
    // so they must be over before those are destroyed.
    reader_->Close(true);
    reader_->Wait();
  }
}

// Load and store are separate steps, so a counter may have only one writing thread; the atomic
// type is there for readers such as PBInfo on other threads.
void KafkaJob::add(std::atomic<int64_t>& c, int64_t n) {
  int64_t v = c.load();
  common::AddCount(v, n);
  c.store(v);
}

// History in the database is tested first and overrides the consistency text. With a consumer
// group, a text other than the two tested here gives None, and doJobBatch then records no offsets.
KafkaJob::CommitMode KafkaJob::commitMode() const {
  const std::string& c = config_->GetConsistency();
  if (historyInDB_) return CommitMode::History;
  if (common::ConsistencyIs(c, "at-most")) return CommitMode::AtMost;
  if (common::ConsistencyIs(c, "at-least")) return CommitMode::AtLeast;
  return CommitMode::None;
}

// Needs the builder from newReader and must run before the offsets are loaded. Without a group the
// history tables are used whatever the consistency says; with a group they are used only for an
// empty or "strong" setting, so a group with "at-least" relies on offsets committed to Kafka.
void KafkaJob::setHistoryInDb() {
  const std::string& c = config_->GetConsistency();
  const bool group = builder_ && builder_->UseHighLevelConsumer();
  if (!group && !c.empty()) Warnf("consistency will be ignored if group.id property is not set");
  Debugf("consistency: %v", c);
  historyInDB_ = !group || c.empty() || common::ConsistencyIs(c, "strong");
}

std::vector<tableOffsets> KafkaJob::historyToTargetOffsets(const std::map<int32_t, int64_t>& offsets) {
  std::vector<tableOffsets> out;
  // A consumer group has one position per partition, so all targets get the same offsets and stand
  // level.
  for (const auto& [target, table] : KafkaGetTargetHistoryTables(*config_)) out.push_back({offsets, target});
  return out;
}

// Holds the job lock throughout, as the stop watcher in Do takes it before touching the reader. On
// failure it undoes whatever part of the preparation was reached, so the parts are tested for
// null.
qv::Status KafkaJob::Prepare(const qv::Context& ctx0, const JobInitOptions* options) {
  std::lock_guard<std::mutex> lk(mu_);
  qv::Status st;
  if (serverConfig_) st = services::SetupJobLogger(*this, *serverConfig_, info_.Name, info_.ID);
  SetLoggerJobId(info_.ID);
  if (!st.ok()) return st;
  Infof("start job, id:%s, name:%s", info_.ID, info_.Name);
  Debugf("job yml:\n%s", MaskSecrets(util::MaskJobText(info_.Yaml), "******"));
  qv::Context ctx = NewContextWithLogger(ctx0);
  st = prepare(ctx, options ? *options : JobInitOptions{});
  if (reader_) {
    Infof("close metadata consumer");
    // Done on success as well as failure: the metadata consumer serves only the preparation.
    reader_->CloseMetadataConsumerAside();
  }
  if (st.ok()) return st;
  common::PrintFinalStatus(*this, info_.ID, info_.Name, st);
  qv::Status wrapped = qv::ErrWrap(st, "ForeignSourceKafka job failed to prepare");
  Errorf("err exec job prepare, %+v", wrapped);
  if (session_ && qvfdistServer_) qvfdistServer_->SessionDetach(*session_);
  session_.reset();
  closeReaderAndDB();
  if (reader_) {
    // The consumers may be closed only after the workers have ended, since a worker could still be
    // polling one.
    reader_->Wait();
    reader_->closeConsumers();
  }
  return wrapped;
}

qv::Status KafkaJob::prepare(const qv::Context& ctx, const JobInitOptions& options) {
  initOptions_ = options;
  reader_.reset();
  // The batch holds raw pointers to the flow and the history store, so a leftover one has to go
  // before both are replaced below.
  batch_.reset();
  // The requested offset is checked before anything is opened, so a bad request fails without
  // touching the brokers or the database.
  QV_ASSIGN_OR_RETURN(offset_, newJobOffsetOptions(options.OffsetType, options.OffsetValue));
  // The brokers' side (metadata, broker check, watermarks, consumers) needs
  // nothing of the database: it runs beside the connection and the
  // database's set-up, and its outcome is taken where it comes in order.
  // Every way out of this function waits for it (the future's end).
  newReader();
  std::future<qv::Status> brokers = std::async(std::launch::async, [this, quit = options.QuitAtEOF] {
    QV_RETURN_IF_ERROR(reader_->Init(quit));
    return reader_->InitConsumers();
  });
  {
    common::DefaultConnectionFactory factory;
    std::shared_ptr<db::QVDBConnection> c;
    QV_RETURN_IF_ERROR(
        common::OpenJobConnection(ctx, config_->DBConnection, info_.Name, serverConfig_.get(), factory, &c));
    dbconn_ = c;
  }
  multipleOutputs_ = config_->Outputs && config_->Outputs->size() > 1;
  QV_RETURN_IF_ERROR(newEngine(false));
  if (!options.SkipExplain) QV_RETURN_IF_ERROR(engine_->Check());
  QV_RETURN_IF_ERROR(initTransformer(ctx));
  // newReader ran before the transformer was looked up and passed on the earlier value, which is
  // null on a first run. This hands over the real one before the workers are set up.
  reader_->SetTransformer(transformer_);

  QV_ASSIGN_OR_RETURN(historyStore_, KafkaHistoryStore::NewKafkaMetaStore(config_, dbconn_));
  historyStore_->SetLogger(std::make_shared<services::JobLogger>(*this));
  {
    auto* out = config_->GetQorvaneOutputs().empty() ? nullptr : config_->GetQorvaneOutputs()[0];
    Infof("Start job %s: input<broker:%s topic:%s>, output<host:%s db:%s table:%s.%s>", info_.Name,
          config_->GetBrokers(), config_->GetTopic(), config_->DBConnection.Host, config_->DBConnection.Database,
          out ? out->Schema : "", out ? out->Table : "");
  }
  flow_ = std::make_shared<flow::ThrottleImpl>(info_.Name, std::make_shared<services::JobLogger>(*this));
  // Joins the broker side and takes its error. The steps below read committed offsets and start
  // positions from the reader, so they must not come earlier.
  QV_RETURN_IF_ERROR(brokers.get());
  setHistoryInDb();

  std::vector<tableOffsets> targets;
  if (historyInDB_) {
    // A whole-topic job locks its keys exclusively, a job of named
    // partitions shared plus each partition: two jobs never load one
    // partition into one target at once.
    qv::Status lst = historyStore_->LockHistory();
    if (!lst.ok()) return qv::ErrWrap(lst, "fail to lock history table");
    QV_ASSIGN_OR_RETURN(targets, historyStore_->LoadHistory(ctx));
  } else {
    QV_ASSIGN_OR_RETURN(auto committed, reader_->GetCommittedOffsets());
    targets = historyToTargetOffsets(committed);
  }
  // From here the order is fixed: the start offsets settle the reader's positions and the store's
  // partition lists, InitWorkers takes those lists, and the store's Init copies the reader's
  // offsets so that the first history rows begin where reading begins.
  StartOffsets so(reader_.get(), historyStore_.get(), offset_, config_->GetFallbackOffset());
  so.SetLogger(std::make_shared<services::JobLogger>(*this));
  QV_RETURN_IF_ERROR(so.initKafkaReaderOffsets(targets));
  QV_RETURN_IF_ERROR(reader_->InitWorkers(historyStore_->GetPartitionOffsets()));
  historyStore_->Init(reader_->Offsets);
  reader_->SetFlow(flow_.get());

  BatchOptions bo;
  bo.batchSize = config_->GetMaxCount();
  bo.interval = std::chrono::milliseconds(config_->GetIntervalMs());
  // Zero and negative values both reach the batch as zero. The difference between them is made in
  // doJobBatch, which waits for a first item on a negative value but not on zero.
  bo.idle = std::chrono::milliseconds(config_->GetIdleDurationMs() < 1 ? 0 : config_->GetIdleDurationMs());
  KafkaHistoryStore* store = historyStore_.get();
  batch_ = std::make_unique<Batch>(flow_.get(), [store](const KafkaDataInfo& i) { store->ProcessMetadata(i); }, bo);

  QV_ASSIGN_OR_RETURN(std::string id, engine_->GetEngineUniqueID());
  auto session = std::make_shared<qvfdist::ReadSession>(qv::Sprintf("/%s/%s", kPrefix, id), qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  // The session reads the batch cutter, which the job owns and outlives it.
  session->SetInput(std::shared_ptr<flow::GetFlow>(batch_.get(), [](flow::GetFlow*) {}));
  QV_RETURN_IF_ERROR(qvfdistServer_->SessionAttach(session));
  // Kept only after the server accepted it, so clean-up does not detach a session that was
  // refused.
  session_ = session;

  // The end of a run closes the progress logger: each run opens its own.
  // Without a log directory it goes where every log goes then.
  if (!plogger_ && serverConfig_) {
    services::LoggerOption lo;
    lo.ProgramName = composeProgressName(info_.Name, info_.ID);
    lo.Dir = serverConfig_->GetLoggingDir();
    QV_ASSIGN_OR_RETURN(plogger_, services::NewProgressLogger(lo));
  }
  progress_ = std::make_unique<KafkaProgress>(historyStore_.get(), plogger_);
  progress_->SetLogger(std::make_shared<services::JobLogger>(*this));
  return qv::Status();
}

// Builds the engine for a real run or a dry run. A dry run turns off the handling of several
// outputs and includes error processing only on request. It uses the format container and the
// current connection, so both must be set.
qv::Status KafkaJob::newEngine(bool dryRun) {
  auto cfg = std::make_shared<ext::ExternalTableEngineConfig>();
  cfg->ExtTableConfig = common::ExtTableConfigFor(serverConfig_.get(), kPrefix, getJobKey(*config_), this, qvfdistToken_);
  cfg->Reuse = serverConfig_ && serverConfig_->ReuseTables();
  cfg->Staging = config_->GetSaveFailingBatch();
  cfg->AutoRecover = config_->GetRecoverFailingBatch();
  cfg->IncludeErrorProcessInDryRun = dryRun && includeErrorProcessInDryrun_;
  cfg->MultiOutputs = !dryRun && multipleOutputs_;
  cfg->QvfdistServer = qvfdistServer_;
  auto eng = std::make_shared<ext::ExternalTableEngine>(dbconn_, cfg);
  eng->SetLogger(std::make_shared<services::JobLogger>(*this));
  // Stored before Init, so after a failed Init the clean-up still finds the engine and can call
  // its Clean.
  engine_ = eng;
  return eng->Init(*config_, *format_);
}

qv::Status KafkaJob::initTransformer(const qv::Context& ctx) {
  if (config_->Input.Transformer && !config_->Input.Transformer->Path.empty()) {
    // A transformer already registered under this path is reused; it is added only when the lookup
    // finds none.
    transformer_ = plugin::QueryTransformer(config_->Input.Transformer->Path);
    if (!transformer_) {
      QV_ASSIGN_OR_RETURN(transformer_, plugin::AddTransformer(ctx, *config_->Input.Transformer));
    }
  } else {
    Infof("transformer for job:%v is nil, ignore it", info_.Name);
  }
  return qv::Status();
}

// Builds the consumer builder and the reader without opening consumers. The builder gets a pointer
// to the job's own properties, so what it fills in stays in the configuration; countPartitions
// passes a copy for that reason.
void KafkaJob::newReader() {
  builder_ = KafkaConsumerBuilder::NewKafkaConsumerBuilder(config_->GetBrokers(), &config_->Properties,
                                                           config_->GetConsistency());
  KafkaReaderOptions ro;
  ro.id = info_.Name;
  ro.topic = config_->GetTopic();
  ro.partitions = config_->Source.GetPartitions();
  ro.batchSize = static_cast<int>(config_->GetReaderPollSize());
  ro.pollTimeout = static_cast<int>(config_->GetTimeout());
  ro.useMeta = useMeta_;
  ro.builder = builder_;
  ro.format = format_;
  ro.transformer = transformer_;
  ro.fallbackOffset = config_->GetFallbackOffset();
  if (config_->Input.Transformer) ro.transformerProperties = config_->Input.Transformer->Properties;
  reader_ = std::make_unique<KafkaReader>(std::move(ro));
  reader_->SetLogger(std::make_shared<services::JobLogger>(*this));
}

// Chooses the targets for the batch about to run. The empty flag comes back with an OK status when
// the batch ended without an item; the caller then skips the transaction.
qv::Status KafkaJob::resetEngine(const qv::Context& ctx, Batch::Channels& ch, bool* empty) {
  *empty = false;
  // The targets follow the batch's first item, never the reader's state
  // now: an item read before the reader was aligned may be taken after.
  if (!multipleOutputs_) {
    // With one target there is nothing to choose, but the item must still be received, or the
    // batch would be stuck handing it over. The thread keeps its own handle on the channel and
    // ends when the batch closes it.
    std::thread([first = ch.first] {
      std::optional<KafkaDataInfo> v;
      while (first->Recv(qv::Context::Background(), v) == flow::ChanResult::kOk) {
      }
    }).detach();
    return engine_->ResetExecs({});
  }
  // Not bound to the run's context: the batch closes the channel at its end
  // (a stop closes the reader, which ends it), while an item it took must be
  // loaded or the batch task waits forever to hand it over.
  std::optional<KafkaDataInfo> info;
  if (ch.first->Recv(qv::Context::Background(), info) != flow::ChanResult::kOk || !info) {
    Debugf("empty info chan");
    *empty = true;
    return qv::Status();
  }
  if (info->Aligned) return engine_->ResetExecs({});
  // Before alignment only targets behind the item's end get it. With targets at 7 and 10 and a
  // first item ending at 10, only the first is loaded.
  std::vector<std::string> tables = historyStore_->GetTargetByOffsets(*info);
  Debugf("get data info %d[%d], target tables %v", info->PartitionID, info->Offset, tables);
  return engine_->ResetExecs(tables);
}

// Loads one batch: start the cutter, choose targets, begin, execute, record offsets, commit,
// report. An empty result with OK status means that no data came. Other early exits go through the
// local fail, which rolls back if a transaction is open.
qv::Result<engine::ExecuteResult> KafkaJob::doJobBatch(const qv::Context& ctx, int64_t n) {
  // Must come before Start, since the cutter begins feeding ProcessMetadata then; a later reset
  // could wipe counts of the new batch.
  historyStore_->Reset();
  Batch::Channels ch = batch_->Start();
  bool inTx = false, executed = false;
  auto fail = [&](qv::Status err) -> qv::Status {
    if (inTx) {
      qv::Status rb = engine_->Rollback();
      if (!rb.ok()) Errorf("rollback failed. %v+", rb);
      Debugf("rollback the batch %v due to %v", n, err);
    }
    // Before a finished Execute the cutter may still wait to hand over an
    // item that nobody reads: the clean-up ends it with the batch.
    if (executed) batch_->Wait();
    return err;
  };
  // Any value but zero waits for data before opening a transaction. With 500 an empty batch also
  // stops the job in run; with -1 it does not, and with 0 the transaction starts at once.
  const bool idle = config_->GetIdleDurationMs() < 0 || config_->GetIdleDurationMs() > 0;
  if (idle) {
    // Wait for the first item before anything is begun.
    std::optional<Batch::Empty> got;
    // No item arrives when the batch closes its channel or the context ends. Nothing has been
    // begun then, so there is nothing to roll back.
    if (ch.ready->Recv(ctx, got) != flow::ChanResult::kOk || !got) {
      batch_->Wait();
      return engine::ExecuteResult{};
    }
  } else {
    std::thread([ready = ch.ready] {
      std::optional<Batch::Empty> v;
      while (ready->Recv(qv::Context::Background(), v) == flow::ChanResult::kOk) {
      }
    }).detach();
  }
  bool empty = false;
  qv::Status st = resetEngine(ctx, ch, &empty);
  if (!st.ok()) return fail(st);
  if (empty) {
    batch_->Wait();
    return engine::ExecuteResult{};
  }
  st = engine_->Begin();
  if (!st.ok()) return fail(st);
  inTx = true;
  // Both times come from the database clock because GetRejected uses them to select this batch's
  // rejected rows; the clock of this machine may differ.
  auto start = dbconn_->GetDBTime();
  if (!start.ok()) return fail(qv::ErrWrap(start.status(), "Failed to get batch start time from DB"));
  engine::ExecuteResult rows;
  st = engine_->Execute(&rows);
  // Expression errors that the engine has redirected are logged, and the batch still goes on to
  // its commit.
  if (engine::IsLogicalErrorRedirected(st)) {
    Warnf("Expression error encountered job %s batch %v: %v", info_.Name, n, st);
  } else if (!st.ok()) {
    return fail(qv::ErrWrap(st, "Failed to execute batch"));
  }
  executed = true;
  // The cutter must be finished before the offsets are read below; otherwise its last items might
  // be missing from the saved span although their rows were loaded.
  batch_->Wait();
  auto end = dbconn_->GetDBTime();
  if (!end.ok()) return fail(qv::ErrWrap(end.status(), "Failed to get batch end time from DB"));
  const CommitMode mode = commitMode();
  if (mode == CommitMode::History) {
    // Written in the same transaction as the data, so rows and offsets are committed or rolled
    // back together.
    st = historyStore_->SaveHistory(*start, *end);
    if (!st.ok()) return fail(qv::ErrWrap(st, "Failed to save history before commit"));
  } else if (mode == CommitMode::AtMost) {
    // Committed to Kafka before the database commit: if that commit then fails, the batch is
    // skipped and not loaded twice.
    st = reader_->Commit(historyStore_->NextInsertOffset());
    if (!st.ok()) return fail(qv::ErrWrap(st, "Failed to save history before commit"));
  }
  auto rejected = engine_->GetRejected(*start, *end);
  if (!rejected.ok()) return fail(qv::ErrWrap(rejected.status(), "failed to get reject rows number"));
  add(totalRejectedRows_, *rejected);
  // Last check before the commit; a refusal here still rolls the batch back.
  st = qvss::CheckCommitGuard(ctx);
  if (!st.ok()) return fail(st);
  st = engine_->Commit();
  if (!st.ok()) return fail(st);
  if (mode == CommitMode::AtLeast) {
    // Committed to Kafka after the database commit: a failure in between means the batch is read
    // again, not lost.
    st = reader_->Commit(historyStore_->NextInsertOffset());
    if (!st.ok()) return fail(qv::ErrWrap(st, "Failed to save history after commit"));
  }
  // Counts the messages read over all partitions. With several targets, the same read and rejected
  // numbers appear in the message of each table, while the inserted count is the table's own.
  int64_t transferred = 0;
  for (const auto& [p, c] : historyStore_->PartitionMsgCount()) transferred += c;
  for (const auto& [table, c] : rows) {
    Debugf("Batch result %v %v: transferred %v, inserted %v, rejected %v, table %v", info_.Name, n, transferred, c,
           *rejected, table);
    add(totalAffectedRows_, c);
    progressMessage m;
    m.batchID = n;
    m.startTime = *start;
    m.endTime = *end;
    m.totalReadCount = transferred;
    m.insertedRows = c;
    m.rejectedRows = *rejected;
    QV_RETURN_IF_ERROR(progress_->RecordProgressForBatch(std::move(m)));
  }
  (void)common::EmitBatchFinishedEvent(*this, info_, totalAffectedRows_.load(), totalRejectedRows_.load());
  return rows;
}

// Returns the start time through the parameter, so Do can use it for the error-log hint even when
// the run fails later.
qv::Status KafkaJob::run(const qv::Context& ctx, std::string& startTime) {
  reader_->Start(ctx);
  QV_ASSIGN_OR_RETURN(startTime, dbconn_->GetDBTime());
  auto task = db::NewPrepareTeardownTask(config_->GetPrepareStatement(), config_->GetTeardownStatement(), dbconn_);
  // Runs once, after the workers have started but before the first batch.
  QV_RETURN_IF_ERROR(task->ExecuteTask(ctx, db::PREPARE_TASK));
  // The quit-at-EOF timer ends with the run, whatever way it ends.
  struct EofTimer {
    std::optional<qv::ContextWithCancel> c;
    std::thread t;
    // The cancel must come before the join: the thread may be sleeping until a time hours away,
    // and the join would wait for it.
    ~EofTimer() {
      if (c) c->Cancel();
      if (t.joinable()) t.join();
    }
  } eof;
  if (!config_->GetQuitAtEOFAfter().empty()) {
    eof.c.emplace(qv::WithCancel(ctx));
    eof.t = std::thread([this, c = eof.c->ctx] { triggerEOF(c); });
  }
  common::BatchTask bt(config_->GetWindowStatement(), static_cast<int64_t>(config_->GetWindowSize()), dbconn_);
  progressed_ = false;
  std::map<std::string, int64_t> totals;
  int64_t n = 0;
  for (;; ++n) {
    QV_ASSIGN_OR_RETURN(engine::ExecuteResult rows, doJobBatch(ctx, n));
    // A committed batch that took data moved the job on: the manager counts
    // its retries from zero again.
    if (!batch_->IsEmpty()) progressed_ = true;
    for (const auto& [table, c] : rows) totals[table] += c;
    QV_RETURN_IF_ERROR(bt.ExecuteTaskOnBatchInterval(ctx, n));
    // An idle stop needs a positive idle time and an empty batch while the reader is not yet
    // drained. The reader is closed here because its workers would otherwise go on polling, and
    // the Wait below would not end.
    if (batch_->IsEmpty() && config_->GetIdleDurationMs() > 0 && !batch_->IsDrained()) {
      Infof("job %s is idle, stop it", info_.Name);
      reader_->Close(true);
      break;
    }
    if (batch_->IsDrained()) break;
    // After a stop request the loop goes on until a batch comes back empty, so data already taken
    // is still loaded.
    if (ctx.Done() && batch_->IsEmpty()) break;
  }
  Debugf("Data loading of job %s finished", info_.Name);
  // The breaks skip the increment, so n is still the index of the last batch. This call comes
  // after the loop, apart from the per-batch window call.
  QV_RETURN_IF_ERROR(bt.ExecuteTask(ctx, n));
  QV_ASSIGN_OR_RETURN(std::string endTime, dbconn_->GetDBTime());
  QV_ASSIGN_OR_RETURN(int64_t rejected, engine_->GetRejected(startTime, endTime));
  Infof("total rejected:%d", rejected);
  for (const auto& [table, c] : totals) Report(table, c, rejected);
  // A worker failure ends the run in error; the batches before it stay.
  reader_->Wait();
  return reader_->Err();
}

void KafkaJob::Report(const std::string& table, int64_t inserted, int64_t rejected) {
  Infof("Target table: %v", table);
  Infof("Inserted %v rows", inserted);
  Infof("Rejected %v rows", rejected);
  if (progress_) progress_->Report(config_->GetBrokers(), config_->GetTopic());
}

qv::Status KafkaJob::Do(const qv::Context& ctx0) {
  qv::Context ctx = NewContextWithLogger(ctx0);
  stopped_ = 0;
  std::string startTime;
  // On a stop request it closes the reader, which lets the batch loop drain and end by itself; the
  // running batch is not cut off here.
  std::jthread watcher = common::WatchStop(ctx, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    if (reader_) reader_->Close(true);
    stopped_ = 1;
  });
  qv::Status result = run(ctx, startTime);
  watcher.request_stop();
  // Joined before the lock is taken below: the callback locks the same mutex, so joining while
  // holding it could deadlock. It also settles the stopped flag before that is read.
  watcher.join();
  if (!result.ok()) {
    Errorf("Job %s failed: %s", info_.Name,
           result.message() + common::ErrorLogHint(engine_.get(), startTime));
  } else if (stopped_.load()) {
    result = ErrStoppedByUser;
  }
  auto task = db::NewPrepareTeardownTask(config_->GetPrepareStatement(), config_->GetTeardownStatement(), dbconn_);
  // Runs after failed and stopped runs too, and before clean because it needs the connection. Its
  // own error replaces the earlier result.
  qv::Status td = task->ExecuteTask(ctx, db::TEARDOWN_TASK);
  if (!td.ok()) result = td;
  common::PrintFinalStatus(*this, info_.ID, info_.Name, result);
  {
    std::lock_guard<std::mutex> lk(mu_);
    clean();
  }
  return result;
}

// Cleaning the engine and unlocking the history both send SQL, so the connection is closed last.
// Their failures are only logged, so that a failed step does not keep the connection open.
void KafkaJob::closeReaderAndDB() {
  if (reader_) reader_->Close(true);
  if (dbconn_) {
    if (engine_) {
      qv::Status st = engine_->Clean();
      if (!st.ok()) Warnf("fail to clean engine: error %v", st);
    }
    if (historyInDB_ && historyStore_) {
      qv::Status st = historyStore_->UnlockHistory();
      if (!st.ok()) Warnf("fail to unlock history table: err %v", st);
    }
    qv::Status st = dbconn_->Close();
    if (!st.ok()) Warnf("fail to close DB connection: error %v", st);
  }
}

// Called by Do with the job lock held, after the watcher has ended. The members are tested because
// some may not exist.
void KafkaJob::clean() {
  // The session key is refused while taken: the next run attaches it again.
  if (session_ && qvfdistServer_) qvfdistServer_->SessionDetach(*session_);
  session_.reset();
  closeReaderAndDB();
  batch_.reset();  // ends a batch that a failure left open
  if (progress_) progress_->EndProgress();
  plogger_.reset();
  if (reader_) {
    reader_->Wait();
    reader_->closeConsumers();
  }
  // Comes last because the steps above still write to the job log.
  CloseLogger();
}

qv::Result<std::shared_ptr<ProgressChan>> KafkaJob::Subscribe(const qv::Context& ctx) {
  // The progress object is created near the end of prepare, so a subscriber that comes earlier
  // gets this error.
  if (!progress_) return errJobProgressIsNil;
  return progress_->Subscribe(ctx);
}

// Takes the configured time of day on today's date. With 08:00:00 in a job started at 09:00, the
// moment has passed and the reader is told to quit at the end of the topic at once, not the next
// day. A time that cannot be read is only logged, and the job runs on without the timer.
void KafkaJob::triggerEOF(const qv::Context& ctx) {
  const std::string at = config_->GetQuitAtEOFAfter();
  const auto now = std::chrono::system_clock::now();
  const std::string text = util::FormatLocalTime(now, "%Y-%m-%d") + " " + at;
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // Text left over after the seconds is refused along with a failed parse.
  if (!end || *end != '\0') {
    Infof("ParseInLocation time error %v", qv::Errorf("parsing time %q: cannot parse as \"2006-01-02 15:04:05\"", text));
    return;
  }
  // Lets mktime find out whether summer time applies; the zero from the initialiser would claim
  // that it does not and shift the moment by an hour in summer.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    Infof("ParseInLocation time error %v", qv::Errorf("parsing time %q: out of range", text));
    return;
  }
  const auto when = std::chrono::system_clock::from_time_t(t);
  Infof("Trigger QuitAtEOF at %s", util::FormatLocalTime(when, "%Y-%m-%d %H:%M:%S"));
  // A cancelled sleep means the run has ended, so the reader is left alone.
  if (when > now && !qv::SleepFor(ctx, when - now).ok()) return;
  if (ctx.Done()) return;
  reader_->QuitAtEOF();
}

qv::Result<std::pair<int64_t, bool>> KafkaJob::GetJobPartitionStatus(int32_t partition) {
  if (partition < 0) return api::CodedError(grpc::StatusCode::NOT_FOUND, "Partition ID is invalid");
  if (reader_) {
    for (const auto& w : reader_->Workers()) {
      if (w->GetPartitionID() == partition) return w->GetOffsetInfo();
    }
  }
  // Also the answer for a valid partition that no worker of this job reads, and before a reader
  // exists.
  return api::CodedError(grpc::StatusCode::NOT_FOUND, "Partition not found");
}

int KafkaJob::countTransformers() const { return config_->Input.Transformer ? 1 : 0; }

qv::Result<int> KafkaJob::countPartitions() {
  // A builder of its own: it completes the properties it is given.
  std::map<std::string, std::string> props = config_->Properties;
  auto builder = KafkaConsumerBuilder::NewKafkaConsumerBuilder(config_->GetBrokers(), &props, config_->GetConsistency());
  QV_ASSIGN_OR_RETURN(auto consumer, builder->NewMetadataConsumer());
  const std::string& topic = config_->GetTopic();
  auto md = consumer->GetMetadata(&topic, false, 5000);
  (void)consumer->Close();
  // Looked at only after the consumer was closed, so a failed query does not leave it open. A
  // topic absent from the answer counts as zero partitions.
  if (!md.ok()) return md.status();
  int n = 0;
  for (const auto& t : md->topics) {
    if (t.topic == topic) n = static_cast<int>(t.partitions.size());
  }
  return n;
}

qv::Result<int> KafkaJob::EstimateLoad() {
  QV_ASSIGN_OR_RETURN(int n, countPartitions());
  // One unit per partition, doubled when a transformer is configured: 12 partitions give 12
  // without and 24 with one.
  return n * (countTransformers() > 0 ? 2 : 1);
}

namespace {
// The first value of `sql` as an integer; errSQLResultEmpty without a row.
qv::Result<int> firstInt(db::QVDBConnection& conn, const std::string& sql) {
  std::vector<std::string> values;
  QV_RETURN_IF_ERROR(db::SelectInto(conn, &values, sql));
  if (values.empty()) return errSQLResultEmpty;
  int n = 0;
  try {
    size_t used = 0;
    n = std::stoi(values[0], &used);
    // stoi stops at the first character that is not a digit and would take 12 from "12abc";
    // comparing the used length refuses that. Text without a number or out of range throws and
    // becomes the same error.
    if (used != values[0].size()) return qv::Errorf("not an integer: %q", values[0]);
  } catch (const std::exception&) {
    return qv::Errorf("not an integer: %q", values[0]);
  }
  return n;
}
}  // namespace

qv::Result<int> KafkaJob::getRealSegmentNum() {
  return firstInt(*dbconn_, "select count(*) from qv_segment_configuration where content > -1 and role = 'p';");
}

qv::Result<int> KafkaJob::getExternalSegmentNum() {
  return firstInt(*dbconn_, "select setting from pg_settings where name = 'qv_external_max_segs';");
}

qv::Result<int> KafkaJob::getMaxExternalSegs() {
  QV_ASSIGN_OR_RETURN(int real, getRealSegmentNum());
  QV_ASSIGN_OR_RETURN(int ext, getExternalSegmentNum());
  // The number of segments expected to read the external table: with 16 real segments and a
  // setting of 8, dryrunDo waits for 8 ends.
  return std::min(real, ext);
}

qv::Status KafkaJob::DryRun(const google::protobuf::Message* request, DryRunStream& stream) {
  if (const auto* r = dynamic_cast<const api::DryrunRequest*>(request)) {
    includeErrorProcessInDryrun_ = r->include_error_process();
  }
  // Replaces the job's connection with one that records statements; the cast below and
  // dryrunPrepare rely on this type.
  dbconn_ = db::NewPseudoConnection();
  qv::Context ctx = NewContextWithLogger(stream.Context());
  auto reply = [&]() -> qv::Status {
    QV_RETURN_IF_ERROR(dryrunPrepare(ctx));
    Description d;
    d.JobID = info_.ID;
    d.JobName = info_.Name;
    d.JobType = "KafkaJob";
    d.Result = static_cast<db::PseudoConnection&>(*dbconn_).ToString();
    QV_ASSIGN_OR_RETURN(std::string yaml, d.Yaml());
    return stream.Send(yaml);
  };
  qv::Status st = reply();
  if (!st.ok()) {
    // Nothing was served: the real connection goes with the failure.
    (void)dbconn_->Close();
    return st;
  }
  // From here dryrunDo closes the connection through its guard, so this function must not close it
  // as well.
  return dryrunDo(ctx);
}

qv::Status KafkaJob::dryrunPrepare(const qv::Context& ctx) {
  common::DefaultConnectionFactory factory;
  std::shared_ptr<db::QVDBConnection> real;
  qv::Status st = common::OpenJobConnection(ctx, config_->DBConnection, info_.Name, serverConfig_.get(), factory,
                                            &real, false);
  auto pseudo = std::dynamic_pointer_cast<db::PseudoConnection>(dbconn_);
  if (st.ok() && !pseudo) st = qv::NewError("not pass a db.PseudoDB for dry run");
  if (st.ok()) st = pseudo->SetConnection(real);
  // Until the recording connection has taken over the real one, nothing else would close it, so it
  // is closed here.
  if (!st.ok()) {
    if (real) (void)real->Close();
    return st;
  }
  multipleOutputs_ = config_->Outputs && config_->Outputs->size() > 1;
  QV_RETURN_IF_ERROR(newEngine(true));
  QV_RETURN_IF_ERROR(dbconn_->CreateExtensions());
  QV_RETURN_IF_ERROR(initTransformer(ctx));
  QV_RETURN_IF_ERROR(engine_->Check());
  engine::ExecuteResult rows;
  // Runs against the recording connection, so the load statements become part of the text that
  // DryRun sends.
  QV_RETURN_IF_ERROR(engine_->Execute(&rows));

  for (const auto& [target, table] : KafkaGetTargetHistoryTables(*config_))
    pseudo->Append("tracking table name: %s", {table});
  const auto now = std::chrono::system_clock::now();
  pseudo->Append("progress log file name: %s",
                 {qv::Sprintf("%s_%s.log", composeProgressName(info_.Name, info_.ID),
                              util::FormatLocalTime(now, services::kDefaultSuffixFormat))});
  const shared::ErrorLimit& limit = config_->GetErrLimit();
  if (limit.String() == "1") return shared::ErrLimitInvalid;
  QV_ASSIGN_OR_RETURN(auto rowsOrPercent, limit.Get());
  // The error-log statements are shown only when a row or percentage limit is set; with both at
  // zero they are left out.
  if (rowsOrPercent.first != 0 || rowsOrPercent.second != 0) {
    pseudo->Append("error sql query: %s", {engine_->GetErrorLogSQL(util::FormatLocalTime(now, "%Y%m%d %H:%M:%S"), "")});
    const auto& ext = std::static_pointer_cast<ext::ExternalTableEngine>(engine_)->GetExtTable();
    // The name goes in as a literal, as the error-log query has it.
    pseudo->Append("clean up error table: SELECT qv_truncate_error_log(%s)",
                   {db::QuoteLiteral(ext ? ext->QuotedTableName : std::string())});
  }
  for (const std::string& key : config_->GetConfigKeys())
    pseudo->Append("get failing batch query: SELECT * FROM %s", {"qvssbackup_" + key});
  if (!config_->GetPrepareStatement().empty()) pseudo->Append("prepare sql: %s", {config_->GetPrepareStatement()});
  if (!config_->GetTeardownStatement().empty())
    pseudo->Append("teardown sql: %s", {config_->GetTeardownStatement()});
  return qv::Status();
}

qv::Status KafkaJob::initReaderForDryRun(const qv::Context& ctx) {
  // No consumer group: the dry run neither joins nor commits for it, and
  // keeps to the history tables' offsets.
  config_->Properties.erase("group.id");
  newReader();
  struct CloseMetadata {
    KafkaJob* j;
    ~CloseMetadata() {
      j->Debugf("close metadata consumer for dryrun");
      (void)j->reader_->CloseMetadataConsumer();
    }
  } closeMetadata{this};
  QV_RETURN_IF_ERROR(reader_->initSimple());
  QV_RETURN_IF_ERROR(reader_->InitConsumers());
  // The detached store neither migrates nor creates tables, so the dry run leaves the metadata
  // schema as it is.
  historyStore_ = KafkaHistoryStore::NewDetached(config_, dbconn_);
  historyStore_->SetLogger(std::make_shared<services::JobLogger>(*this));
  setHistoryInDb();
  qv::Status lst = historyStore_->LockHistory();
  if (!lst.ok()) return qv::ErrWrap(lst, "fail to lock history table");
  // A job that never ran has no history table yet: its targets start as
  // the first run would.
  std::map<std::string, std::string> existing;
  std::vector<tableOffsets> targets;
  auto raw = config_->NewV132HistoryTableProvider()->GetHistoryTables();
  for (const auto& [target, quoted] : historyStore_->TargetHistoryTables()) {
    QV_ASSIGN_OR_RETURN(bool exists, dbconn_->CheckTableExist(config_->GetMetaSchema(), raw[target]));
    // Only existing tables are loaded, because a SELECT from a missing one would fail the dry run.
    // The other targets enter with no offsets, and both groups go to the start computation
    // together.
    if (exists)
      existing[target] = quoted;
    else
      targets.push_back({{}, target});
  }
  QV_ASSIGN_OR_RETURN(auto loaded, KafkaLoadHistory(ctx, *dbconn_, existing));
  targets.insert(targets.end(), loaded.begin(), loaded.end());
  StartOffsets so(reader_.get(), historyStore_.get(), offset_, config_->GetFallbackOffset());
  so.SetLogger(std::make_shared<services::JobLogger>(*this));
  QV_RETURN_IF_ERROR(so.initKafkaReaderOffsets(targets));
  return reader_->InitWorkers(historyStore_->GetPartitionOffsets());
}

namespace {
// How long a dry run waits for the topic to offer a message to serve.
constexpr std::chrono::seconds kDryRunPollWait{10};
}  // namespace

qv::Status KafkaJob::dryrunDo(const qv::Context& ctx) {
  // The guards run in reverse order of declaration: the session is detached first, then the
  // workers are closed, and the connection goes last.
  struct CloseConn {
    std::shared_ptr<db::QVDBConnection> c;
    ~CloseConn() { (void)c->Close(); }
  } closeConn{dbconn_};
  struct CloseWorkers {
    KafkaJob* j;
    ~CloseWorkers() {
      if (j->reader_) j->reader_->closeAllWorkers();
    }
  } closeWorkers{this};
  QV_RETURN_IF_ERROR(initReaderForDryRun(ctx));
  QV_ASSIGN_OR_RETURN(int segments, getMaxExternalSegs());
  auto valve = std::make_shared<flow::Valve>();
  QV_ASSIGN_OR_RETURN(std::string id, engine_->GetEngineUniqueID());
  auto session = std::make_shared<qvfdist::ReadSession>(qv::Sprintf("/%s/%s", kPrefix, id), qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  session->SetInput(valve);
  QV_RETURN_IF_ERROR(qvfdistServer_->SessionAttach(session));
  struct Detach {
    qvfdist::Server& s;
    const qvfdist::ReadSession& r;
    ~Detach() { s.SessionDetach(r); }
  } detach{*qvfdistServer_, *session};
  // One batch: one poll of every partition, served until every reading
  // segment has seen its end (the recorded statements, run in the database,
  // read it), then the dry run ends. A topic with nothing to read within
  // kDryRunPollWait ends it with nothing served; the caller ending the
  // stream ends it too.
  valve->TurnOn();
  auto polling = qv::WithTimeout(ctx, kDryRunPollWait);
  auto items = reader_->pollBatchOfAllPartitions(polling.ctx, *format_);
  polling.Cancel();
  // Tells the local time limit from the caller ending the stream: only when the caller's context
  // is still live does a timeout count as a topic with nothing to serve, which is a normal end.
  if (!items.ok() && !ctx.Done() && polling.ctx.Done()) {
    Infof("dry run: no message to serve within %d s", static_cast<int64_t>(kDryRunPollWait.count()));
    return qv::Status();
  }
  if (!items.ok()) return items.status();
  for (auto& item : *items) {
    flow::FlowDataPtr p = std::move(item);
    if (valve->Put(ctx, p) < 0 && ctx.Done()) return ctx.Err();
  }
  valve->Close();
  if (!valve->WaitNilCount(segments).Wait(ctx)) return ctx.Err();
  Infof("dry run: its batch of %d partitions was read", static_cast<int64_t>(items->size()));
  return qv::Status();
}

qv::Result<std::shared_ptr<api::JobInfo>> KafkaJob::PBInfo() const {
  QV_ASSIGN_OR_RETURN(auto pb,
                      common::PBInfoFor("ForeignSourceKafka", info_, totalAffectedRows_.load(), totalRejectedRows_.load()));
  // Masks the copy that is sent out; the job's stored text keeps its values.
  pb->set_yaml_content(MaskSecrets(pb->yaml_content(), "\"\""));
  return pb;
}

}  // namespace qvss::kafkaload
