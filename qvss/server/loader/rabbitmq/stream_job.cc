/*
 * Loads one RabbitMQ stream into the database and keeps track of how far it got. InitSourceReader
 * turns the job configuration into connection options, opens an environment, has initStartOffset
 * choose where to begin and hands both to a StreamSourceReader. Messages then pass from the
 * subscription's handler through onMessage into the flow; AfterSentToDownstream raises
 * currentOffset_ and Commit stores that value with the broker. Under "strong" consistency the
 * starting point comes from a database history store, under "at-least" and "at-most" from the
 * broker. The reader's Close undoes everything Start set up, in an order that lets a blocked
 * handler return first.
 */
#include "qvss/server/loader/rabbitmq/stream_job.h"

#include <condition_variable>

#include "qvss/server/loader/rabbitmq/history_store.h"
#include "qvss/utils/util/util.h"

namespace qvss::rabbitmq {

// Wrapped by initStartOffset when the recorded offset lies outside the broker's range and the
// configured fallback is neither "latest" nor "earliest".
const qv::Status ErrOffsetGapDetected = qv::NewError("offset gap detected");

// Every mode but "strong" is left to the base class. The store is handed out only after Initialize
// succeeded; a failure gives a null pointer with the status, so check the status first.
std::pair<std::shared_ptr<common::OffsetHistoryStore>, qv::Status> StreamJob::InitOffsetHistoryStore(
    std::shared_ptr<db::QVDBConnection> conn) {
  if (!common::ConsistencyIs(GetConsistency(), "strong")) return RabbitMQBaseJob::InitOffsetHistoryStore(conn);
  Infof("initialize database history store for consistency: %v", GetConsistency());
  auto store = std::make_shared<RabbitMQHistoryStore>(jobConfig, conn);
  store->SetLogger(std::make_shared<services::JobLogger>(*this));
  qv::Status st = store->Initialize();
  if (!st.ok()) return {nullptr, st};
  return {store, qv::Status()};
}

// An unsupported key is logged and skipped, while a supported key whose value does not parse ends
// the job's start with an error. Keys that are in the supported set but have no branch here pass
// without effect.
qv::Status StreamJob::applyProperties(stream::Options& o) {
  for (const auto& [k, v] : jobConfig->Properties) {
    if (!streamJobSupportedProperties.count(k)) {
      Warnf("property:%s is not supported, ignore it", k);
      continue;
    }
    if (k == "tcp.read.buffer" || k == "tcp.write.buffer") {
      QV_ASSIGN_OR_RETURN(int64_t n, parseIntProperty(*this, k, v));
      (k == "tcp.read.buffer" ? o.readBuffer : o.writeBuffer) = static_cast<int>(n);
    } else if (k == "tcp.nodelay") {
      QV_ASSIGN_OR_RETURN(o.noDelay, parseBoolProperty(*this, k, v));
    }
  }
  return qv::Status();
}

// The bool tells whether the options decided the offset. With false the spec is only a
// placeholder, and initStartOffset goes on to the history store.
qv::Result<std::pair<stream::OffsetSpec, bool>> StreamJob::tryForceOffset(const JobInitOptions& options) {
  const std::string& s = jobConfig->Source.Stream;
  switch (options.OffsetType) {
    case 1:
      Infof("force rabbitmq stream offset to earliest, job:%s, stream:%s", info.Name, s);
      return std::make_pair(stream::OffsetSpec::First(), true);
    case 2:
      Infof("force rabbitmq stream offset to latest, job:%s, stream:%s", info.Name, s);
      return std::make_pair(stream::OffsetSpec::Next(), true);
    case 3: {
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
      // reject a good value. "12x" fails because end stops at the x; "" needs its own test because
      // end then points at the terminator.
      errno = 0;
      char* end = nullptr;
      long long v = strtoll(options.OffsetValue.c_str(), &end, 10);
      if (options.OffsetValue.empty() || *end != '\0' || errno == ERANGE) {
        Errorf("error parse timestamp offset value:%s,job:%s", options.OffsetValue, info.Name);
        return qv::NewError(qv::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", options.OffsetValue));
      }
      Infof("force rabbitmq stream offset to timestamp, job:%s, stream:%s, offset:%d", info.Name, s, v);
      return std::make_pair(stream::OffsetSpec::Timestamp(v), true);
    }
    default:
      return std::make_pair(stream::OffsetSpec::First(), false);
  }
}

// Finds the half-open range [earliest, latest) with two short-lived subscriptions on an
// environment of its own. A stream holding offsets 100 to 149 gives 100 and 150. When no message
// arrives and the probe did not fail, both stay -1 and the status is ok.
qv::Status StreamJob::queryEarliestAndLatest(int64_t* earliest, int64_t* latest) {
  *earliest = *latest = -1;
  QV_ASSIGN_OR_RETURN(auto env, stream::Environment::Create(envOptions));
  const std::string& s = jobConfig->Source.Stream;
  // The random suffix keeps the probes apart from consumerName, the name under which
  // initStartOffset looks up the stored offset.
  const std::string name = consumerName + util::RandomString(10);
  // A probe whose subscription the broker or the network ended has not seen
  // the stream: its "nothing arrived" would send a job with history to its
  // fallback and load again what it loaded before.
  auto ended = [&](stream::Consumer& c, const char* which) -> qv::Status {
    // An ok reason is passed through: the probes close themselves, and that must not count as a
    // failure.
    qv::Status why = c.CloseReason();
    if (why.ok()) return why;
    return qv::ErrWrap(why, qv::Sprintf("probe of the %s offset of stream %s", which, s));
  };
  // Written by the message handlers while this function waits and reads, hence atomic. The
  // handlers hold references, so both must outlive the subscriptions.
  std::atomic<int64_t> first{-1}, last{-1};
  {
    auto c = env->Subscribe(s, name, stream::OffsetSpec::First(), 10,
                            [&](stream::Consumer& c, int64_t off, std::string_view) {
                              int64_t want = -1;
                              // Only the exchange from -1 succeeds. If 101 is still delivered
                              // after 100 because the close has not taken effect, first stays 100.
                              first.compare_exchange_strong(want, off);
                              c.Close();
                            });
    if (!c.ok()) return c.status();
    (*c)->WaitClosed(500);
    (*c)->Close();
    QV_RETURN_IF_ERROR(ended(**c, "first"));
  }
  if (first.load() < 0) {
    env->Close();
    return qv::Status();
  }
  // Every message overwrites the value, so the last one delivered wins: a final chunk with offsets
  // 140 to 149 leaves 149.
  auto c = env->Subscribe(s, name, stream::OffsetSpec::Last(), 10,
                          [&](stream::Consumer&, int64_t off, std::string_view) { last = off; });
  if (!c.ok()) return c.status();
  // The whole limit, unless the subscription ends before it. The stream
  // holds messages, so its last chunk comes: a large one may take longer
  // than the limit on a busy machine, and the limit starts again once it
  // began to arrive.
  (*c)->WaitClosed(500);
  // Waits in slices of 20 ms for up to 30 seconds, leaving early once a message arrived or the
  // subscription ended. The further 500 ms let the rest of that chunk through, as its first
  // message alone would give too low an end.
  if (last.load() < 0) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         last.load() < 0 && std::chrono::steady_clock::now() < until;)
      if ((*c)->WaitClosed(20)) break;
    if (last.load() >= 0) (*c)->WaitClosed(500);
  }
  (*c)->Close();
  // Checked before the test for a missing message, so that a lost connection is reported with its
  // own reason.
  QV_RETURN_IF_ERROR(ended(**c, "last"));
  env->Close();
  if (last.load() < 0)
    return qv::NewError(qv::Sprintf("probe of the last offset of stream %s: nothing arrived, though the stream "
                                    "holds offset %d",
                                    s, first.load()));
  *earliest = first.load();
  *latest = last.load() + 1;
  return qv::Status();
}

// The first source that has an answer wins: a forced offset, then the history store, then the
// broker's stored offset for "at-least" and "at-most", and last the start of the stream. Needs
// envOptions and consumerName to be set already.
qv::Result<stream::OffsetSpec> StreamJob::initStartOffset(const JobInitOptions& options, stream::Environment& env,
                                                          common::OffsetHistoryStore& store) {
  QV_ASSIGN_OR_RETURN(auto forced, tryForceOffset(options));
  if (forced.second) return forced.first;
  const std::string& s = jobConfig->Source.Stream;
  Infof("no force offset options for job:%s, stream:%s, load from history store", info.Name, s);
  auto list = store.QueryOffset();
  if (!list.ok()) {
    Errorf("error load offset history from history store,err:%v", list.status());
    return list.status();
  }
  if (!list->empty()) {
    int64_t h = list->front().GetOffset(s);
    int64_t earliest = -1, latest = -1;
    qv::Status st = queryEarliestAndLatest(&earliest, &latest);
    Infof("history store offset:%d, broker [earliest,latest):[%d,%d)", h, earliest, latest);
    if (!st.ok()) {
      Errorf("error query earliest and latest offset for stream:%s,err:%v", s, st);
      return st;
    }
    if (latest < earliest) return qv::NewError("within range error, begin > end");
    // The end is included, because a job that has read everything resumes there. With [100,150),
    // 150 waits for the next message, while 99 and 151 are gaps. An empty stream has earliest -1
    // and goes to the fallback whatever h is. Unlike the broker's offset below, h is used without
    // adding one.
    if (earliest != -1 && earliest <= h && h <= latest) return stream::OffsetSpec::Offset(h);
    const std::string& fb = jobConfig->Source.FallbackOffset;
    if (fb == "latest") {
      Infof("rabbitmq stream offset gap detected,fallback to latest offset of stream %v", s);
      return stream::OffsetSpec::Next();
    }
    if (fb == "earliest") {
      Infof("rabbitmq stream offset gap detected,fallback to earliest offset of stream %v", s);
      return stream::OffsetSpec::First();
    }
    return qv::ErrWrap(ErrOffsetGapDetected,
                       qv::Sprintf("history stream %v offset: %v  out of range [%v, %v]", s, h, earliest, latest));
  }
  const std::string mode = GetConsistency();
  if (common::ConsistencyIs(mode, "at-least") || common::ConsistencyIs(mode, "at-most")) {
    auto off = env.QueryOffset(consumerName, s);
    // Commit stores the highest offset already sent downstream, so reading resumes one after it:
    // 41 stored means starting at 42.
    if (off.ok()) {
      Infof("start rabbitmq stream reader from offset:%v", *off + 1);
      return stream::OffsetSpec::Offset(*off + 1);
    }
    // Only a missing offset means a fresh start. Treating another failure the same way would load
    // again what was loaded before.
    if (off.status().Is(stream::ErrOffsetNotFound)) {
      Infof("offset not found from broker, start from earliest");
      return stream::OffsetSpec::First();
    }
    Errorf("error find offset from broker,error:%v", off.status());
    return off.status();
  }
  return stream::OffsetSpec::First();
}

// Most settings are parsed before the environment is opened, so those errors leave nothing to
// close. Once it is open, each failing path closes it; on success the reader closes it.
std::pair<std::shared_ptr<common::SourceReader>, qv::Status> StreamJob::InitSourceReader(
    const JobInitOptions& options, std::shared_ptr<common::OffsetHistoryStore> store) {
  auto fail = [](qv::Status st) { return std::make_pair(std::shared_ptr<common::SourceReader>(), st); };
  auto quit = quitAfter();
  if (!quit.ok()) return fail(quit.status());
  auto idle = getEofWhenIdle();
  if (!idle.ok()) return fail(idle.status());
  auto ssl = getUseSSL();
  if (!ssl.ok()) return fail(ssl.status());
  stream::Options o;
  o.maxChunkBytes = stream::MaxChunkBytesSetting();
  const auto& src = jobConfig->Source;
  if (*ssl) {
    auto cert = getSSLCertificate();
    if (!cert.ok()) return fail(cert.status());
    auto tls = makeTLSConf(*cert);
    if (!tls.ok()) return fail(tls.status());
    o.tls = std::make_shared<stream::TLSOptions>(
        stream::TLSOptions{tls->Cert.CACertFile, tls->Cert.CertFile, tls->Cert.KeyFile, tls->ServerName});
  }
  for (const auto& uri : parseUris(*ssl ? "rabbitmq-stream+tls://%s/%s" : "rabbitmq-stream://%s/%s", src.Server,
                                   src.VirtualHost)) {
    auto a = stream::ParseAddress(uri);
    if (!a.ok()) return fail(qv::ErrWrap(a.status(), MaskServerCredentials(uri)));
    o.brokers.push_back(*a);
  }
  qv::Status st = applyProperties(o);
  if (!st.ok()) return fail(st);
  // Kept as members before initStartOffset runs, since queryEarliestAndLatest opens its own
  // environment from envOptions and derives its probe name from consumerName.
  envOptions = o;
  consumerName = getConsumerName(info.ID);
  auto env = stream::Environment::Create(o);
  if (!env.ok()) return fail(env.status());
  auto spec = initStartOffset(options, **env, *store);
  if (!spec.ok()) {
    (*env)->Close();
    return fail(spec.status());
  }
  // Has to come before the settings are filled, which copy the transformer.
  st = InitTransformer();
  if (!st.ok()) {
    (*env)->Close();
    return fail(st);
  }
  ReaderSettings s;
  s.formatter = formatContainer;
  s.useMeta = jobConfig->Input.Meta != nullptr;
  s.quitAtEof = options.QuitAtEOF;
  s.quitAtEofAfterTimestamp = *quit;
  s.eofWhenIdleInMillis = *idle;
  s.transformer = transformer;
  if (jobConfig->Input.Transformer) s.transformerProperties = jobConfig->Input.Transformer->Properties;
  auto reader = std::make_shared<StreamSourceReader>(std::move(s), *env, src.Stream, consumerName, *spec);
  reader->SetLogger(std::make_shared<services::JobLogger>(*this));
  return {reader, qv::Status()};
}

StreamSourceReader::StreamSourceReader(ReaderSettings s, std::shared_ptr<stream::Environment> env,
                                       std::string stream, std::string name, stream::OffsetSpec spec)
    : RabbitMQBaseReader(std::move(s)),
      env_(std::move(env)),
      stream_(std::move(stream)),
      name_(std::move(name)),
      spec_(spec) {}

// The watcher and stopper threads and the subscription's handlers capture this, so they must be
// ended before the members go. After an explicit Close this one only logs.
StreamSourceReader::~StreamSourceReader() { Close(); }

// Rejected messages also refresh lastMessage_, so idle time counts from the last arrival and not
// from the last row. A rejected message produces no flow item, and its offset is covered only by a
// later one: with 7 put and 8 rejected, 7 is stored until 9 has been sent.
void StreamSourceReader::onMessage(const qv::Context& ctx, int64_t offset, std::string_view body) {
  lastMessage_ = NowMillis();
  if (downstreamClosed_) return;
  std::string meta;
  if (settings_.useMeta) meta = qv::Sprintf("{\"stream\": \"%v\", \"offset\": %v}", stream_, offset);
  format::FDataPtr rec;
  qv::Status err;
  switch (record(pool_, std::string(body), meta, &rec, &err)) {
    case Step::kRejected:
      Debugf("rabbitmq transformer reject a message from stream:%s", stream_);
      return;
    case Step::kTransformFailed:
      Infof("stream source reader stopped because transformer error:%v", err);
      // The error is set before the flow closes, so that whoever sees the flow end can already
      // find the reason.
      setErr(err);
      closeDownstream();
      return;
    case Step::kFormatFailed:
      setErr(err);
      closeDownstream();
      return;
    case Step::kPut:
      break;
  }
  auto item = std::make_unique<common::StreamFlowData>(stream_, offset);
  item->Data.push_back(std::move(rec));
  flow::FlowDataPtr fd = std::move(item);
  if (putItem(ctx, fd, {}) < 0) closeDownstream();
}

qv::Status StreamSourceReader::Start(const qv::Context& ctx) {
  Infof("rabbitmq stream reader start");
  // Set before subscribing, so that idle time has a starting point even when no message comes.
  lastMessage_ = NowMillis();
  auto c = env_->Subscribe(
      stream_, name_, spec_, 10, [this, ctx](stream::Consumer&, int64_t off, std::string_view body) {
        onMessage(ctx, off, body);
      },
      [this](const qv::Status& why) {
        // The broker ended the subscription (stream deleted, connection
        // lost): the run ends with that error instead of waiting forever.
        Errorf("rabbitmq stream subscription closed: %v", why);
        setErr(why);
        closeDownstream();
      });
  if (!c.ok()) return c.status();
  consumer_ = *c;
  // Without a quit option no watcher runs, and an idle stream does not end the job.
  if (settings_.quitAtEof || settings_.quitAtEofAfterTimestamp != kNoQuitAfter) {
    watcher_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lk(m);
      int64_t wait = settings_.eofWhenIdleInMillis;
      while (!st.stop_requested()) {
        // The predicate is constantly false, so the wait ends only by timeout or stop request. The
        // minimum of 1 ms keeps a wait of 0 from spinning.
        cv.wait_for(lk, st, std::chrono::milliseconds(std::max<int64_t>(wait, 1)), [] { return false; });
        // A closed subscription is reported by the close handler; going on here could log it as a
        // normal end of the stream.
        if (st.stop_requested() || consumer_->Closed()) return;
        int64_t idle = 0;
        // Returns the time until the next check, or a negative value when the reader should
        // finish.
        wait = idleCheck(NowMillis(), lastMessage_.load(), &idle);
        if (wait < 0) {
          Infof("stream source reader stopped because eof,idle:%d ms", idle);
          closeDownstream();
          return;
        }
      }
    });
  }
  // Turns a cancelled context into a closed flow, within about 100 ms. The context is tested again
  // after the loop because a stop request from Close ends it too.
  stopper_ = std::jthread([this, ctx](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    while (!st.stop_requested() && !ctx.Done())
      cv.wait_for(lk, st, std::chrono::milliseconds(100), [] { return false; });
    if (ctx.Done()) closeDownstream();
  });
  return qv::Status();
}

void StreamSourceReader::AfterSentToDownstream(flow::FlowData& item) {
  auto* s = dynamic_cast<common::StreamFlowData*>(&item);
  if (!s) {
    Errorf("can't cast flowData to StreamFlowData");
    return;
  }
  // Moves only forward, so an item with a lower offset cannot set the stored position back.
  if (s->Offset > currentOffset_) currentOffset_ = s->Offset;
}

qv::Status StreamSourceReader::subscriptionEnded() {
  if (!consumer_ || !consumer_->Closed()) return qv::Status();
  return consumer_->CloseReason();
}

qv::Status StreamSourceReader::Commit() {
  // Negative means nothing has been sent downstream yet, so there is no offset to store.
  if (currentOffset_ < 0) return qv::Status();
  QV_RETURN_IF_ERROR(env_->StoreOffset(name_, stream_, currentOffset_));
  // The protocol does not answer a store; a query on the same connection
  // returns only after the broker took it, so that "at-most" never commits
  // rows whose offset the broker has not got yet.
  auto stored = env_->QueryOffset(name_, stream_);
  if (!stored.ok()) {
    // The store went out and the connection ended before the answer behind
    // it: the broker may have taken it. A new connection tells; taken, the
    // batch goes on to its commit, as it would have had the answer come.
    auto again = env_->QueryOffsetAnew(name_, stream_);
    // Only the exact offset proves that the store arrived. With currentOffset_ 149, an answer of
    // 120 is an earlier commit, and the first query's error is returned.
    if (again.ok() && *again == currentOffset_) {
      Infof("rabbitmq stream %s: offset %d was stored before the connection ended", stream_, currentOffset_);
      return qv::Status();
    }
    return qv::ErrWrap(stored.status(), "store rabbitmq stream offset");
  }
  return qv::Status();
}

// Asks for the stored offset just to see that the broker answers. Having none yet is fine, as
// before a consumer's first commit.
qv::Status StreamSourceReader::CheckSource() {
  QV_RETURN_IF_ERROR(subscriptionEnded());
  auto stored = env_->QueryOffset(name_, stream_);
  if (stored.ok() || stored.status().Is(stream::ErrOffsetNotFound)) return qv::Status();
  return qv::ErrWrap(stored.status(), qv::Sprintf("rabbitmq stream %s cannot take the offset", stream_));
}

void StreamSourceReader::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      Infof("stream source reader of job has already closed");
      return;
    }
    closed_ = true;
  }
  // The flow first, so that a handler waiting in a put returns and the
  // client's reader task can take the broker's answer to Close.
  closeDownstream();
  // The watcher reads consumer_, so both threads are joined before the consumer is closed. The
  // stop request wakes their waits, so the joins need not sit out the interval.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (stopper_.joinable()) {
    stopper_.request_stop();
    stopper_.join();
  }
  if (consumer_) consumer_->Close();
  if (env_) env_->Close();
}

std::shared_ptr<common::ForeignSourceQorvaneTargetJob> NewStreamJob(
    std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, const std::string& id, const std::string& name,
    const std::string& yaml, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> server) {
  JobInfo info = NewJobInfo(*config, id, name, yaml);
  auto plugin = std::make_shared<StreamJob>(config, info);
  return std::make_shared<common::ForeignSourceQorvaneTargetJob>(info, std::move(server_config), std::move(server),
                                                                 plugin);
}

}  // namespace qvss::rabbitmq
