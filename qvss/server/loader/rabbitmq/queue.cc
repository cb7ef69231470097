#include "qvss/server/loader/rabbitmq/queue.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <regex>
#include <vector>

namespace qvss::rabbitmq {

namespace {

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += qv::Sprintf("\\u%04x", static_cast<int>(c));
        else out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string replyText(amqp_rpc_reply_t r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return qv::Sprintf("server connection error %d, message: %s", m->reply_code,
                           std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return qv::Sprintf("server channel error %d, message: %s", m->reply_code,
                           std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
      }
      return "unknown server error";
  }
  return "unknown error";
}

std::string bytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

void closeConnection(amqp_connection_state_t c) {
  (void)amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  (void)amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// The parts of an amqp(s) address; an empty virtual host means "/".
struct AmqpAddress {
  std::string user = "guest", password = "guest", host, vhost = "/";
  int port = 5672;
};

qv::Result<AmqpAddress> parseAmqp(const std::string& uri) {
  std::vector<char> buf(uri.begin(), uri.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK)
    return qv::NewError(qv::Sprintf("invalid rabbitmq address %s", MaskServerCredentials(uri)));
  AmqpAddress a;
  a.user = info.user;
  a.password = info.password;
  a.host = info.host;
  a.port = info.port;
  a.vhost = info.vhost && *info.vhost ? info.vhost : "/";
  return a;
}

// The client properties announced at login: the library's own capabilities
// plus consumer_cancel_notify, without which the broker drops the consumer
// of a deleted queue silently instead of sending basic.cancel.
struct ClientProperties {
  ClientProperties() {
    cap.key = amqp_cstring_bytes("consumer_cancel_notify");
    cap.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    cap.value.value.boolean = 1;
    prop.key = amqp_cstring_bytes("capabilities");
    prop.value.kind = AMQP_FIELD_KIND_TABLE;
    prop.value.value.table = amqp_table_t{1, &cap};
    table = amqp_table_t{1, &prop};
  }
  ClientProperties(const ClientProperties&) = delete;
  amqp_table_entry_t cap{}, prop{};
  amqp_table_t table{};
};

std::string methodText(amqp_bytes_t text) { return std::string(static_cast<const char*>(text.bytes), text.len); }

// The channel of the queue-type probe, apart from the consumer's.
constexpr amqp_channel_t kProbeChannel = 2;

// Whether `queue` is a stream. Over AMQP a stream is read from where the
// consumer attaches (its next message), not from what it holds, and the
// broker keeps no acknowledgement in it: a queue job over it would load only
// what arrives while it runs. The broker checks a consumer's arguments by the
// queue's type: "x-stream-offset" is taken only by a stream and refused by
// the other types with PRECONDITION_FAILED, on a channel of its own, so that
// nothing is consumed from a queue that is not a stream. Any other refusal
// (no such queue, no access) is left to the consumer's own request, which
// reports it as before.
qv::Result<bool> queueIsStream(amqp_connection_state_t conn, const std::string& queue) {
  amqp_channel_open(conn, kProbeChannel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return qv::NewError("open channel: " + replyText(r));
  // A stream takes consumers only with a prefetch count.
  amqp_basic_qos(conn, kProbeChannel, 0, 1, 0);
  r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return qv::NewError("qos: " + replyText(r));
  amqp_table_entry_t offset{};
  offset.key = amqp_cstring_bytes("x-stream-offset");
  offset.value.kind = AMQP_FIELD_KIND_UTF8;
  offset.value.value.bytes = amqp_cstring_bytes("next");
  const amqp_table_t args{1, &offset};
  amqp_basic_consume(conn, kProbeChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("qvss_type_probe"), 0,
                     0, 0, args);
  r = amqp_get_rpc_reply(conn);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    (void)amqp_channel_close(conn, kProbeChannel, AMQP_REPLY_SUCCESS);
    return true;
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    (void)amqp_send_method(conn, kProbeChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return false;
  }
  return qv::NewError("check the type of queue " + queue + ": " + replyText(r));
}

qv::Status errQueueIsStream(const std::string& queue) {
  return qv::NewError(qv::Sprintf(
      "rabbitmq queue %s is a stream: a queue job would read only the messages that arrive while it runs and keep no "
      "offset; load it with a stream job: STREAM: %s (stream: %s in a V3 file) instead of QUEUE, and the broker's "
      "stream port (5552 by default) in SERVER",
      queue, queue, queue));
}

}  // namespace

std::string QueueMeta(const std::string& queue, const std::string& message_id, const std::string& correlation_id,
                      int64_t ts) {
  return qv::Sprintf("{\"queue\": \"%v\", \"messageId\": \"%s\",\"correlationId\": \"%s\",\"timestamp\":%v}",
                     jsonEscape(queue), jsonEscape(message_id), jsonEscape(correlation_id), ts);
}

qv::Result<int64_t> QueueJob::getPrefetchCount() {
  auto it = jobConfig->Properties.find("qos.prefetch.count");
  // Without a count of its own the job holds two batches: the broker sends
  // the next batch while the last one commits and is acknowledged. What a
  // broker's Close leaves behind stays unacknowledged and comes again: the
  // batch in flight is rolled back before its commit (CheckSource).
  if (it == jobConfig->Properties.end())
    return std::min<int64_t>(2 * std::max<int64_t>(jobConfig->Commit.MaxRow, 0), 65535);
  return parseIntProperty(*this, it->first, it->second);
}

qv::Result<bool> QueueJob::getExclusive() {
  auto it = jobConfig->Properties.find("consumer.exclusive");
  if (it == jobConfig->Properties.end()) return false;
  return parseBoolProperty(*this, it->first, it->second);
}

std::pair<std::shared_ptr<common::SourceReader>, qv::Status> QueueJob::InitSourceReader(
    const JobInitOptions& options, std::shared_ptr<common::OffsetHistoryStore>) {
  auto fail = [](qv::Status st) { return std::make_pair(std::shared_ptr<common::SourceReader>(), st); };
  if (options.OffsetType != 0)
    Warnf("flags --force-reset-earliest | --force-reset-latest | --force-reset-timestamp are not supported by "
          "rabbitmq queue job and will be ignored");
  auto quit = quitAfter();
  if (!quit.ok()) return fail(quit.status());
  auto idle = getEofWhenIdle();
  if (!idle.ok()) return fail(idle.status());
  warnUnSupportedProperties(queueJobSupportedProperties);
  auto ssl = getUseSSL();
  if (!ssl.ok()) return fail(ssl.status());
  const auto& src = jobConfig->Source;

  ClientProperties clientProperties;
  amqp_connection_state_t conn = amqp_new_connection();
  if (*ssl) {
    auto cert = getSSLCertificate();
    if (!cert.ok()) return amqp_destroy_connection(conn), fail(cert.status());
    auto tls = makeTLSConf(*cert);
    if (!tls.ok()) return amqp_destroy_connection(conn), fail(tls.status());
    static const std::regex credentials("^.*:.*@.*:.*$");
    if (std::regex_match(src.Server, credentials))
      return amqp_destroy_connection(conn), fail(qv::NewError("Username and password do not need to be specified"));
    auto addr = parseAmqp(parseUris("amqps://%s/%s", src.Server, src.VirtualHost).front());
    if (!addr.ok()) return amqp_destroy_connection(conn), fail(addr.status());
    amqp_socket_t* sock = amqp_ssl_socket_new(conn);
    bool ok = sock && amqp_ssl_socket_set_cacert(sock, tls->Cert.CACertFile.c_str()) == AMQP_STATUS_OK &&
              amqp_ssl_socket_set_key(sock, tls->Cert.CertFile.c_str(), tls->Cert.KeyFile.c_str()) == AMQP_STATUS_OK;
    if (ok) {
      // The broker's certificate must carry the configured server name, not
      // the address connected to.
      amqp_ssl_socket_set_verify_peer(sock, 1);
      amqp_ssl_socket_set_verify_hostname(sock, 0);
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
      ok = ctx && X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), tls->ServerName.c_str(), 0) == 1;
    }
    ok = ok && amqp_socket_open(sock, addr->host.c_str(), addr->port) == AMQP_STATUS_OK;
    // The broker takes the login from the certificate; the client library
    // refuses an empty identity, so one that is not used is sent.
    ok = ok && amqp_login_with_properties(conn, addr->vhost.c_str(), 0, 131072, 10, &clientProperties.table,
                                          AMQP_SASL_METHOD_EXTERNAL, "certificate")
                       .reply_type == AMQP_RESPONSE_NORMAL;
    if (!ok) {
      amqp_destroy_connection(conn);
      return fail(qv::NewError("Connection failed"));
    }
  } else {
    auto addr = parseAmqp(parseUris("amqp://%s/%s", src.Server, src.VirtualHost).front());
    if (!addr.ok()) return amqp_destroy_connection(conn), fail(addr.status());
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    int rc = sock ? amqp_socket_open(sock, addr->host.c_str(), addr->port) : AMQP_STATUS_NO_MEMORY;
    if (rc != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn);
      return fail(qv::NewError(qv::Sprintf("dial tcp %s:%d: %s", addr->host, addr->port, amqp_error_string2(rc))));
    }
    amqp_rpc_reply_t r = amqp_login_with_properties(conn, addr->vhost.c_str(), 0, 131072, 10, &clientProperties.table,
                                                    AMQP_SASL_METHOD_PLAIN, addr->user.c_str(), addr->password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // The reply lives in the connection's memory.
      qv::Status st = qv::NewError(qv::Sprintf("rabbitmq login to %s:%d failed: %s", addr->host, addr->port,
                                               replyText(r)));
      amqp_destroy_connection(conn);
      return fail(st);
    }
  }
  // A broker that does not answer a synchronous call (an acknowledgement's
  // confirmation, the close) within this time counts as lost.
  timeval rpcTimeout{30, 0};
  (void)amqp_set_rpc_timeout(conn, &rpcTimeout);
  // From here on a failure closes the connection.
  auto failClose = [&](qv::Status st) {
    closeConnection(conn);
    return fail(st);
  };
  amqp_channel_open(conn, 1);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failClose(qv::NewError("open channel: " + replyText(r)));
  {
    auto isStream = queueIsStream(conn, src.Queue);
    if (!isStream.ok()) return failClose(isStream.status());
    if (*isStream) return failClose(errQueueIsStream(src.Queue));
  }
  auto prefetch = getPrefetchCount();
  if (!prefetch.ok()) return failClose(prefetch.status());
  if (*prefetch != 0) {
    amqp_basic_qos(conn, 1, 0, static_cast<uint16_t>(*prefetch & 0xffff), 0);
    r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return failClose(qv::NewError("qos: " + replyText(r)));
  }
  auto exclusive = getExclusive();
  if (!exclusive.ok()) return failClose(exclusive.status());
  const std::string tag = getConsumerName(info.ID);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(src.Queue.c_str()), amqp_cstring_bytes(tag.c_str()), 0, 0,
                     *exclusive ? 1 : 0, amqp_empty_table);
  r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failClose(qv::NewError("consume: " + replyText(r)));
  qv::Status st = InitTransformer();
  if (!st.ok()) return failClose(st);

  ReaderSettings s;
  s.formatter = formatContainer;
  s.useMeta = jobConfig->Input.Meta != nullptr;
  s.quitAtEof = options.QuitAtEOF;
  s.quitAtEofAfterTimestamp = *quit;
  s.eofWhenIdleInMillis = *idle;
  s.transformer = transformer;
  if (jobConfig->Input.Transformer) s.transformerProperties = jobConfig->Input.Transformer->Properties;
  auto reader = std::make_shared<QueueSourceReader>(std::move(s), src.Queue, conn,
                                                    static_cast<uint16_t>(*prefetch & 0xffff),
                                                    jobConfig->Commit.MaxRow);
  reader->SetLogger(std::make_shared<services::JobLogger>(*this));
  return {reader, qv::Status()};
}

QueueSourceReader::QueueSourceReader(ReaderSettings s, std::string queue, amqp_connection_state_t conn,
                                     uint16_t prefetch, int64_t max_row)
    : RabbitMQBaseReader(std::move(s)),
      queue_(std::move(queue)),
      prefetch_(prefetch),
      conn_(conn),
      maxRow_(std::max<int64_t>(max_row, 0)) {}

QueueSourceReader::~QueueSourceReader() {
  Close();
  for (std::jthread* t : {&loop_, &pump_}) {
    if (t->joinable()) {
      t->request_stop();
      t->join();
    }
  }
}

qv::Status QueueSourceReader::Start(const qv::Context& ctx) {
  pump_ = std::jthread([this](std::stop_token st) { pump(st); });
  loop_ = std::jthread([this, ctx](std::stop_token st) { run(ctx, st); });
  return qv::Status();
}

std::unique_lock<std::mutex> QueueSourceReader::lockConn() {
  ++connWanted_;
  std::unique_lock<std::mutex> lk(connMu_);
  --connWanted_;
  return lk;
}

std::unique_lock<std::mutex> QueueSourceReader::pumpLockConn() {
  // A mutex is not fair: the pump, which takes it again right after each
  // short wait, would keep an acknowledgement out until the next delivery.
  while (connWanted_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_lock<std::mutex>(connMu_);
}

void QueueSourceReader::endWith(End e, qv::Status why) {
  {
    std::lock_guard<std::mutex> lk(qMu_);
    if (end_ == End::kClosed || (end_ == e)) return;
    end_ = e;
    endWhy_ = std::move(why);
  }
  qCv_.notify_all();
}

qv::Status QueueSourceReader::closedStatus() {
  std::lock_guard<std::mutex> lk(qMu_);
  return end_ == End::kClosed ? endWhy_ : qv::Status();
}

std::string QueueSourceReader::waitNote() const {
  int64_t since = putWaitingSince_.load();
  if (since == 0) since = lastHandOver_.load();
  const int64_t waited = since == 0 ? 0 : NowMillis() - since;
  // Puts and commits take less than a second when the database keeps up.
  if (waited < 1000) return "";
  return qv::Sprintf(" while the batch waited %d s on the database", waited / 1000);
}

qv::Status QueueSourceReader::failedReply(amqp_rpc_reply_t r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    qv::Status why = qv::NewError(qv::Sprintf("rabbitmq queue %s: the broker closed the connection: %d %s", queue_,
                                              m->reply_code, methodText(m->reply_text)));
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    brokerGone_ = true;
    endWith(End::kClosed, why);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    qv::Status why = qv::NewError(qv::Sprintf("rabbitmq queue %s: the broker closed the channel: %d %s", queue_,
                                              m->reply_code, methodText(m->reply_text)));
    amqp_channel_close_ok_t ok{};
    (void)amqp_send_method(conn_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    endWith(End::kClosed, why);
  } else {
    brokerGone_ = true;
    endWith(End::kClosed, qv::NewError(qv::Sprintf("rabbitmq queue %s: the connection was lost%s: %s", queue_,
                                                   waitNote(), replyText(r))));
  }
  return closedStatus();
}

void QueueSourceReader::pump(std::stop_token st) {
  // What the local queue may hold before the pump stops reading: the
  // prefetch count bounds the number of deliveries, this their size.
  constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
  int64_t lastBeat = NowMillis();
  while (!st.stop_requested()) {
    bool full;
    {
      std::lock_guard<std::mutex> lk(qMu_);
      if (end_ == End::kClosed) return;
      full = queuedBytes_ >= kMaxQueuedBytes || (prefetch_ == 0 && deliveries_.size() >= 65536);
    }
    auto lk = pumpLockConn();
    if (connClosed_ || brokerGone_) return;
    if (full) {
      // The broker's heartbeat check is kept satisfied while the loop
      // catches up.
      if (NowMillis() - lastBeat >= 1000) {
        amqp_frame_t hb{};
        hb.frame_type = AMQP_FRAME_HEARTBEAT;
        hb.channel = 0;
        (void)amqp_send_frame(conn_, &hb);
        lastBeat = NowMillis();
      }
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    timeval tv{0, 100 * 1000};
    // Heartbeats go out and are checked inside the library's wait.
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // A frame other than a delivery.
      amqp_frame_t f;
      int rc = amqp_simple_wait_frame(conn_, &f);
      if (rc != AMQP_STATUS_OK) {
        amqp_rpc_reply_t lost{};
        lost.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
        lost.library_error = rc;
        (void)failedReply(lost);
        return;
      }
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD || f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_rpc_reply_t closed{};
        closed.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        closed.reply = f.payload.method;
        (void)failedReply(closed);
        return;
      }
      if (f.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
        // The channel stays open: what was received is still handed over
        // and acknowledged.
        endWith(End::kCancelled,
                qv::NewError(qv::Sprintf("rabbitmq queue %s: the broker cancelled the consumer (the queue was "
                                         "deleted or is no longer available)",
                                         queue_)));
      }
      continue;
    }
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      (void)failedReply(r);
      return;
    }
    Delivery d;
    d.tag = env.delivery_tag;
    d.body = bytesText(env.message.body);
    if (settings_.useMeta) {
      const auto& p = env.message.properties;
      int64_t ts = (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) ? static_cast<int64_t>(p.timestamp) * 1000
                                                          : int64_t{-62135596800000};
      d.meta = QueueMeta(queue_, (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) ? bytesText(p.message_id) : "",
                         (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) ? bytesText(p.correlation_id) : "", ts);
    }
    amqp_destroy_envelope(&env);
    lk.unlock();
    receivedTag_ = d.tag;
    {
      std::lock_guard<std::mutex> q(qMu_);
      queuedBytes_ += d.body.size() + d.meta.size();
      deliveries_.push_back(std::move(d));
    }
    qCv_.notify_all();
  }
}

void QueueSourceReader::run(const qv::Context& ctx, std::stop_token st) {
  format::FPool pool;
  int64_t last = NowMillis();
  int64_t nextLook = last + settings_.eofWhenIdleInMillis;
  uint64_t lastPutTag = 0;  // the delivery of the last item put downstream
  qv::Status err;
  // A Close that comes while a batch waits ends the run now.
  auto between = [this] {
    if (!closedStatus().ok()) closeDownstream();
  };
  for (;;) {
    if (ctx.Done() || st.stop_requested()) {
      Infof("queue source reader stopped by user");
      break;
    }
    int64_t now = NowMillis();
    // A full prefetch window of deliveries, some of them in a batch, not yet
    // acknowledged: the broker holds back until they are, so the source is
    // not idle.
    const uint64_t acked = ackedTag_.load();
    if (prefetch_ > 0 && lastPutTag > acked && receivedTag_.load() - acked >= prefetch_) last = now;
    if (now >= nextLook) {
      int64_t idle = 0;
      int64_t wait = idleCheck(now, last, &idle);
      if (wait < 0) {
        Infof("queue source reader stopped because eof,idle:%v ms", idle);
        break;
      }
      nextLook = now + wait;
    }
    // The largest group the current batch has room for; a batch that is full
    // ends and its Commit makes room again.
    constexpr int64_t kMaxGroup = 256;
    int64_t room = kMaxGroup;
    if (maxRow_ > 0) {
      const int64_t left = maxRow_ - rowsSinceCommit_.load();
      room = std::clamp<int64_t>(left > 0 ? left : maxRow_, 1, kMaxGroup);
    }
    std::vector<Delivery> taken;
    {
      std::unique_lock<std::mutex> lk(qMu_);
      qCv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return !deliveries_.empty() || end_ != End::kNone; });
      // At a Close nothing more is taken: what was received returns to the
      // queue.
      if (end_ == End::kClosed) {
        err = endWhy_;
        break;
      }
      if (deliveries_.empty()) {
        if (end_ == End::kCancelled) {
          err = endWhy_;
          break;
        }
        continue;
      }
      while (!deliveries_.empty() && static_cast<int64_t>(taken.size()) < room) {
        queuedBytes_ -= deliveries_.front().body.size() + deliveries_.front().meta.size();
        taken.push_back(std::move(deliveries_.front()));
        deliveries_.pop_front();
      }
    }
    last = NowMillis();
    // The group's tag is that of its last record: the acknowledgement also
    // covers the deliveries the transformer rejected before it, not those
    // after it.
    auto item = std::make_unique<common::QueueFlowData>(0);
    bool stop = false;
    for (Delivery& d : taken) {
      format::FDataPtr rec;
      qv::Status rerr;
      Step s = record(pool, std::move(d.body), d.meta, &rec, &rerr);
      if (s == Step::kRejected) {
        Debugf("rabbitmq transformer reject a message from queue:%s", queue_);
        continue;
      }
      if (s == Step::kTransformFailed) {
        Infof("queue source reader stopped because transformer error:%v", rerr);
        err = rerr;
        stop = true;
        break;
      }
      if (s == Step::kFormatFailed) {
        Errorf("error format data for queue:%s,error:%v", queue_, rerr);
        err = rerr;
        stop = true;
        break;
      }
      item->Data.push_back(std::move(rec));
      item->DeliveryTag = d.tag;
    }
    if (!item->Data.empty()) {
      const uint64_t tag = item->DeliveryTag;
      const int64_t rows = static_cast<int64_t>(item->Data.size());
      flow::FlowDataPtr fd = std::move(item);
      putWaitingSince_ = NowMillis();
      const int64_t put = putItem(ctx, fd, between);
      putWaitingSince_ = 0;
      if (put < 0) {
        if (err.ok()) err = closedStatus();
        break;
      }
      rowsSinceCommit_ += rows;
      lastPutTag = tag;
      lastHandOver_ = NowMillis();
      // A put that waited for the job (a batch stalled on the database) was
      // the job's time, not the source's.
      last = NowMillis();
    }
    if (stop) break;
  }
  if (!err.ok()) setErr(err);
  closeDownstream();
}

void QueueSourceReader::AfterSentToDownstream(flow::FlowData& item) {
  auto* q = dynamic_cast<common::QueueFlowData*>(&item);
  if (!q) {
    Errorf("can't cast flowData to QueueFlowData");
    return;
  }
  if (q->DeliveryTag > currentDeliveryTag_) currentDeliveryTag_ = q->DeliveryTag;
}

qv::Status QueueSourceReader::CheckSource() {
  auto lk = lockConn();
  QV_RETURN_IF_ERROR(closedStatus());
  if (connClosed_) return qv::NewError("rabbitmq queue connection is closed");
  // The answer comes after every frame that the broker sent before it, a
  // Close among them.
  amqp_basic_qos(conn_, 1, 0, prefetch_, 0);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failedReply(r);
  return qv::Status();
}

qv::Status QueueSourceReader::Commit() {
  // The batch has ended: the next one has all its room.
  rowsSinceCommit_ = 0;
  if (currentDeliveryTag_ == 0) return qv::Status();
  auto lk = lockConn();
  QV_RETURN_IF_ERROR(closedStatus());
  if (connClosed_) return qv::NewError("rabbitmq queue connection is closed, cannot acknowledge");
  int rc = amqp_basic_ack(conn_, 1, currentDeliveryTag_, 1);
  if (rc != AMQP_STATUS_OK) {
    brokerGone_ = true;
    endWith(End::kClosed,
            qv::NewError(qv::Sprintf("rabbitmq queue %s: acknowledge failed, the connection was lost%s: %s", queue_,
                                     waitNote(), amqp_error_string2(rc))));
    return closedStatus();
  }
  // An acknowledgement has no answer. The answer to a QoS request (the same
  // count again) behind it on the channel says that the broker took it; a
  // broker that closed first drops it, and its Close comes instead.
  amqp_basic_qos(conn_, 1, 0, prefetch_, 0);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failedReply(r);
  ackedTag_ = currentDeliveryTag_;
  currentDeliveryTag_ = 0;
  lastHandOver_ = 0;
  return qv::Status();
}

void QueueSourceReader::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      Infof("queue source reader of job has already closed");
      return;
    }
    closed_ = true;
  }
  {
    auto lk = lockConn();
    if (!connClosed_) {
      connClosed_ = true;
      // Closing the connection returns every unacknowledged delivery to the
      // queue.
      if (!brokerGone_) {
        amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) Errorf("error close queue reader connection,error:%v", replyText(r));
      }
      amqp_destroy_connection(conn_);
    }
  }
  qCv_.notify_all();
  closeDownstream();
  for (std::jthread* t : {&loop_, &pump_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) {
      t->request_stop();
      t->join();
    }
  }
}

std::shared_ptr<common::ForeignSourceQorvaneTargetJob> NewQueueJob(
    std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, const std::string& id, const std::string& name,
    const std::string& yaml, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> server) {
  JobInfo info = NewJobInfo(*config, id, name, yaml);
  auto plugin = std::make_shared<QueueJob>(config, info);
  return std::make_shared<common::ForeignSourceQorvaneTargetJob>(info, std::move(server_config), std::move(server),
                                                                 plugin);
}

}  // namespace qvss::rabbitmq
