// qvrmq_publish --port P --user U --password-file F (--queue Q | --stream S)
//               [--queue-type classic|quorum] [--message-id M] [--hex] [--confirm-every N]
//               [--sub-entry CODEC --stream-port P] FILE
// Sends every line of FILE as one persistent message to the default exchange
// of the broker on 127.0.0.1:P, after declaring the queue (a durable classic
// queue, or of the type --queue-type gives) or the stream (a durable queue of
// type stream). With --message-id
// every message carries that message id and the correlation id M too, and a
// timestamp. With --hex every line is the hexadecimal form of one message
// body, so that bodies may hold any byte. With --sub-entry (none, gzip,
// snappy, lz4 or zstd) the stream's lines go over the stream protocol on
// port P as one sub-entry batch of that compression, after the stream was
// declared over AMQP. Waits for the broker's confirmation of every message:
// with --confirm-every N after each N messages, as a publisher that paces
// itself by its confirmations does (the broker then writes the messages of
// each such group together), else once after the last.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testbed/rmqpublish/stream_publish.h"

namespace {

int fail(const std::string& what) {
  std::cerr << "qvrmq_publish: " << what << "\n";
  return 1;
}

bool rpcOk(amqp_connection_state_t c, const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::cerr << "qvrmq_publish: " << what << " failed";
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    std::cerr << ": " << std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
  } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    std::cerr << ": " << amqp_error_string2(r.library_error);
  }
  std::cerr << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, user, pwfile, queue, stream, file, msgid, subEntry, streamPort, queueType;
  bool haveId = false, hex = false;
  uint64_t confirmEvery = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = next();
    else if (a == "--user") user = next();
    else if (a == "--password-file") pwfile = next();
    else if (a == "--queue") queue = next();
    else if (a == "--stream") stream = next();
    else if (a == "--queue-type") queueType = next();
    else if (a == "--message-id") { msgid = next(); haveId = true; }
    else if (a == "--hex") hex = true;
    else if (a == "--sub-entry") subEntry = next();
    else if (a == "--stream-port") streamPort = next();
    else if (a == "--confirm-every") confirmEvery = std::stoull(next());
    else file = a;
  }
  if (port.empty() || user.empty() || file.empty() || (queue.empty() == stream.empty()))
    return fail("usage: --port P --user U --password-file F (--queue Q | --stream S) [--message-id M] FILE");
  std::string password;
  {
    std::ifstream pf(pwfile);
    std::getline(pf, password);
  }
  std::ifstream in(file);
  if (!in) return fail("cannot read " + file);

  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, "127.0.0.1", std::stoi(port)) != AMQP_STATUS_OK) return fail("cannot connect");
  amqp_rpc_reply_t lr = amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  if (lr.reply_type != AMQP_RESPONSE_NORMAL) return fail("login failed");
  amqp_channel_open(c, 1);
  if (!rpcOk(c, "channel open")) return 1;
  amqp_confirm_select(c, 1);
  if (!rpcOk(c, "confirm select")) return 1;
  const std::string name = queue.empty() ? stream : queue;
  amqp_table_entry_t typeArg;
  amqp_table_t args = amqp_empty_table;
  if (!stream.empty()) queueType = "stream";
  if (!queueType.empty()) {
    typeArg.key = amqp_cstring_bytes("x-queue-type");
    typeArg.value.kind = AMQP_FIELD_KIND_UTF8;
    typeArg.value.value.bytes = amqp_cstring_bytes(queueType.c_str());
    args.num_entries = 1;
    args.entries = &typeArg;
  }
  amqp_queue_declare(c, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, args);
  if (!rpcOk(c, "declare")) return 1;

  std::string line;
  uint64_t sent = 0;
  if (!subEntry.empty()) {
    const std::vector<std::string> codecs = {"none", "gzip", "snappy", "lz4", "zstd"};
    int codec = -1;
    for (size_t i = 0; i < codecs.size(); ++i)
      if (codecs[i] == subEntry) codec = static_cast<int>(i);
    if (codec < 0 || stream.empty() || streamPort.empty()) return fail("--sub-entry needs a codec, --stream and --stream-port");
    std::vector<std::string> bodies;
    while (std::getline(in, line)) bodies.push_back(line);
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
    return qvrmq::PublishSubEntry(std::stoi(streamPort), user, password, stream, codec, bodies);
  }
  // Every publish is confirmed by an ack (possibly a multiple one).
  uint64_t confirmed = 0;
  auto awaitConfirms = [&]() -> bool {
    while (confirmed < sent) {
      amqp_frame_t f;
      amqp_maybe_release_buffers(c);
      if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) return fail("no confirmation"), false;
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* a = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
        confirmed = a->multiple ? a->delivery_tag : confirmed + 1;
      } else if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        return fail("the broker refused a message"), false;
      }
    }
    return true;
  };
  while (std::getline(in, line)) {
    if (hex) {
      if (line.size() % 2 != 0) return fail("odd hex line");
      std::string raw;
      for (size_t i = 0; i < line.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      line = raw;
    }
    amqp_basic_properties_t p;
    std::memset(&p, 0, sizeof p);
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = 2;
    if (haveId) {
      p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
      p.message_id = amqp_cstring_bytes(msgid.c_str());
      p.correlation_id = amqp_cstring_bytes(msgid.c_str());
      p.timestamp = static_cast<uint64_t>(time(nullptr));
    }
    amqp_bytes_t body{line.size(), line.data()};
    if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(name.c_str()), 0, 0, &p, body) !=
        AMQP_STATUS_OK)
      return fail("publish failed");
    ++sent;
    if (confirmEvery > 0 && sent % confirmEvery == 0 && !awaitConfirms()) return 1;
  }
  if (!awaitConfirms()) return 1;
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  std::cout << sent << "\n";
  return 0;
}
