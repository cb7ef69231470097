// The schema registry client against a registry stand-in on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fake_registry.h"

extern "C" {
#include "../serdes.h"
}

namespace {

using qvfmt_test::ClosedPort;
using qvfmt_test::Envelope;
using qvfmt_test::FakeRegistry;
using qvfmt_test::TestCa;

// The field order matters: kDatum holds a long and then a string, without names or tags.
const char* kRecord =
    R"({"type":"record","name":"r","fields":[{"name":"id","type":"long"},{"name":"s","type":"string"}]})";

// Destroys whatever sd holds at the end of the test. The tests first destroy the default handle it
// was built with and then store their own client in sd.
struct Handle {
  serdes_t* sd = nullptr;
  explicit Handle(serdes_conf_t* conf) { sd = serdes_new(conf, nullptr, 0); }
  ~Handle() { serdes_destroy(sd); }
};

// The URL goes through the variable arguments, the other properties through serdes_conf_set.
// serdes_new takes over conf, so nothing is freed here.
serdes_t* NewClient(const std::string& urls, std::initializer_list<std::pair<const char*, std::string>> props = {}) {
  char err[512] = "";
  serdes_conf_t* conf = serdes_conf_new(err, sizeof(err), "schema.registry.url", urls.c_str(), nullptr);
  EXPECT_NE(conf, nullptr) << err;
  for (auto& [n, v] : props) EXPECT_EQ(serdes_conf_set(conf, n, v.c_str(), err, sizeof(err)), SERDES_ERR_OK) << err;
  return serdes_new(conf, err, sizeof(err));
}

// id 1 of kRecord: 1 and "ab".
std::string Cp1(int32_t id, const std::string& datum) {
  // Starts with the zero magic byte, then appends the id from its highest byte down: 256 gives 00
  // 00 01 00.
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint32_t>(id) >> shift) & 0xff);
  return out + datum;
}
// Avro writes integers in zigzag form, so 0x02 is the long 1 and 0x04 the string length 2. The
// literal is split because a and b are hex digits and would otherwise be read as part of \x04.
const std::string kDatum = std::string("\x02\x04" "ab", 4);

struct Decoded {
  serdes_err_t err;
  std::string msg;
  std::string json;
};
Decoded Decode(serdes_t* sd, const std::string& payload) {
  avro_value_t v;
  // A zeroed iface shows below whether a value was created at all.
  std::memset(&v, 0, sizeof(v));
  char err[512] = "";
  // Braced initialisers run from left to right, so err is already filled by the call when it is
  // copied into msg.
  Decoded d{serdes_deserialize_avro(sd, &v, nullptr, payload.data(), payload.size(), err, sizeof(err)), err, ""};
  if (d.err == SERDES_ERR_OK) {
    char* js = nullptr;
    // The JSON text is allocated for the caller, hence the free.
    avro_value_to_json(&v, 1, &js);
    d.json = js;
    free(js);
  }
  // Needed after a failure too: a bad datum leaves behind a value that was already created.
  if (v.iface) avro_value_decref(&v);
  return d;
}

TEST(RegistryConf, PropertiesAndTheirRefusals) {
  struct Case {
    const char* name;
    const char* value;
    serdes_err_t err;
    const char* msg;
  } cases[] = {
      {"schema.registry.url", "", SERDES_ERR_CONF_INVALID, "Invalid value for schema.registry.url"},
      {"serializer.framing", "cp2", SERDES_ERR_CONF_INVALID,
       "Invalid value for serializer.framing, allowed values: cp1, none"},
      {"deserializer.framing", "none", SERDES_ERR_OK, ""},
      {"ssl.enabled.min_protocol", "1.3", SERDES_ERR_CONF_INVALID, "TLS1.3 is not supported by libcurl 7.76.1"},
      {"ssl.enabled.min_protocol", "1.4", SERDES_ERR_CONF_INVALID,
       "Invalid value for ssl.enabled.min_protocol, allowed values: 1.0, 1.1, 1.2, 1.3"},
      {"ssl.enabled.min_protocol", "1.2", SERDES_ERR_OK, ""},
      {"debug", "some", SERDES_ERR_CONF_INVALID, "Invalid value for debug, allowed values: all, none"},
      {"debug", "", SERDES_ERR_OK, ""},
      {"ssl.ca.location", "/x/ca.pem", SERDES_ERR_OK, ""},
      {"schema.url", "x", SERDES_ERR_CONF_UNKNOWN, "Unknown configuration property schema.url"},
  };
  // Each case starts from a fresh configuration, so no earlier value can affect it. An expected
  // message of "" checks that a successful call leaves the error buffer alone.
  for (const auto& c : cases) {
    char err[512] = "";
    serdes_conf_t* conf = serdes_conf_new(err, sizeof(err), nullptr);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(serdes_conf_set(conf, c.name, c.value, err, sizeof(err)), c.err) << c.name << "=" << c.value;
    EXPECT_STREQ(err, c.msg) << c.name << "=" << c.value;
    serdes_conf_destroy(conf);
  }
  char err[512] = "";
  // The first nullptr is the missing value of "debug"; the call fails there and does not reach the
  // second.
  EXPECT_EQ(serdes_conf_new(err, sizeof(err), "debug", nullptr, nullptr), nullptr);
  EXPECT_STREQ(err, "Missing value for \"debug\"");
  EXPECT_STREQ(serdes_err2str(SERDES_ERR_PAYLOAD_INVALID), "Payload is invalid");
  // 10 is the first number after the last text, 9.
  EXPECT_STREQ(serdes_err2str(static_cast<serdes_err_t>(10)), "(unknown error)");
}

TEST(RegistryClient, UrlListTrimsBlanksInFrontAndSlashesBehind) {
  FakeRegistry reg;
  reg.AddSchema(7, Envelope(kRecord));
  url_list_s ul{};
  const std::string text = "  " + reg.url() + "/, http://127.0.0.1:1//";
  ASSERT_EQ(url_list_parse(&ul, text.c_str()), 2);
  // Parsing keeps the slashes at the end of a URL; they are dropped only when the request is
  // built, which the recorded path below shows.
  EXPECT_EQ(std::string(ul.urls[0]), reg.url() + "/");
  EXPECT_EQ(std::string(ul.urls[1]), "http://127.0.0.1:1//");
  url_list_clear(&ul);
  Handle h(nullptr);
  serdes_destroy(h.sd);
  h.sd = NewClient(text);
  auto d = Decode(h.sd, Cp1(7, kDatum));
  EXPECT_EQ(d.err, SERDES_ERR_OK) << d.msg;
  EXPECT_EQ(d.json, R"({"id": 1, "s": "ab"})");
  EXPECT_EQ(reg.paths(), std::vector<std::string>{"/schemas/ids/7"});
}

TEST(RegistryClient, FailsOverOnTransportFailuresOnlyAndStartsNextAtTheUrlThatAnswered) {
  FakeRegistry reg;
  reg.AddSchema(1, Envelope(kRecord));
  reg.AddSchema(2, Envelope(kRecord));
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Handle h(nullptr);
  serdes_destroy(h.sd);
  h.sd = NewClient(closed + "," + reg.url());
  EXPECT_EQ(Decode(h.sd, Cp1(1, kDatum)).err, SERDES_ERR_OK);
  // The refused first URL moved the index to the second one, and the next fetch starts there. A
  // different id is used for it because id 1 is now cached and would send no request.
  EXPECT_EQ(h.sd->sd_conf.schema_registry_urls.idx, 1);
  EXPECT_EQ(Decode(h.sd, Cp1(2, kDatum)).err, SERDES_ERR_OK);
  EXPECT_EQ(h.sd->sd_conf.schema_registry_urls.idx, 1);
  EXPECT_EQ(reg.requests(), 2);

  // Every URL down: the last attempt's failure, the index back at its start.
  serdes_t* down = NewClient(closed + "," + closed);
  auto d = Decode(down, Cp1(1, kDatum));
  EXPECT_EQ(d.err, SERDES_ERR_PAYLOAD_INVALID);
  // Only the start is compared, since the rest is the HTTP library's own wording.
  EXPECT_EQ(d.msg.rfind("REST request failed (code -1): HTTP request failed: ", 0), 0u) << d.msg;
  EXPECT_EQ(down->sd_conf.schema_registry_urls.idx, 0);
  serdes_destroy(down);

  // An HTTP error is the registry's answer: no fail-over, its body shown.
  FakeRegistry a, b;
  serdes_t* both = NewClient(a.url() + "," + b.url());
  d = Decode(both, Cp1(9, kDatum));
  EXPECT_EQ(d.msg, R"(REST request failed (code 404): {"error_code":40403,"message":"Schema not found"})");
  // The 404 from the first registry ends the lookup, so the second is never asked.
  EXPECT_EQ(a.requests(), 1);
  EXPECT_EQ(b.requests(), 0);
  serdes_destroy(both);
}

TEST(RegistryClient, CachesByIdAndRetriesAFailedFetch) {
  FakeRegistry reg;
  reg.AddSchema(3, Envelope(kRecord));
  Handle h(nullptr);
  serdes_destroy(h.sd);
  h.sd = NewClient(reg.url());
  // The first decode fetches the schema and the other two find it in the cache.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Decode(h.sd, Cp1(3, kDatum)).err, SERDES_ERR_OK);
  EXPECT_EQ(reg.requests(), 1);
  EXPECT_NE(Decode(h.sd, Cp1(4, kDatum)).err, SERDES_ERR_OK);
  EXPECT_NE(Decode(h.sd, Cp1(4, kDatum)).err, SERDES_ERR_OK);
  // One request for id 3 and two for id 4: a failed fetch leaves no entry behind, so it is tried
  // again.
  EXPECT_EQ(reg.requests(), 3);
}

TEST(RegistryClient, Cp1Framing) {
  FakeRegistry reg;
  reg.AddSchema(256, Envelope(kRecord));
  Handle h(nullptr);
  serdes_destroy(h.sd);
  h.sd = NewClient(reg.url());
  // The payloads are built with explicit lengths because they contain zero bytes. Four 0xff bytes
  // are the id -1, which counts as no id. In the last case 0x0a announces a string of 5 bytes
  // while only 2 follow; its nullptr message means that the wording is not compared.
  struct Case {
    std::string payload;
    serdes_err_t err;
    const char* msg;
  } cases[] = {
      {std::string("\0\0\0\x01", 4), SERDES_ERR_PAYLOAD_INVALID, "Payload is smaller (4) than framing (5)"},
      {std::string("\x01\0\0\0\x01", 5) + kDatum, SERDES_ERR_PAYLOAD_INVALID, "Invalid CP1 magic byte 1, expected 0"},
      {std::string("\0\xff\xff\xff\xff", 5) + kDatum, SERDES_ERR_PAYLOAD_INVALID, "Schema name or ID required"},
      {std::string("\0\0\0\x01\0", 5) + kDatum, SERDES_ERR_OK, ""},
      {std::string("\0\0\0\x01\0", 5) + "\x02\x0a" "ab", SERDES_ERR_PAYLOAD_INVALID, nullptr},
  };
  for (const auto& c : cases) {
    auto d = Decode(h.sd, c.payload);
    EXPECT_EQ(d.err, c.err) << d.msg;
    if (c.msg) {
      EXPECT_EQ(d.msg, c.msg);
    }
  }
  // Five payloads cause one request: the first three are refused before any fetch, and the last
  // uses the cached schema.
  EXPECT_EQ(reg.paths(), std::vector<std::string>{"/schemas/ids/256"});

  char err[512] = "";
  serdes_conf_t* conf = serdes_conf_new(err, sizeof(err), "schema.registry.url", reg.url().c_str(),
                                        "deserializer.framing", "none", nullptr);
  serdes_t* none = serdes_new(conf, err, sizeof(err));
  // The payload has a proper frame, but with framing off nothing reads the id, so there is no
  // schema to decode with.
  auto d = Decode(none, Cp1(256, kDatum));
  EXPECT_EQ(d.err, SERDES_ERR_SCHEMA_REQUIRED);
  EXPECT_EQ(d.msg, "\"deserializer.framing\" not configured");
  serdes_destroy(none);
}

TEST(RegistryClient, ABytesSchemaTakesThePayloadAsItIs) {
  FakeRegistry reg;
  // The blanks in front and the bare type name exercise the trimming and the wrapping in
  // serdes_schema_load; the definition checked below shows the result of both.
  reg.AddSchema(5, Envelope("  \"bytes\""));
  Handle h(nullptr);
  serdes_destroy(h.sd);
  h.sd = NewClient(reg.url());
  // The explicit length keeps the zero byte in the middle, which a plain C string would end at.
  // Read as an Avro datum, the first byte would be taken for a length.
  const std::string raw("a\0\xff", 3);
  avro_value_t v;
  std::memset(&v, 0, sizeof(v));
  serdes_schema_t* ss = nullptr;
  char err[512] = "";
  const std::string payload = Cp1(5, raw);
  ASSERT_EQ(serdes_deserialize_avro(h.sd, &v, &ss, payload.data(), payload.size(), err, sizeof(err)),
            SERDES_ERR_OK)
      << err;
  const void* buf;
  size_t size;
  ASSERT_EQ(avro_value_get_bytes(&v, &buf, &size), 0);
  // buf points into the value, so it has to be compared before avro_value_decref.
  EXPECT_EQ(std::string(static_cast<const char*>(buf), size), raw);
  EXPECT_STREQ(serdes_schema_definition(ss), "{ \"type\": \"bytes\" }");
  avro_value_decref(&v);
}

TEST(RegistryClient, TlsWithTheTestCa) {
  TestCa ca = TestCa::Make(::testing::TempDir() + "/registry_ca");
  ASSERT_FALSE(ca.ca.empty()) << "openssl could not make the test CA";
  FakeRegistry reg(&ca);
  reg.AddSchema(1, Envelope(kRecord));
  serdes_t* trusted = NewClient(reg.url(), {{"ssl.ca.location", ca.ca}, {"ssl.enabled.min_protocol", "1.2"}});
  auto d = Decode(trusted, Cp1(1, kDatum));
  EXPECT_EQ(d.err, SERDES_ERR_OK) << d.msg;
  serdes_destroy(trusted);
  // The peer is verified: without the CA the request fails.
  serdes_t* untrusted = NewClient(reg.url());
  d = Decode(untrusted, Cp1(1, kDatum));
  EXPECT_EQ(d.err, SERDES_ERR_PAYLOAD_INVALID);
  EXPECT_NE(d.msg.find("HTTP request failed"), std::string::npos) << d.msg;
  serdes_destroy(untrusted);
  // Only the first client got through the handshake; the failed one is not counted.
  EXPECT_EQ(reg.requests(), 1);
}

// A registry that accepts connections and never answers.
struct SilentRegistry {
  // port has to be declared before fd: members are initialised in this order, and the initialiser
  // of fd writes the port number. The other way round, port would be reset to 0.
  int port = 0;
  // The kernel completes connections into the backlog without an accept, so a client connects and
  // then waits for an answer.
  int fd = qvfmt_test::BindLoopback(4, &port);
  ~SilentRegistry() { close(fd); }
};

int g_abort = 0;
int AbortNow(void*) { return g_abort; }

TEST(RegistryClient, RequestsEndByTimeOutOrCancel) {
  SilentRegistry silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port);
  serdes_t* sd = NewClient(url);
  // Set directly on the handle, because serdes_conf_set has no property for the time limits.
  sd->sd_conf.request_timeout_ms = 300;
  auto d = Decode(sd, Cp1(1, kDatum));
  EXPECT_NE(d.msg.find("HTTP request failed: Timeout was reached"), std::string::npos) << d.msg;
  // The long limit is restored so that the abort callback, and not the timeout, ends the next
  // request. The earlier failure was not cached, so the same id is requested again.
  sd->sd_conf.request_timeout_ms = 60000;
  // The callback goes into the handle's own copy, since serdes_new has already freed the original
  // configuration struct.
  serdes_conf_set_abort_cb(&sd->sd_conf, AbortNow);
  g_abort = 1;
  auto start = std::chrono::steady_clock::now();
  d = Decode(sd, Cp1(1, kDatum));
  EXPECT_NE(d.msg.find("HTTP request failed: canceled"), std::string::npos) << d.msg;
  // 30 seconds is half the request limit, so staying below it shows that the cancel ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  serdes_destroy(sd);
}

}  // namespace
