// The qvfdist server over real loopback HTTP (and HTTPS).
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/protocol.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvss/test/entry_logger.h"
#include "qvtestbed/testbed.h"

namespace qvss::qvfdist {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Headers = std::map<std::string, std::string>;

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool complete = false;  // the whole answer arrived (chunked end included)
};

template <class Stream>
Answer Exchange1(Stream& s, const std::string& method, const std::string& target, const Headers& h,
                 const std::string& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : h) req.set(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  boost::system::error_code wec;
  http::write(s, req, wec);  // a refused request may be answered before it is sent whole
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(1ull << 32);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  Answer a;
  a.status = p.get().result_int();
  for (auto& f : p.get()) a.headers[std::string(f.name_string())] = std::string(f.value());
  a.body = p.get().body();
  a.complete = !ec;
  return a;
}

Answer Fetch(int port, const std::string& method, const std::string& target, const Headers& h = {},
             const std::string& body = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  return Exchange1(s, method, target, h, body);
}

// Sends raw bytes and returns whatever the server answers before closing.
std::string Raw(int port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::system::error_code ec;
  net::write(s, net::buffer(bytes), ec);
  std::string out;
  char b[4096];
  for (;;) {
    size_t n = s.read_some(net::buffer(b), ec);
    if (ec) break;
    out.append(b, n);
  }
  return out;
}

// A decoded read answer: F and D blocks in order.
struct Block {
  char tag;
  std::string data;
};
std::vector<Block> Blocks(const std::string& body) {
  std::vector<Block> out;
  size_t i = 0;
  while (i + 5 <= body.size()) {
    uint32_t n = (uint8_t(body[i + 1]) << 24) | (uint8_t(body[i + 2]) << 16) | (uint8_t(body[i + 3]) << 8) | uint8_t(body[i + 4]);
    out.push_back({body[i], body.substr(i + 5, n)});
    i += 5 + n;
  }
  EXPECT_EQ(i, body.size());
  return out;
}

const Headers kRead = {{"X-QV-PROTO", "1"}};

// The token of the tests' sessions, and a session path with it.
const std::string kTok = "00112233445566778899aabbccddeeff";
std::string Tok(const std::string& path) { return "/" + kTok + path; }

flow::FlowDataPtr Item(std::string bytes, std::string info = "") {
  auto d = format::FData::New();
  d->Write(bytes);
  d->SetInfo(std::move(info));
  return std::make_unique<flow::DefaultFlowData>(std::move(d));
}

// A flow that tells when readers are waiting on it inside the server.
class WatchedFlow : public flow::GetFlow {
 public:
  flow::FlowDataPtr Get(const qv::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++waiting_;
      cv_.notify_all();
    }
    return inner_.Get(ctx);
  }
  bool IsDrained() override { return inner_.IsDrained(); }
  // Blocks until `n` Get calls have started.
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiting_ >= n; }));
  }
  flow::ChannelFlow inner_;  // opened, never fed

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
};

class QvfdistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<ServerImpl>("127.0.0.1:0");
    ASSERT_TRUE(server_->Start(std::nullopt).ok());
    port_ = server_->Port();
  }
  void TearDown() override { (void)server_->Stop(); }

  std::shared_ptr<ReadSession> AttachRead(const std::string& key, std::shared_ptr<flow::ChannelFlow> f) {
    auto s = std::make_shared<ReadSession>(key, kTok);
    s->SetInput(f);
    EXPECT_TRUE(server_->SessionAttach(s).ok());
    return s;
  }

  std::shared_ptr<ServerImpl> server_;
  int port_ = 0;
};

TEST_F(QvfdistTest, RoutingAndHeaders) {
  auto s = std::make_shared<ReadSession>("/qvfileload/\"public\".\"ext_job\"", kTok);
  s->SetInput(std::string("[s3]\nversion = 1\n"));
  ASSERT_TRUE(server_->SessionAttach(s).ok());

  Answer a = Fetch(port_, "GET", Tok("/qvfileload/%22public%22.%22ext_job%22"), kRead);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[s3]\nversion = 1\n");  // a text input: the text alone, no blocks
  EXPECT_EQ(a.headers["X-QVFDIST-VERSION"], std::string(kVersionText));
  EXPECT_EQ(a.headers["X-QV-PROTO"], "1");
  // Repeated slashes and dot segments are resolved before the lookup.
  EXPECT_EQ(Fetch(port_, "GET", Tok("//qvfileload/x/..//%22public%22.%22ext_job%22"), kRead).status, 200);
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvfileload/%22public%22.%22ext_job%22"), {{"S3_Param_Req", "1"}}).status, 200);

  // A blank arrives percent-encoded; a plus sign stays a plus sign.
  auto blank = std::make_shared<ReadSession>("/qvss/\"my table+1\"", kTok);
  blank->SetInput(std::string("b"));
  ASSERT_TRUE(server_->SessionAttach(blank).ok());
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvss/%22my%20table+1%22"), kRead).body, "b");
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvss/%22my%20table%2B1%22?x=1"), kRead).body, "b");
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvss/%22my%20table%201%22"), kRead).status, 404);
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvss/%2"), kRead).status, 400);
  server_->SessionDetach(*blank);

  Answer nf = Fetch(port_, "GET", Tok("/QVFILELOAD/%22public%22.%22ext_job%22"), kRead);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 Page not found");
  EXPECT_EQ(nf.headers["X-QVFDIST-VERSION"], std::string(kVersionText));

  for (const Headers& h : {Headers{}, Headers{{"X-QV-PROTO", "0"}}, Headers{{"X-QV-PROTO", "2"}}}) {
    Answer bad = Fetch(port_, "GET", Tok("/qvfileload/%22public%22.%22ext_job%22"), h);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "header X-QV-PROTO value is illegal");
  }
  Answer post = Fetch(port_, "POST", Tok("/qvfileload/%22public%22.%22ext_job%22"), kRead, "x");
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.body, "Bad Request");

  // A taken path is refused; the first session stays.
  auto twin = std::make_shared<ReadSession>(s->Key(), kTok);
  qv::Status st = server_->SessionAttach(twin);
  EXPECT_TRUE(st.Is(ErrSessionAlreadyAttached));
  EXPECT_EQ(st.message(), "session already attached, key:/qvfileload/\"public\".\"ext_job\"");
  server_->SessionDetach(*twin);  // not the attached one: nothing happens
  EXPECT_EQ(server_->SessionAlreadyAttached(s->Key()), s);
  server_->SessionDetach(s->Key());
  EXPECT_EQ(server_->SessionAlreadyAttached(s->Key()), nullptr);
  EXPECT_EQ(Fetch(port_, "GET", Tok("/qvfileload/%22public%22.%22ext_job%22"), kRead).status, 404);
}

// A session is served only under its token: a request that names its key
// without the token, or with another one, is refused and logged without
// what it sent; the s3 parameter route included.
TEST_F(QvfdistTest, RequestsWithoutTheSessionsTokenAreRefused) {
  const std::string token = NewToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewToken(), token);
  auto log = std::make_shared<testing::EntryLogger>();
  auto s = std::make_shared<ReadSession>("/s3parameters/\"public\".\"s3ext_job\"", token);
  s->SetLogger(log);
  s->SetInput(std::string("[default]\nsecret = s3-secret\n"));
  ASSERT_TRUE(server_->SessionAttach(s).ok());
  const std::string key = "/s3parameters/%22public%22.%22s3ext_job%22";
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct {
    std::string path;
    int status;
  } cases[] = {
      {key, 403},
      {"/" + other + key, 403},
      {"/" + token.substr(0, 31) + key, 403},
      {"/" + token + "0" + key, 403},
      {"/x/" + token + key, 404},
      {"/" + token + "/s3parameters/%22public%22.%22other%22", 404},
      {"/" + token + key, 200},
  };
  for (const auto& c : cases) {
    for (const Headers& h : {kRead, Headers{{"S3_Param_Req", "true"}}}) {
      Answer a = Fetch(port_, "GET", c.path, h);
      EXPECT_EQ(a.status, c.status) << c.path;
      if (c.status == 403) {
        EXPECT_EQ(a.body, "403 Forbidden: the request does not carry the session's token");
      }
      if (c.status == 200) {
        EXPECT_EQ(a.body, "[default]\nsecret = s3-secret\n");
      }
    }
  }
  size_t refusals = 0;
  for (const auto& e : log->entries) {
    EXPECT_EQ(e.message.find(token.substr(1)), std::string::npos) << e.message;
    if (e.message.rfind("qvfdist refused a request for /s3parameters/\"public\".\"s3ext_job\" from 127.0.0.1:", 0) == 0)
      ++refusals;
  }
  EXPECT_EQ(refusals, 8u);
  server_->SessionDetach(*s);
}

// The token as a URL's user name ("qvfdist://<token>@host:port/<key>"), which
// HTTP clients send as Basic credentials: admitted with any password, and
// refused with another user name, another scheme or credentials that are
// not base64; the refusals are logged without what they sent.
TEST_F(QvfdistTest, TheTokenAsBasicCredentialsOfTheKeysPath) {
  auto basic = [](const std::string& userinfo) {
    std::string out(4 * ((userinfo.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(userinfo.data()), static_cast<int>(userinfo.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
  };
  const std::string token = NewToken();
  std::string other = token;
  other[3] = other[3] == 'a' ? 'b' : 'a';
  auto log = std::make_shared<testing::EntryLogger>();
  auto s = std::make_shared<ReadSession>("/qvfileload/\"public\".\"ext_job\"", token);
  s->SetLogger(log);
  s->SetInput(std::string("rows"));
  ASSERT_TRUE(server_->SessionAttach(s).ok());
  const std::string key = "/qvfileload/%22public%22.%22ext_job%22";
  struct {
    std::string authorization;
    int status;
  } cases[] = {
      {basic(token + ":"), 200},
      {basic(token + ":any password"), 200},
      {basic(token), 200},
      {"basic  " + basic(token + ":").substr(6) + " ", 200},
      {basic(other + ":"), 403},
      {basic(":" + token), 403},
      {basic(token.substr(0, 31) + ":"), 403},
      {"Bearer " + token, 403},
      {"Basic " + token, 403},
      {"Basic !!!!", 403},
      {"Basic", 403},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(port_, "GET", key, {{"S3_Param_Req", "true"}, {"Authorization", c.authorization}});
    EXPECT_EQ(a.status, c.status) << c.authorization;
    if (c.status == 200) EXPECT_EQ(a.body, "rows") << c.authorization;
  }
  // The credentials name this session only: another key is not found.
  EXPECT_EQ(Fetch(port_, "GET", "/qvfileload/%22public%22.%22other%22", {{"S3_Param_Req", "true"},
                                                                         {"Authorization", basic(token + ":")}})
                .status,
            404);
  for (const auto& e : log->entries) {
    EXPECT_EQ(e.message.find(token.substr(1)), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(other.substr(1)), std::string::npos) << e.message;
  }
  server_->SessionDetach(*s);
}

TEST_F(QvfdistTest, LargeBufferAsDataBlocksAndEmptyFlow) {
  auto f = std::make_shared<flow::ChannelFlow>();
  f->Open();
  AttachRead("/p/big", f);
  std::string big(2500000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread producer([&] {
    auto it = Item(big, "{\"file\":\"a.csv\"}");
    EXPECT_EQ(f->Put(qv::Context::Background(), it), 1);
    f->Close();
  });
  Answer a = Fetch(port_, "GET", Tok("/p/big"), kRead);
  producer.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.headers["Transfer-Encoding"], "chunked");
  auto blocks = Blocks(a.body);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].tag, 'F');
  EXPECT_EQ(blocks[0].data, "{\"file\":\"a.csv\"}");
  std::vector<size_t> sizes;
  std::string joined;
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].tag, 'D');
    sizes.push_back(blocks[i].data.size());
    joined += blocks[i].data;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 402848, 0}));
  EXPECT_EQ(joined, big);

  // An HTTP/1.0 client gets the blocks unchunked, ended by the connection.
  std::string old = Raw(port_, "GET " + Tok("/p/big") + " HTTP/1.0\r\nX-QV-PROTO: 1\r\n\r\n");
  EXPECT_EQ(old.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(old.substr(old.size() - 5), std::string("D\0\0\0\0", 5));
  EXPECT_EQ(old.find("chunked"), std::string::npos);

  // The flow is closed now: the end block alone.
  Answer empty = Fetch(port_, "GET", Tok("/p/big"), kRead);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, std::string("D\0\0\0\0", 5));
}

// An item of more buffers than one system call takes pieces (each buffer is
// an F block, its info, a D block header and its data) still reaches the
// reader whole and in order.
TEST_F(QvfdistTest, ItemOfManyBuffersKeepsItsBlocks) {
  auto f = std::make_shared<flow::ChannelFlow>();
  f->Open();
  AttachRead("/p/wide", f);
  constexpr int kBuffers = 700;  // 4 pieces each, well past IOV_MAX (1024)
  std::thread producer([&] {
    auto item = std::make_unique<flow::DefaultFlowData>();
    for (int i = 0; i < kBuffers; ++i) {
      auto d = format::FData::New();
      d->Write(std::string(i % 50 + 1, static_cast<char>('a' + i % 26)));
      d->SetInfo("{\"n\":" + std::to_string(i) + "}");
      item->Data.push_back(std::move(d));
    }
    flow::FlowDataPtr it = std::move(item);
    EXPECT_EQ(f->Put(qv::Context::Background(), it), kBuffers);
    f->Close();
  });
  Answer a = Fetch(port_, "GET", Tok("/p/wide"), kRead);
  producer.join();
  ASSERT_TRUE(a.complete);
  auto blocks = Blocks(a.body);
  ASSERT_EQ(blocks.size(), size_t(2 * kBuffers + 1));
  for (int i = 0; i < kBuffers; ++i) {
    EXPECT_EQ(blocks[2 * i].tag, 'F');
    EXPECT_EQ(blocks[2 * i].data, "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(blocks[2 * i + 1].tag, 'D');
    EXPECT_EQ(blocks[2 * i + 1].data, std::string(i % 50 + 1, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(blocks.back().data, "");
}

TEST_F(QvfdistTest, ConcurrentReadersGetEveryRecordOnce) {
  auto f = std::make_shared<flow::ChannelFlow>();
  f->Open();
  AttachRead("/p/many", f);
  constexpr int kItems = 3000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      auto it = Item("rec" + std::to_string(i) + ";");
      ASSERT_EQ(f->Put(qv::Context::Background(), it), 1);
    }
    f->Close();
  });
  std::vector<Answer> answers(3);
  std::vector<std::thread> readers;
  for (auto& a : answers) readers.emplace_back([&] { a = Fetch(port_, "GET", Tok("/p/many"), kRead); });
  for (auto& t : readers) t.join();
  producer.join();
  std::multiset<std::string> seen;
  for (auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(a.complete);
    auto blocks = Blocks(a.body);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().tag, 'D');
    EXPECT_EQ(blocks.back().data, "");
    for (size_t i = 0; i + 1 < blocks.size(); ++i) seen.insert(blocks[i].data);
  }
  ASSERT_EQ(seen.size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen.count("rec" + std::to_string(i) + ";"), 1u) << i;
}

// Items that several producers hold out at once are written together; each
// keeps its F block before its data, and each producer's items keep their
// order.
TEST_F(QvfdistTest, ItemsHeldOutTogetherKeepTheirBlocksAndOrder) {
  auto f = std::make_shared<flow::ChannelFlow>();
  f->Open();
  AttachRead("/p/held", f);
  constexpr int kProducers = 4, kItems = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        auto it = Item("p" + std::to_string(p) + "-" + std::to_string(i), "{\"p\":" + std::to_string(p) + "}");
        ASSERT_EQ(f->Put(qv::Context::Background(), it), 1);
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    f->Close();
  });
  Answer a = Fetch(port_, "GET", Tok("/p/held"), kRead);
  closer.join();
  ASSERT_TRUE(a.complete);
  auto blocks = Blocks(a.body);
  ASSERT_EQ(blocks.size(), size_t(2 * kProducers * kItems + 1));
  std::vector<int> next(kProducers, 0);
  for (size_t i = 0; i + 1 < blocks.size(); i += 2) {
    ASSERT_EQ(blocks[i].tag, 'F');
    ASSERT_EQ(blocks[i + 1].tag, 'D');
    const int p = blocks[i].data[5] - '0';
    ASSERT_TRUE(p >= 0 && p < kProducers) << blocks[i].data;
    EXPECT_EQ(blocks[i + 1].data, "p" + std::to_string(p) + "-" + std::to_string(next[p]++));
  }
  EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
  EXPECT_EQ(blocks.back().data, "");
}

TEST_F(QvfdistTest, DetachEndsWaitingReadersCleanly) {
  auto f = std::make_shared<WatchedFlow>();
  f->inner_.Open();
  auto s = std::make_shared<ReadSession>("/p/wait", kTok);
  s->SetInput(f);
  ASSERT_TRUE(server_->SessionAttach(s).ok());
  std::vector<Answer> answers(2);
  std::vector<std::thread> readers;
  for (auto& a : answers) readers.emplace_back([&] { a = Fetch(port_, "GET", Tok("/p/wait"), kRead); });
  f->AwaitWaiting(2);
  server_->SessionDetach(s->Key());
  for (auto& t : readers) t.join();
  for (auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.body, std::string("D\0\0\0\0", 5));
  }
}

TEST_F(QvfdistTest, HttpLimits) {
  std::string big_header = "GET /p HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(5000, 'a') + "\r\n\r\n";
  std::string r = Raw(port_, big_header);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 431");
  EXPECT_NE(r.find("Too big request header"), std::string::npos);
  EXPECT_NE(r.find("X-QVFDIST-VERSION"), std::string::npos);

  std::string garbage = Raw(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(garbage.find("Error when parsing request"), std::string::npos);

  auto ws = std::make_shared<WriteSession>("/p/w", kTok);
  auto out = std::make_shared<flow::ChannelFlow>();
  out->Open();
  ws->SetOutput(out);
  ASSERT_TRUE(server_->SessionAttach(ws).ok());
  Answer over = Fetch(port_, "POST", Tok("/p/w"), {{"X-QV-PROTO", "0"}}, std::string(4194305, 'b'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body,
            "Error when parsing request: its body is over 4194304 bytes, and a row that writing segments post may be "
            "at most 4 MiB");
  EXPECT_EQ(over.headers["Connection"], "close");
}

// The write-sequence table: one write session, its output collected.
TEST_F(QvfdistTest, WriteRequests) {
  auto ws = std::make_shared<WriteSession>("/qvfileunload/\"public\".\"w\"", kTok);
  auto out = std::make_shared<flow::ChannelFlow>();
  out->Open();
  ws->SetOutput(out);
  ASSERT_TRUE(server_->SessionAttach(ws).ok());
  std::mutex mu;
  std::vector<std::string> bodies;
  std::condition_variable grew;
  std::thread consumer([&] {
    while (auto it = out->Get(qv::Context::Background())) {
      std::lock_guard<std::mutex> lk(mu);
      bodies.emplace_back(it->GetData().at(0)->View());
      grew.notify_all();
    }
  });
  const std::string path = Tok("/qvfileunload/%22public%22.%22w%22");
  auto post = [&](Headers h, const std::string& body) {
    Headers all{{"X-QV-PROTO", "0"}, {"X-QV-XID", "x1"}, {"X-QV-CID", "c1"}, {"X-QV-SN", "s1"},
                {"X-QV-SEGMENT-COUNT", "4"}};
    for (auto& [k, v] : h) all[k] = v;
    for (auto it = all.begin(); it != all.end();) it = it->second == "-" ? all.erase(it) : std::next(it);
    return Fetch(port_, "POST", path, all, body);
  };
  struct Step {
    std::string seg, seq, done, body;
    int status;
    std::string reply;  // expected body; "*" any
    bool forwarded;
  } steps[] = {
      {"4", "1", "", "r", 400, "*", false},   // out of range while uninitialised
      {"2", "1", "", "a", 200, "", true},     // initialises four segments, 2 active
      {"2", "2", "", "b", 200, "", true},
      {"2", "2", "", "b", 200, "", false},    // duplicate: not forwarded again
      {"2", "4", "", "c", 400, "invalid request due to wrong sequence number", false},
      {"2", "0", "", "c", 400, "invalid request due to missing sequence number", false},
      {"2", "3", "", "c", 200, "", true},
      {"2", "1", "", "d", 200, "", true},     // 1 restarts the numbering
      {"1", "0", "", "e", 200, "", true},     // a segment without numbers
      {"1", "0", "", "f", 200, "", true},
      {"1", "", "", "", 200, "", false},      // empty body: nothing put
      {"4", "1", "", "g", 400, "*", false},   // out of the table's range
      {"1", "", "true", "", 200, "", false},  // done
      {"1", "", "true", "", 200, "", false},  // done again: ignored
      {"-", "1", "", "h", 400, "Bad Request, invalid header:X-QV-SEGMENT-ID, err:<nil>", false},
      {"2", "2", "yes", "h", 400, "*", false},
      {"2", "-1", "", "h", 400, "Bad Request, invalid header:X-QV-SEQ, err:<nil>", false},
  };
  size_t want = 0;
  for (auto& st : steps) {
    Answer a = post({{"X-QV-SEGMENT-ID", st.seg}, {"X-QV-SEQ", st.seq}, {"X-QV-DONE", st.done}}, st.body);
    EXPECT_EQ(a.status, st.status) << st.seg << "/" << st.seq << "/" << st.done;
    if (st.reply != "*") {
      EXPECT_EQ(a.body, st.reply) << st.seg << "/" << st.seq;
    }
    EXPECT_EQ(a.headers["X-QV-PROTO"], "0");
    if (st.forwarded) ++want;
    // The consumer records a body just after taking it; an extra body of a
    // step that must not forward shows up at a later step or at the end.
    std::unique_lock<std::mutex> lk(mu);
    grew.wait_for(lk, std::chrono::seconds(10), [&] { return bodies.size() >= want; });
    EXPECT_EQ(bodies.size(), want) << st.seg << "/" << st.seq;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  Answer done_bad = post({{"X-QV-SEGMENT-ID", "2"}, {"X-QV-DONE", "yes"}}, "");
  EXPECT_EQ(done_bad.body.rfind("Bad Request, invalid header:X-QV-DONE, err:", 0), 0u) << done_bad.body;
  Answer no_xid = post({{"X-QV-SEGMENT-ID", "2"}, {"X-QV-XID", "-"}}, "z");
  EXPECT_EQ(no_xid.body, "Bad Request, invalid header:X-QV-XID");
  // Rows of another statement are refused.
  Answer other = post({{"X-QV-SEGMENT-ID", "2"}, {"X-QV-SEQ", "2"}, {"X-QV-CID", "c2"}}, "z");
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("session id differs with request id"), std::string::npos);
  Answer get = Fetch(port_, "GET", path, {{"X-QV-PROTO", "0"}});
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "Bad Request, invalid http method");
  EXPECT_EQ(Fetch(port_, "GET", path, kRead).body, "header X-QV-PROTO value is illegal");

  // A body the output flow does not take is answered 500.
  out->Close();
  consumer.join();
  Answer refused = post({{"X-QV-SEGMENT-ID", "1"}, {"X-QV-SEQ", "0"}}, "late");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "server error");
  EXPECT_EQ(ws->ActiveSegmentCount(), 2);
}

// The segment count of the first request sizes the session's table: a count
// beyond any cluster is refused, and the session stays uninitialised.
TEST(QvfdistWriteSession, RefusesAnUnboundedSegmentCount) {
  WriteSession ws("/w");
  writeRequest r;
  r.segmentId = 0;
  r.transactionId = "x";
  r.commandId = "c";
  r.scanCounter = "s";
  for (int64_t count : {int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    r.segmentCount = count;
    EXPECT_FALSE(ws.UpdateSession(r).ok()) << count;
    EXPECT_EQ(ws.ActiveSegmentCount(), -1);
  }
  r.segmentCount = kMaxSegmentCount;
  EXPECT_TRUE(ws.UpdateSession(r).ok());
  EXPECT_EQ(ws.ActiveSegmentCount(), 1);
}

// Starts a server, leaves no room for another task's stack and connects;
// ends the process with 0 when the connection ends cleanly.
[[noreturn]] void ConnectWhenOutOfTasks() {
  ServerImpl server("127.0.0.1:0");
  if (!server.Start(std::nullopt).ok()) std::_Exit(2);
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) std::_Exit(3);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4u << 20);
  if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())));
  timeval tv{30, 0};  // a safety net only
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Closed at once, or (when a task could still start on a stack that the
  // process kept from earlier tests) answered and closed after the answer.
  boost::system::error_code ec;
  net::write(s, net::buffer(std::string("GET /none HTTP/1.0\r\n\r\n")), ec);
  char b[4096];
  while (!ec) s.read_some(net::buffer(b), ec);
  std::_Exit(ec == net::error::eof || ec == net::error::connection_reset ? 0 : 5);
}

// Every connection is served by a task of its own; when no further task can
// be started the connection is closed and the server keeps running.
TEST(QvfdistConnections, OutOfTasksClosesTheConnectionOnly) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(ConnectWhenOutOfTasks(), ::testing::ExitedWithCode(0), "");
}

TEST(QvfdistStop, BreaksOffWaitingReadersAfterGrace) {
  auto server = std::make_shared<ServerImpl>("127.0.0.1:0");
  ASSERT_TRUE(server->Start(std::nullopt).ok());
  auto f = std::make_shared<WatchedFlow>();
  f->inner_.Open();
  auto s = std::make_shared<ReadSession>("/p/stop", kTok);
  s->SetInput(f);
  ASSERT_TRUE(server->SessionAttach(s).ok());
  Answer a;
  std::thread reader([&] { a = Fetch(server->Port(), "GET", Tok("/p/stop"), kRead); });
  f->AwaitWaiting(1);
  server->SetStopGrace(std::chrono::milliseconds(50));
  qv::Status st = server->Stop();
  reader.join();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.complete);  // broken off: the segment must not see an end of data
  EXPECT_EQ(a.body, "");
}

// TLS with certificates made for the test: a client certificate of the
// configured CA is required.
class QvfdistTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("qvfdist-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    qv::Status made = qvtestbed::MakeCertificates(dir_.string());
    ASSERT_TRUE(made.ok()) << made.message();
    std::string cmd = "cd " + dir_.string() +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 1 "
                      "-subj /CN=other 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string F(const char* n) { return (dir_ / n).string(); }

  Answer Get(int port, const char* cert, const char* key, bool* handshake_ok) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(F("ca.pem"));
    ctx.set_verify_mode(ssl::verify_peer);
    if (cert) {
      ctx.use_certificate_file(F(cert), ssl::context::pem);
      ctx.use_private_key_file(F(key), ssl::context::pem);
    }
    ssl::stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::client, ec);
    Answer a;
    *handshake_ok = !ec;
    if (ec) return a;
    try {
      a = Exchange1(s, "GET", Tok("/p/tls"), kRead, "");
    } catch (const std::exception&) {
    }
    // TLS 1.3 reports a refused certificate only on the first read.
    *handshake_ok = a.complete;
    return a;
  }

  static std::filesystem::path dir_;
};
std::filesystem::path QvfdistTlsTest::dir_;

TEST_F(QvfdistTlsTest, ClientCertificatesAreVerified) {
  ServerImpl server("127.0.0.1:0");
  ASSERT_TRUE(server.Start(TlsConfig{F("server.pem"), F("server.key"), F("ca.pem"), ""}).ok());
  auto s = std::make_shared<ReadSession>("/p/tls", kTok);
  s->SetInput(std::string("secret parameters"));
  ASSERT_TRUE(server.SessionAttach(s).ok());
  bool ok = false;
  Answer a = Get(server.Port(), "client.pem", "client.key", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "secret parameters");
  Get(server.Port(), nullptr, nullptr, &ok);
  EXPECT_FALSE(ok);  // no client certificate
  Get(server.Port(), "other.pem", "other.key", &ok);
  EXPECT_FALSE(ok);  // a certificate of another issuer
  (void)server.Stop();

  ServerImpl broken("127.0.0.1:0");
  qv::Status st = broken.Start(TlsConfig{F("missing.pem"), F("server.key"), "", ""});
  EXPECT_EQ(st.message().rfind("listen fail: ", 0), 0u) << st.message();
}

// Over TLS a chunk's size line, block headers and data share records: an
// item of many small buffers and one of buffers around a record's size reach
// a reader whose small receive buffer makes every send partial, whole and in
// order.
TEST_F(QvfdistTlsTest, ItemsOfManyBuffersKeepTheirBlocksUnderPartialWrites) {
  ServerImpl server("127.0.0.1:0");
  ASSERT_TRUE(server.Start(TlsConfig{F("server.pem"), F("server.key"), F("ca.pem"), ""}).ok());
  auto f = std::make_shared<flow::ChannelFlow>();
  f->Open();
  auto session = std::make_shared<ReadSession>("/p/tlswide", kTok);
  session->SetInput(f);
  ASSERT_TRUE(server.SessionAttach(session).ok());
  std::vector<std::string> sent;
  auto item = [&](const std::vector<size_t>& sizes) {
    auto it = std::make_unique<flow::DefaultFlowData>();
    for (size_t n : sizes) {
      std::string data(n, '\0');
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + (sent.size() + i / 7) % 26);
      sent.push_back(data);
      auto d = format::FData::New();
      d->Write(data);
      d->SetInfo("{\"n\":" + std::to_string(sent.size() - 1) + "}");
      it->Data.push_back(std::move(d));
    }
    return flow::FlowDataPtr(std::move(it));
  };
  std::vector<size_t> small, large = {16384, 16383, 16385, 1, 40000, 16384 * 3 - 5, 1 << 20, 7};
  for (int i = 0; i < 700; ++i) small.push_back(i % 50 + 1);
  std::vector<flow::FlowDataPtr> items;
  items.push_back(item(small));
  items.push_back(item(large));
  std::thread producer([&] {
    for (auto& it : items) {
      const size_t n = static_cast<flow::DefaultFlowData&>(*it).Data.size();
      EXPECT_EQ(f->Put(qv::Context::Background(), it), static_cast<int>(n));
    }
    f->Close();
  });

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(F("ca.pem"));
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.use_certificate_file(F("client.pem"), ssl::context::pem);
  ctx.use_private_key_file(F("client.key"), ssl::context::pem);
  ssl::stream<tcp::socket> s(ioc, ctx);
  s.next_layer().open(tcp::v4());
  s.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())));
  s.handshake(ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::get, Tok("/p/tlswide"), 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-QV-PROTO", "1");
  http::write(s, req);
  // The server writes into a full socket for a while before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(1ull << 32);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  producer.join();
  ASSERT_FALSE(ec) << ec.message();
  auto blocks = Blocks(p.get().body());
  ASSERT_EQ(blocks.size(), 2 * sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(blocks[2 * i].tag, 'F');
    EXPECT_EQ(blocks[2 * i].data, "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(blocks[2 * i + 1].tag, 'D');
    EXPECT_TRUE(blocks[2 * i + 1].data == sent[i]) << "block " << i << " of " << sent[i].size() << " bytes";
  }
  EXPECT_EQ(blocks.back().data, "");
  server.SessionDetach(*session);
  (void)server.Stop();
}

TEST(QvfdistListen, PortInUseIsListenFail) {
  ServerImpl a("127.0.0.1:0");
  ASSERT_TRUE(a.Start(std::nullopt).ok());
  ServerImpl b("127.0.0.1:" + std::to_string(a.Port()));
  qv::Status st = b.Start(std::nullopt);
  EXPECT_EQ(st.message().rfind("listen fail: ", 0), 0u) << st.message();
  EXPECT_TRUE(a.Stop().ok());
}

}  // namespace
}  // namespace qvss::qvfdist
