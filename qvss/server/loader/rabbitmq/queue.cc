#include "qvss/server/loader/rabbitmq/queue.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <regex>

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

}  // namespace

std::string QueueMeta(const std::string& queue, const std::string& message_id, const std::string& correlation_id,
                      int64_t ts) {
  return qv::Sprintf("{\"queue\": \"%v\", \"messageId\": \"%s\",\"correlationId\": \"%s\",\"timestamp\":%v}",
                     jsonEscape(queue), jsonEscape(message_id), jsonEscape(correlation_id), ts);
}

qv::Result<int64_t> QueueJob::getPrefetchCount() {
  auto it = jobConfig->Properties.find("qos.prefetch.count");
  if (it == jobConfig->Properties.end()) return int64_t{0};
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
    ok = ok && amqp_login(conn, addr->vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_EXTERNAL, "certificate")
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
    amqp_rpc_reply_t r = amqp_login(conn, addr->vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN,
                                    addr->user.c_str(), addr->password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // The reply lives in the connection's memory.
      qv::Status st = qv::NewError(qv::Sprintf("rabbitmq login to %s:%d failed: %s", addr->host, addr->port,
                                               replyText(r)));
      amqp_destroy_connection(conn);
      return fail(st);
    }
  }
  // From here on a failure closes the connection.
  auto failClose = [&](qv::Status st) {
    closeConnection(conn);
    return fail(st);
  };
  amqp_channel_open(conn, 1);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failClose(qv::NewError("open channel: " + replyText(r)));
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
                                                    static_cast<uint16_t>(*prefetch & 0xffff));
  reader->SetLogger(std::make_shared<services::JobLogger>(*this));
  return {reader, qv::Status()};
}

QueueSourceReader::QueueSourceReader(ReaderSettings s, std::string queue, amqp_connection_state_t conn,
                                     uint16_t prefetch)
    : RabbitMQBaseReader(std::move(s)), queue_(std::move(queue)), prefetch_(prefetch), conn_(conn) {}

QueueSourceReader::~QueueSourceReader() {
  Close();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

qv::Status QueueSourceReader::Start(const qv::Context& ctx) {
  loop_ = std::jthread([this, ctx](std::stop_token st) { run(ctx, st); });
  return qv::Status();
}

std::unique_lock<std::mutex> QueueSourceReader::lockConn() {
  ++connWanted_;
  std::unique_lock<std::mutex> lk(connMu_);
  --connWanted_;
  return lk;
}

std::unique_lock<std::mutex> QueueSourceReader::loopLockConn() {
  // A mutex is not fair: the loop, which takes it again right after each
  // short wait, would keep an acknowledgement out until the next delivery.
  while (connWanted_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_lock<std::mutex>(connMu_);
}

void QueueSourceReader::run(const qv::Context& ctx, std::stop_token st) {
  format::FPool pool;
  int64_t last = NowMillis();
  int64_t nextLook = last + settings_.eofWhenIdleInMillis;
  uint64_t lastTag = 0;     // the last delivery
  uint64_t lastPutTag = 0;  // the delivery of the last item put downstream
  qv::Status err;
  // Keeps the broker's heartbeat check satisfied while a put waits.
  auto heartbeat = [this] {
    auto lk = loopLockConn();
    if (connClosed_) return;
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    (void)amqp_send_frame(conn_, &hb);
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
    if (prefetch_ > 0 && lastPutTag > acked && lastTag - acked >= prefetch_) last = now;
    if (now >= nextLook) {
      int64_t idle = 0;
      int64_t wait = idleCheck(now, last, &idle);
      if (wait < 0) {
        Infof("queue source reader stopped because eof,idle:%v ms", idle);
        break;
      }
      nextLook = now + wait;
    }
    amqp_envelope_t env;
    amqp_rpc_reply_t r;
    {
      auto lk = loopLockConn();
      if (connClosed_) break;
      amqp_maybe_release_buffers(conn_);
      timeval tv{0, 100 * 1000};
      r = amqp_consume_message(conn_, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A frame other than a delivery: the broker closing the channel or
        // the connection ends the reader; anything else is skipped.
        amqp_frame_t f;
        int rc = amqp_simple_wait_frame(conn_, &f);
        if (rc != AMQP_STATUS_OK) {
          err = qv::NewError(qv::Sprintf("rabbitmq queue %s: connection lost: %s", queue_, amqp_error_string2(rc)));
          break;
        }
        if (f.frame_type == AMQP_FRAME_METHOD &&
            (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD || f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD ||
             f.payload.method.id == AMQP_BASIC_CANCEL_METHOD)) {
          err = qv::NewError(qv::Sprintf("rabbitmq queue %s: the broker closed the consumer", queue_));
          break;
        }
        continue;
      }
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (!connClosed_)
          err = qv::NewError(qv::Sprintf("rabbitmq queue %s: connection lost: %s", queue_, replyText(r)));
        break;
      }
    }
    last = NowMillis();
    const uint64_t tag = env.delivery_tag;
    lastTag = tag;
    std::string body = bytesText(env.message.body);
    std::string meta;
    if (settings_.useMeta) {
      const auto& p = env.message.properties;
      int64_t ts = (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) ? static_cast<int64_t>(p.timestamp) * 1000
                                                          : int64_t{-62135596800000};
      meta = QueueMeta(queue_, (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) ? bytesText(p.message_id) : "",
                       (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) ? bytesText(p.correlation_id) : "", ts);
    }
    amqp_destroy_envelope(&env);
    format::FDataPtr rec;
    qv::Status rerr;
    Step s = record(pool, std::move(body), meta, &rec, &rerr);
    if (s == Step::kRejected) {
      Debugf("rabbitmq transformer reject a message from queue:%s", queue_);
      continue;
    }
    if (s == Step::kTransformFailed) {
      Infof("queue source reader stopped because transformer error:%v", rerr);
      err = rerr;
      break;
    }
    if (s == Step::kFormatFailed) {
      Errorf("error format data for queue:%s,error:%v", queue_, rerr);
      err = rerr;
      break;
    }
    auto item = std::make_unique<common::QueueFlowData>(tag);
    item->Data.push_back(std::move(rec));
    flow::FlowDataPtr fd = std::move(item);
    if (putItem(ctx, fd, heartbeat) < 0) break;
    lastPutTag = tag;
    // A put that waited for the job (a batch stalled on the database) was
    // the job's time, not the source's.
    last = NowMillis();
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

qv::Status QueueSourceReader::Commit() {
  if (currentDeliveryTag_ == 0) return qv::Status();
  auto lk = lockConn();
  if (connClosed_) return qv::NewError("rabbitmq queue connection is closed, cannot acknowledge");
  int rc = amqp_basic_ack(conn_, 1, currentDeliveryTag_, 1);
  if (rc != AMQP_STATUS_OK)
    return qv::NewError(qv::Sprintf("rabbitmq queue %s: acknowledge failed: %s", queue_, amqp_error_string2(rc)));
  ackedTag_ = currentDeliveryTag_;
  currentDeliveryTag_ = 0;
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
      amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) Errorf("error close queue reader connection,error:%v", replyText(r));
      amqp_destroy_connection(conn_);
    }
  }
  closeDownstream();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) {
    loop_.request_stop();
    loop_.join();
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
