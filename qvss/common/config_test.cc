/*
 * Exercises the configuration loader from JSON text to final values: most tests write a small
 * file, load it through Read and GetConfig, then check getters, warnings or the exact error text.
 * WithHost supplies a qvfdist host so that loading need not run the hostname command, which the
 * defaults test compares with LongHostname. Later tests cover the masked JSON dump, loopback
 * detection, the marker carrying a conflicting job id through error texts, and TLS loading with
 * certificates generated on the spot. The tests share no configuration; they have in common only
 * the helpers and the file counter inside Read.
 */
#include "qvss/common/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qvss/common/err_msg.h"
#include "qvss/test/child_process.h"
#include "qvss/job.h"
#include "qvss/utils/util/util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the whole text is on
// disk before a caller opens the file. An existing file is overwritten.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Reads `json` as GetConfig does with a file (the qvfdist host given, so that
// no command runs), capturing what it writes to standard error.
qv::Result<common::Config> Read(const std::string& json, std::string* out = nullptr) {
  // The counter outlives the call, so successive reads use c0.json, c1.json and so on, and none
  // sees the text of an earlier one.
  static int n = 0;
  std::string path = qvss::testing::ScratchDir("cfg") + "/c" + std::to_string(n++) + ".json";
  WriteFile(path, json);
  ::testing::internal::CaptureStderr();
  auto c = common::GetConfig(path);
  // The capture has to end on every path, failed loads included, because the test framework allows
  // one stderr capture at a time. That is why the result is held in a variable and judged by the
  // caller.
  std::string printed = ::testing::internal::GetCapturedStderr();
  if (out) *out = printed;
  return c;
}

// `rest` is a list of JSON members without outer braces. For example, "serverid": "s1" becomes
// {"Qvfdist": {"Host": "h1"}, "serverid": "s1"}; an empty `rest` also drops the comma, which would
// otherwise make the JSON malformed.
std::string WithHost(const std::string& rest) {
  return R"({"Qvfdist": {"Host": "h1"})" + std::string(rest.empty() ? "" : ", ") + rest + "}";
}

std::string LongHostname() {
  std::string out;
  FILE* p = popen("/bin/hostname -f", "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // A failed popen leaves `p` null: the loop is skipped, nothing is closed and the result is
  // empty.
  if (p) pclose(p);
  // The command ends its output with a newline, so "node1\n" becomes "node1"; the test on empty
  // matters because pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(Config, DefaultsWithoutFile) {
  ::testing::internal::CaptureStderr();
  auto c = common::GetConfig("");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Qvfdist.Host, LongHostname());
  // qvfdist binds the host the segments are told to reach.
  EXPECT_EQ(c->QvfdistBindAddress(), LongHostname() + ":8080");
  // No listen host is set by default, so the address is just a colon and the port.
  EXPECT_EQ(c->GrpcAddress(), ":5000");
  EXPECT_TRUE(c->ReuseTables());
  ASSERT_TRUE(c->logging.has_value());
  EXPECT_FALSE(c->QvssUseSSL());
  EXPECT_EQ(c->GetShadowKey(), "");
  EXPECT_EQ(c->GetJobFileStoreConfig(), nullptr);
}

TEST(Config, AcceptedInputs) {
  std::string out;
  // Key case, comments, exact match preferred, null sections.
  auto c = Read(WithHost(R"("listenaddress": {"HOST": "10.0.0.1", "port": 6000, "//": "a comment"},
      "//": {"x": 1}, "logging": null, "shadow": {"key": "", "DefaultKey": "dk"},
      "jobstore": {"FILE": {"Directory": "/s"}}, "monitor": {}, "serverid": "s1", "GRPCMAXRECVMSGSIZE": 1024)"),
                &out);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->GrpcAddress(), "10.0.0.1:6000");
  // Only the host came from the file; 8080 is the default port, kept because the JSON is read over
  // the defaults.
  EXPECT_EQ(c->QvfdistAddress(), "h1:8080");
  // A null section leaves the default logging section in place instead of clearing the optional.
  EXPECT_TRUE(c->logging.has_value());
  EXPECT_EQ(c->GetShadowKey(), "dk");
  ASSERT_NE(c->GetJobFileStoreConfig(), nullptr);
  EXPECT_EQ(c->GetJobFileStoreConfig()->Directory, "/s");
  // The monitor section is present but holds no prometheus part, which must give an empty address
  // and not a failure.
  EXPECT_EQ(c->GetPromAddress(), "");
  EXPECT_EQ(c->GetServerID(), "s1");
  EXPECT_EQ(c->grpcmaxrecvmsgsize, 1024);
  EXPECT_EQ(out, "");

  c = Read(WithHost(R"("logging": {"backendlevel": "DEBUG", "FrontendLevel": "Warning", "rotate": "Hourly"})"));
  ASSERT_TRUE(c.ok()) << c.status().message();
  // Level names are accepted in any case and stored in lower case. The rotate policy is not
  // folded: "Hourly" stays as written, and "daily" is among the refused inputs below.
  EXPECT_EQ(c->GetBackendLogLevel(), "debug");
  EXPECT_EQ(c->GetFrontendLogLevel(), "warning");
  EXPECT_EQ(c->GetRotatePolicy(), "Hourly");

  c = Read(WithHost(R"("cluster": {"id": "c1"})"), &out);
  ASSERT_TRUE(c.ok());
  // The mere presence of a cluster section turns off table reuse, which is on by default. The port
  // was not given, so its stored 0 is reported as 5001.
  EXPECT_FALSE(c->ReuseTables());
  EXPECT_EQ(c->cluster->GetPort(), 5001);
  EXPECT_EQ(out, "[WARN] can't reuse tables when cluster mode is enabled, the config will be ignored\n");

  // The loopback check for qvfdist looks at the bind address: Host is "h" here, yet the warning
  // names localhost:9.
  c = Read(R"({"ListenAddress": {"Host": "127.0.0.1"}, "Qvfdist": {"Host": "h", "BindAddress": "localhost", "Port": 9}})",
           &out);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(out,
            "warning: qvss is configured to listen on the loopback address 127.0.0.1:5000 only\n"
            "warning: qvfdist is configured to listen on the loopback address localhost:9 only\n");

  c = Read(WithHost(R"("keepalive": {"time": "30s", "MinTime": "5m", "permitwithoutstream": true})"));
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto [sp, ep] = c->PrepareKeepaliveArgs();
  EXPECT_EQ(sp.Time, 30s);
  // Timeout and the idle limit are absent from the input, so they come out as the framework
  // defaults, 20 seconds and 0 for no limit.
  EXPECT_EQ(sp.Timeout, 20s);
  EXPECT_EQ(sp.MaxConnectionIdle, 0s);
  EXPECT_EQ(ep.MinTime, 5min);
  EXPECT_TRUE(ep.PermitWithoutStream);

  // WithHost has already written a Qvfdist member, so this text holds the key twice; the checks
  // need the certificate in the second one to take effect.
  c = Read(WithHost(R"("Qvfdist": {"Host": "h2", "Certificate": {"CertFile": "c", "KeyFile": "k", "DBClientShared": true}})"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->QvfdistUseSSL());
  ASSERT_TRUE(c->GetDatabaseClientSSLConfig().has_value());
  EXPECT_EQ(c->GetDatabaseClientSSLConfig()->CertFile, "c");

  // The alert time limit: 60 seconds unless set.
  EXPECT_EQ(c->GetAlertTimeout(), 60s);
  c = Read(WithHost(R"("alerttimeout": "5m")"));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->GetAlertTimeout(), 5min);
}

// The example configuration that is installed beside the programs reads
// as it stands.
TEST(Config, ExampleFileReads) {
  auto c = common::GetConfig(std::string(QV_SOURCE_DIR) + "/qvss/examples/qvss.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->GrpcAddress(), "127.0.0.1:5000");
}

TEST(Config, RefusedInputs) {
  // Messages are compared whole. Errors from checking values stand alone, while those from reading
  // the JSON, unknown keys included, carry the "Parse qvss config file failed: " prefix. The
  // suggested key is spelt as the configuration defines it, with its full path.
  struct Case { std::string json; std::string error; } cases[] = {
      {WithHost(R"("logging": {"backendlevel": "trace"})"),
       "valid log level should be one of [panic fatal error warn warning info debug]"},
      {WithHost(R"("logging": {"splitbyjob": "StartTime", "rotate": "Daily"})"),
       "Logging.SplitByJob and Logging.Rotate cannot be configured at the same time"},
      {WithHost(R"("logging": {"rotate": "daily"})"), "Logging.Rotate illegal, only [Daily] or [Hourly] are supported now"},
      {WithHost(R"("logging": {"splitbyjob": "EndTime"})"), "only StartTime is supported for Logging.SplitByJob"},
      {WithHost(R"("keepalive": {"time": "0s"})"), "Invalid value for duration, valid units d/h/m/s/ms"},
      {WithHost(R"("keepalive": {"timeout": "1h30m"})"), "Invalid value for duration, valid units d/h/m/s/ms"},
      {WithHost(R"("authentication": {"Username": "u"})"),
       "authentication config is invalid, username or password should not be empty"},
      {WithHost(R"("monitor": {"prometheus": {}})"),
       "monitor config is invalid, monitor.prometheus.listening can't be empty"},
      {WithHost(R"("ListenAddress": {"Certificate": {"MinTLSVersion": "1.4"}})"), "Unknown TLS version"},
      {WithHost(R"("cluster": {"id": "c", "certificate": {"CAFile": "ca", "MinTLSVersion": "1.4"}})"),
       "Unknown TLS version"},
      {WithHost(R"("alerttimeout": "0s")"), "alerttimeout is invalid: Invalid value for duration, valid units d/h/m/s/ms"},
      {WithHost(R"("alerttimeout": "soon")"), "alerttimeout is invalid: Invalid value for duration, valid units d/h/m/s/ms"},
      // A misspelt key is not taken for its default.
      {R"({"ListenAdress": {"Port": 6000}, "Qvfdist": {"Host": "h1"}})",
       "Parse qvss config file failed: unknown key \"ListenAdress\" (did you mean \"ListenAddress\"?)"},
      {WithHost(R"("ListenAddress": {"Prot": 6000})"),
       "Parse qvss config file failed: unknown key \"ListenAddress.Prot\" (did you mean \"ListenAddress.Port\"?)"},
      {WithHost(R"("jobstore": {"file": {"dir": "/s"}})"),
       "Parse qvss config file failed: unknown key \"jobstore.file.dir\" (did you mean \"jobstore.file.directory\"?)"},
      {WithHost(R"("logging": {"rotation": "Daily"})"),
       "Parse qvss config file failed: unknown key \"logging.rotation\" (did you mean \"logging.rotate\"?)"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.status().message(), c.error) << c.json;
  }
  // Equal text is not enough for callers that branch on the error, so the status must also match
  // the shared error value through Is.
  EXPECT_TRUE(Read(WithHost(R"("logging": {"backendlevel": "trace"})")).status().Is(qvss::ErrInvalidLogLevel));
  EXPECT_TRUE(Read(WithHost(R"("keepalive": {"time": "0s"})")).status().Is(util::ErrInvalidDuration));

  // Unreadable or malformed files and values of the wrong type or range.
  for (std::string json : {std::string("{not json"), WithHost(R"("ListenAddress": {"Port": "5000"})"),
                           WithHost(R"("ListenAddress": {"Port": 4294967296})"), WithHost(R"("ListenAddress": {"Port": 1.5})"),
                           WithHost(R"("logging": [])"), WithHost(R"("cluster": {"etcd": {"endpoints": "a"}})")}) {
    // The port 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits, so the range
    // has to be checked before narrowing.
    auto r = Read(json);
    ASSERT_FALSE(r.ok()) << json;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix. The cause after it is left open.
    EXPECT_EQ(r.status().message().rfind("Parse qvss config file failed: ", 0), 0u) << r.status().message();
  }
  // A malformed file never echoes what it holds.
  auto leak = Read(R"({"authentication": {"Username": "u", "Password": "hunter2-secret)");
  // The text breaks off inside the password string, so the parser fails while it is holding the
  // very value that must not reach the message.
  ASSERT_FALSE(leak.ok());
  EXPECT_EQ(leak.status().message().find("hunter2"), std::string::npos) << leak.status().message();
  EXPECT_NE(leak.status().message().find("parse error"), std::string::npos) << leak.status().message();

  auto missing = common::GetConfig("/no/such/config.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("Parse qvss config file failed: ", 0), 0u);
}

TEST(Config, JsonDumpMasksSecretsAndOmitsEmpty) {
  auto c = Read(WithHost(R"("shadow": {"Key": "topsecret"}, "authentication": {"Username": "u", "Password": "pw1"},
      "cluster": {"id": "c", "etcd": {"endpoints": ["e:1"], "password": "etcdpw"}}, "logging": {"rotate": "Daily"})"));
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::string j = c->ToJson();
  for (const char* secret : {"topsecret", "pw1", "etcdpw"}) EXPECT_EQ(j.find(secret), std::string::npos) << j;
  // The input gives no DefaultKey, yet it is masked as well, so the dump does not tell whether one
  // was configured.
  EXPECT_NE(j.find(R"("shadow":{"Key":"**********","DefaultKey":"**********"})"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("password":"**********")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("logging":{"rotate":"Daily"})"), std::string::npos) << j;
  EXPECT_EQ(j.find("serverid"), std::string::npos);
  // Unlike the optional sections, the two leading ones print their empty values too, and in a
  // fixed order.
  EXPECT_EQ(j.rfind(R"({"ListenAddress":{"Host":"","Port":5000,"DebugPort":0,"Certificate":null},"Qvfdist":{"Host":"h1")", 0), 0u) << j;
}

TEST(Config, LoopbackAndConflictMarker) {
  for (const char* yes : {"127.0.0.1", "127.9.8.7", "::1", "LocalHost", "::ffff:127.0.0.1"}) EXPECT_TRUE(common::IsLoopbackAddress(yes)) << yes;
  // The wildcard addresses are not loopback, and a name counts only when it is "localhost" as a
  // whole.
  for (const char* no : {"", "0.0.0.0", "10.1.1.1", "::", "localhost.localdomain", "myhost"}) EXPECT_FALSE(common::IsLoopbackAddress(no)) << no;

  qv::Status cause = qv::NewError("job is running");
  std::string id = "0123456789abcdef0123456789ABCDEF";
  qv::Status e = common::FormatConflictingJobErr(cause, id);
  EXPECT_EQ(e.message(), " CONFLICTING_RUNNING_JOBID:" + id + " : job is running");
  EXPECT_TRUE(e.Is(cause));
  // The marker is found anywhere in the text, so the id survives a prefix added on the way to the
  // client.
  EXPECT_EQ(common::GetConflictingJobID("rpc error: " + e.message()), std::make_pair(id, true));
  // Reading the id stops at the first character that is not a hexadecimal digit: "abcdzxyz" yields
  // "abcd", still reported as found.
  EXPECT_EQ(common::GetConflictingJobID(common::FormatConflictingJobErr(cause, "abcdzxyz").message()),
            std::make_pair(std::string("abcd"), true));
  EXPECT_EQ(common::GetConflictingJobID("other"), std::make_pair(std::string(), false));
}

namespace {

// A self-signed certificate and its key, as PEM files.
void MakeCertificate(const std::string& cert, const std::string& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed. This and all other fields must
  // be set before the signature, which covers them.
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(key.c_str(), "w");
  // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

}  // namespace

TEST(Config, TLSSettings) {
  std::string d = qvss::testing::ScratchDir("tls");
  MakeCertificate(d + "/a.crt", d + "/a.key");
  // The second pair serves twice: its certificate is the CA file, and its key is the one that does
  // not belong to the first certificate.
  MakeCertificate(d + "/b.crt", d + "/b.key");
  common::SSLConfig ssl{d + "/a.crt", d + "/a.key", d + "/b.crt", "1.2", false};
  auto t = common::LoadTLSConfig(ssl);
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(t->MinVersion, TLS1_2_VERSION);
  EXPECT_NE(t->CertPEM.find("BEGIN CERTIFICATE"), std::string::npos);

  // Every case below starts again from the valid settings and spoils one field, so the error can
  // come only from that field.
  auto bad = ssl;
  bad.KeyFile = d + "/b.key";  // not the certificate's key
  EXPECT_EQ(common::LoadTLSConfig(bad).status().message().rfind("could not load TLS keys: ", 0), 0u);
  bad = ssl;
  bad.CAFile = "";
  EXPECT_EQ(common::LoadTLSConfig(bad).status().message().rfind("could not read ca file: ", 0), 0u);
  bad = ssl;
  // This file can be read and is PEM, but holds no certificate, which separates this error from
  // the unreadable file above.
  bad.CAFile = d + "/a.key";
  EXPECT_EQ(common::LoadTLSConfig(bad).status().message(), "could not append ca");
  bad = ssl;
  bad.MinTLSVersion = "2.0";
  EXPECT_EQ(common::LoadTLSConfig(bad).status().message(), "Unknown TLS version");
  // The call ends the process, so the framework runs it in a child. `bad` still holds the version
  // "2.0", and the empty pattern accepts whatever is logged.
  EXPECT_EXIT(common::GetTLSConfig(bad), ::testing::ExitedWithCode(1), "");
}
