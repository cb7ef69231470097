// A client of the RabbitMQ stream protocol over TCP or TLS, as much of it as
// a consuming load job needs: the handshake (PeerProperties, SaslHandshake,
// SaslAuthenticate with PLAIN, or EXTERNAL over TLS, Tune, Open), Metadata
// to find the stream's leader, Subscribe with credits, Deliver, Credit,
// StoreOffset, QueryOffset, Unsubscribe, MetadataUpdate, Heartbeat and
// Close in both directions.
//
// An Environment holds the connection to the first broker of its list (for
// metadata and offsets) and one connection per subscription to the stream's
// leader as the broker advertises it. Each
// connection has a reader task that answers requests, hands deliveries to
// the subscription's handler one message at a time and in offset order,
// and notices the broker's Close, a MetadataUpdate for a subscribed stream
// or a lost connection: the subscription then closes with an error. A
// handler may block (the reader task waits with it) and may close its own
// subscription.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/result.h"
#include "qvss/server/loader/rabbitmq/stream/wire.h"

namespace qvss::rabbitmq::stream {

// "rabbitmq-stream://[user[:password]@]host[:port]/[vhost]" or
// "rabbitmq-stream+tls://..."; an empty virtual host means "/".
struct Address {
  bool tls = false;
  std::string user, password, host;
  int port = 0;
  std::string vhost = "/";
  // The address with the password (and the user) replaced by "******".
  std::string Masked() const;
};
qv::Result<Address> ParseAddress(const std::string& uri);

struct TLSOptions {
  std::string caFile, certFile, keyFile;
  std::string serverName;  // the name the broker's certificate must carry
};

struct Options {
  std::vector<Address> brokers;
  uint32_t frameMax = 1048576;
  uint32_t heartbeatSeconds = 60;
  // The largest chunk a subscription reads; a larger one ends it with an
  // error that names the chunk.
  uint32_t maxChunkBytes = kDefaultMaxChunkBytes;
  int readBuffer = 65536;
  int writeBuffer = 8192;
  bool noDelay = false;
  std::shared_ptr<TLSOptions> tls;  // for brokers with tls set
};

struct OffsetSpec {
  enum Type : uint16_t { kFirst = 1, kLast = 2, kNext = 3, kOffset = 4, kTimestamp = 5 };
  Type type = kFirst;
  int64_t value = 0;  // the offset, or milliseconds since the epoch
  static OffsetSpec First() { return {kFirst, 0}; }
  static OffsetSpec Last() { return {kLast, 0}; }
  static OffsetSpec Next() { return {kNext, 0}; }
  static OffsetSpec Offset(int64_t o) { return {kOffset, o}; }
  static OffsetSpec Timestamp(int64_t ms) { return {kTimestamp, ms}; }
  std::string String() const;
};

// The chunk limit of the stream jobs: QVSS_RABBITMQ_STREAM_MAX_CHUNK (bytes)
// when set to a positive number, else kDefaultMaxChunkBytes.
uint32_t MaxChunkBytesSetting();

// The broker has no offset stored under the reference.
extern const qv::Status ErrOffsetNotFound;  // "no offset stored for this reference"

class Connection;

// One subscription. Its handler gets the offset and the message body (the
// first data section of the AMQP 1.0 message).
class Consumer {
 public:
  using Handler = std::function<void(Consumer& c, int64_t offset, std::string_view body)>;
  // Unsubscribes without waiting for the broker; later deliveries are
  // dropped. Safe from the handler.
  void Close();
  // Waits until the subscription closed or `ms` passed; true when closed.
  bool WaitClosed(int64_t ms);
  bool Closed();
  // OK when the subscription was closed by its owner, else why the broker
  // or the network ended it.
  qv::Status CloseReason();
  const std::string& Name() const { return name_; }
  const std::string& Stream() const { return stream_; }

 private:
  friend class Connection;
  friend class Environment;
  void finish(qv::Status why);

  std::shared_ptr<Connection> conn_;
  uint8_t id_ = 0;
  std::string stream_, name_;
  int64_t minOffset_ = -1;  // entries below are dropped (offset subscriptions)
  Handler handler_;
  std::function<void(const qv::Status&)> onClose_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  qv::Status why_;
};

class Environment {
 public:
  // Connects to the first broker that answers, in list order.
  static qv::Result<std::shared_ptr<Environment>> Create(const Options& options);
  ~Environment();

  // The next offset after what is stored under `reference`.
  qv::Result<int64_t> QueryOffset(const std::string& reference, const std::string& stream);
  // The same over a connection of its own to the first broker that
  // answers, closed afterwards: asks again once the environment's connection
  // was lost.
  qv::Result<int64_t> QueryOffsetAnew(const std::string& reference, const std::string& stream);
  // Fire and forget, as the protocol has it.
  qv::Status StoreOffset(const std::string& reference, const std::string& stream, int64_t offset);
  // `on_close` is called once when the subscription ends for a reason other
  // than its own Close (in the reader task).
  qv::Result<std::shared_ptr<Consumer>> Subscribe(const std::string& stream, const std::string& name,
                                                  OffsetSpec spec, uint16_t credit, Consumer::Handler handler,
                                                  std::function<void(const qv::Status&)> on_close = {});
  // Sends Close to every broker, then ends the connections and their tasks.
  // Must not be called from a handler.
  void Close();

 private:
  Environment() = default;
  qv::Result<std::shared_ptr<Connection>> leaderFor(const std::string& stream);

  Options options_;
  std::mutex mu_;
  std::shared_ptr<Connection> locator_;
  std::vector<std::shared_ptr<Connection>> others_;
  bool closed_ = false;
};

}  // namespace qvss::rabbitmq::stream
