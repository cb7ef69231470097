/*
 * Reads the settings that queue and stream jobs have in common and holds the steps their readers
 * share. The job side turns the PROPERTIES map into typed values and prepares the container and
 * the transformer, which must both be ready before ReaderSettings is filled. On the reader side,
 * record() frames one message, putItem() hands items over with retries, and idleCheck() decides
 * when a quiet source has ended. Times are wall-clock milliseconds since the epoch, so the quit
 * time can be compared with NowMillis().
 */
#include "qvss/server/loader/rabbitmq/base.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "qvss/server/loader/common/job_support.h"

namespace qvss::rabbitmq {

const std::set<std::string> queueJobSupportedProperties = {
    "qos.prefetch.count",     "consumer.exclusive",      "consumer.name",
    "eof.when.idle",          "use.ssl",                 "ssl_options.servername",
    "ssl_options.cacertfile", "ssl_options.certfile",    "ssl_options.keyfile"};
const std::set<std::string> streamJobSupportedProperties = {
    "consumer.name",          "eof.when.idle",        "use.ssl",          "ssl_options.servername",
    "ssl_options.cacertfile", "ssl_options.certfile", "ssl_options.keyfile", "tcp.nodelay",
    "tcp.read.buffer",        "tcp.write.buffer"};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

qv::Result<bool> parseBoolProperty(Logger& log, const std::string& name, const std::string& value) {
  static const std::set<std::string> t = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> f = {"0", "f", "F", "FALSE", "false", "False"};
  if (t.count(value)) return true;
  if (f.count(value)) return false;
  log.Errorf("illegal property value, name:%s, value:%s, please use true or false", name, value);
  return qv::NewError(qv::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", value));
}

qv::Result<int64_t> parseIntProperty(Logger& log, const std::string& name, const std::string& value) {
  // The pattern runs first because strtoll alone would skip leading blanks and stop at the first
  // bad character, taking "12x" as 12. An empty value fails here too.
  static const std::regex re("^[+-]?[0-9]+$");
  if (std::regex_match(value, re)) {
    // strtoll sets errno on overflow but does not reset it on success, so an older ERANGE would
    // reject a good value. 9223372036854775808, one above the maximum, ends in the range error.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(value.c_str(), &end, 10);
    if (errno != ERANGE) return static_cast<int64_t>(v);
    log.Errorf("illegal property value, name:%s, value:%s, please use a valid integer number", name, value);
    return qv::NewError(qv::Sprintf("strconv.ParseInt: parsing %q: value out of range", value));
  }
  log.Errorf("illegal property value, name:%s, value:%s, please use a valid integer number", name, value);
  return qv::NewError(qv::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", value));
}

qv::Result<int64_t> parseTimestampByQuitAtEOFAfter(Logger& log, const std::string& tod) {
  time_t now = time(nullptr);
  struct tm day;
  localtime_r(&now, &day);
  int h = 0, m = 0, s = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "12:30:00x" converts four fields and "12:30" only two, so
  // both are refused, while "7:5:9" passes.
  if (sscanf(tod.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &extra) != 3 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 ||
      s > 59) {
    qv::Status err = qv::NewError(qv::Sprintf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse", tod));
    log.Infof("ParseInLocation time error %v", err);
    return err;
  }
  day.tm_hour = h;
  day.tm_min = m;
  day.tm_sec = s;
  // The flag copied from now may not fit the requested hour on a day when the clocks change; -1
  // makes mktime work it out. The date stays today's even if that time has already passed.
  day.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&day)) * 1000;
}

std::vector<std::string> parseUris(const std::string& tmpl, const std::string& server, const std::string& vhost) {
  std::string v = vhost == "/" ? "" : vhost;
  std::vector<std::string> out;
  std::stringstream ss(server);
  std::string piece;
  while (std::getline(ss, piece, ',')) {
    size_t b = piece.find_first_not_of(" \t\r\n"), e = piece.find_last_not_of(" \t\r\n");
    piece = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
    out.push_back(qv::Sprintf(tmpl, piece, v));
  }
  // getline reports no empty piece after a final comma, so "h1," needs this extra entry to give
  // two addresses.
  if (!server.empty() && server.back() == ',') out.push_back(qv::Sprintf(tmpl, "", v));
  return out;
}

JobInfo NewJobInfo(rabbitmqconfig::ForeignSourceJobConfig& config, const std::string& id, const std::string& name,
                   const std::string& yaml) {
  return common::NewJobInfo(JobType::RabbitmqSource, id, name, yaml, config, config.GetConfigKey());
}

void RabbitMQBaseJob::SetJobLogger(std::shared_ptr<Logger> logger) {
  SetLogger(std::move(logger));
  SetLoggerJobId(info.ID);
}

qv::Result<std::shared_ptr<const format::Container>> RabbitMQBaseJob::InitFormatContainer() {
  const auto& in = jobConfig->Input;
  QV_ASSIGN_OR_RETURN(formatContainer, common::NewInputContainer(in.Data.get(), in.Meta.get()));
  return formatContainer;
}

std::pair<std::shared_ptr<common::OffsetHistoryStore>, qv::Status> RabbitMQBaseJob::InitOffsetHistoryStore(
    std::shared_ptr<db::QVDBConnection>) {
  Infof("initialize dummy history store for consistency: %v", GetConsistency());
  return {std::make_shared<common::DummyOffsetHistoryStore>(), qv::Status()};
}

qv::Status RabbitMQBaseJob::InitTransformer() {
  if (!jobConfig->Input.Transformer) {
    Infof("transformer for job:%v is nil, ignore it", info.Name);
    return qv::Status();
  }
  const auto& tc = *jobConfig->Input.Transformer;
  // A transformer already registered under the path is reused, and AddTransformer runs only when
  // the lookup finds none. The job's own properties still apply, because record() sets them for
  // each message.
  if (auto t = plugin::QueryTransformer(tc.Path)) {
    transformer = t;
    return qv::Status();
  }
  qv::Context ctx = NewContextWithLogger(qv::Context::Background());
  QV_ASSIGN_OR_RETURN(transformer, plugin::AddTransformer(ctx, tc));
  return qv::Status();
}

std::string RabbitMQBaseJob::getConsumerName(const std::string& job_id) const {
  auto it = jobConfig->Properties.find("consumer.name");
  return it != jobConfig->Properties.end() ? it->second : kDefaultConsumerPrefix + job_id;
}

qv::Result<int64_t> RabbitMQBaseJob::getEofWhenIdle() {
  auto it = jobConfig->Properties.find("eof.when.idle");
  if (it == jobConfig->Properties.end()) return kDefaultEofWhenIdleMs;
  return parseIntProperty(*this, it->first, it->second);
}

qv::Result<bool> RabbitMQBaseJob::getUseSSL() {
  auto it = jobConfig->Properties.find("use.ssl");
  if (it == jobConfig->Properties.end()) return false;
  return parseBoolProperty(*this, it->first, it->second);
}

qv::Result<std::string> RabbitMQBaseJob::getServerName() const {
  auto it = jobConfig->Properties.find("ssl_options.servername");
  if (it == jobConfig->Properties.end()) return qv::NewError("ServerName does not exist");
  return it->second;
}

// Checks only that all three paths are configured; makeTLSConf() opens the files.
qv::Result<SSLCertificate> RabbitMQBaseJob::getSSLCertificate() const {
  const auto& p = jobConfig->Properties;
  auto k = p.find("ssl_options.keyfile"), c = p.find("ssl_options.certfile"), a = p.find("ssl_options.cacertfile");
  if (k == p.end() || c == p.end() || a == p.end()) return qv::NewError("Certificate misconfiguration");
  return SSLCertificate{k->second, c->second, a->second};
}

qv::Result<TLSConfig> RabbitMQBaseJob::makeTLSConf(const SSLCertificate& cert) const {
  std::ifstream ca(cert.CACertFile);
  if (!ca) return qv::NewError("cacertfile not found");
  // The key pair is loaded now, so that a certificate that does not read or a
  // key that does not belong to it fails the preparation, not the connect.
  {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    bool loaded = ctx != nullptr;
    if (loaded) {
      // A key with a pass phrase never prompts on the terminal.
      SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
      // The certificate has to be loaded before the key, since the last call compares the key with
      // the certificate in the context.
      loaded = SSL_CTX_use_certificate_chain_file(ctx.get(), cert.CertFile.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx.get(), cert.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx.get()) == 1;
    }
    // OpenSSL keeps errors in a per-thread queue; entries left here could be taken for the failure
    // of a later TLS call on this thread.
    ERR_clear_error();
    if (!loaded) return qv::NewError("Loading certfile or keyfile failed");
  }
  QV_ASSIGN_OR_RETURN(std::string name, getServerName());
  return TLSConfig{cert, name};
}

qv::Result<int64_t> RabbitMQBaseJob::quitAfter() {
  const std::string& q = jobConfig->Schedule.QuitAtEOFAfter;
  // The text "NULL" counts as unset, like an empty value. kNoQuitAfter is the largest int64_t, so
  // idleCheck() never finds it in the past.
  if (q.empty() || q == "NULL") return kNoQuitAfter;
  return parseTimestampByQuitAtEOFAfter(*this, q);
}

bool RabbitMQBaseJob::warnUnSupportedProperties(const std::set<std::string>& supported) {
  bool any = false;
  for (const auto& [k, v] : jobConfig->Properties) {
    if (supported.count(k)) continue;
    Warnf("property:%s is not supported, ignore it", k);
    any = true;
  }
  return any;
}

RabbitMQBaseReader::Step RabbitMQBaseReader::record(const format::FPool& pool, std::string body,
                                                    const std::string& meta, format::FDataPtr* out, qv::Status* err) {
  if (settings_.transformer) {
    plugin::DefaultTransformerContextImpl tc;
    tc.SetLogger(std::make_shared<services::JobLogger>(*this));
    tc.SetProperties(settings_.transformerProperties);
    tc.SetInput(std::move(body));
    settings_.transformer->GetTransformFunc()(tc);
    if (tc.GetTransformStatus() == plugin::TransformStatusAccept) {
      body = tc.GetOutput();
    } else if (tc.GetTransformStatus() == plugin::TransformStatusError) {
      *err = tc.GetError().ok() ? qv::NewError("transformer failed") : tc.GetError();
      // A transformer that reports the error status without an error gets a generic one, because
      // the queue reader stores a failure only when its status is not ok.
      return Step::kTransformFailed;
    } else {
      // Every status other than accept and error lands here; out and err stay untouched, and the
      // queue reader goes on with its next delivery.
      return Step::kRejected;
    }
  }
  auto r = settings_.formatter->FormatData(&pool, {}, format::AsBytes(body), format::AsBytes(meta), meta);
  if (!r.ok()) {
    *err = r.status();
    return Step::kFormatFailed;
  }
  *out = std::move(*r);
  return Step::kPut;
}

int64_t RabbitMQBaseReader::idleCheck(int64_t now, int64_t last, int64_t* idle) const {
  const int64_t limit = settings_.eofWhenIdleInMillis;
  *idle = now - last;
  // With a limit of 5000, an idle time of 3000 returns 2000 and exactly 5000 returns 0; the source
  // can end only from 5001 on.
  if (*idle <= limit) return limit - *idle;
  if (settings_.quitAtEof || settings_.quitAtEofAfterTimestamp < now) return -1;
  return limit;
}

int64_t RabbitMQBaseReader::putItem(const qv::Context& run, flow::FlowDataPtr& item,
                                    const std::function<void()>& between) {
  for (;;) {
    if (run.Done() || downstreamClosed_ || !downstream_) return -1;
    qv::ContextWithCancel attempt = qv::WithTimeout(run, std::chrono::seconds(1));
    int64_t r = downstream_->Put(attempt.ctx, item);
    attempt.Cancel();
    // A positive result is success, and an empty item means the flow has taken it, so nothing is
    // left to retry. Otherwise the item is still held here and goes into the next attempt.
    if (r > 0 || !item) return r;
    if (between) between();
  }
}

void RabbitMQBaseReader::closeDownstream() {
  // The exchange lets one caller through when the reader's loop and Close() arrive together. The
  // flag is set before the flow is closed, so putItem() starts no further attempt.
  if (downstreamClosed_.exchange(true) || !downstream_) return;
  downstream_->Close();
}

}  // namespace qvss::rabbitmq
