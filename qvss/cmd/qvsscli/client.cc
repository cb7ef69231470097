/*
 * Holds what the client's commands share: the flag values, the logger, the channel to the server,
 * the credentials of a call and the reporting of errors. S() is the common state: parsing fills
 * it, grpcDial may replace its host and port from the configuration, and ResolveCredentials may
 * add the password. getVersion shows the order of use: open the logger, dial, make a call context,
 * call. Failures in logger setup and dialling end the process, while getConfig, ResolveCredentials
 * and RPCError hand a status back.
 */
#include "qvss/cmd/qvsscli/client.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "qvss/log.h"
#include "qvss/server/api/credentials.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/services/log.h"

namespace cmd {

const qv::Status errReadQvsscliConfig = qv::NewError("Read qvsscli config file failed");
const qv::Status errParseQvsscliConfig = qv::NewError("Parse qvsscli config file failed");
const qv::Status errLackOfConfigFile = qv::NewError("A config file is needed");
const qv::Status errLackOfJobID = qv::NewError("A job ID is needed");
const qv::Status errLackOfJobConfigYmlFile = qv::NewError("job config file must be specified");
const qv::Status errSetJobNameWithMultipleJobConfigs = qv::NewError("Can not set job name when submit multiple jobs");
const qv::Status errInvalidArgument = qv::NewError("invalid argument");
const qv::Status errListInvalidArgs = qv::NewError("invalid args for list command");

Settings& S() {
  static Settings s;
  return s;
}

// _Exit does not flush stdio buffers, so without the two flushes output still waiting for a pipe
// or file would be lost.
void Exit(int status) {
  fflush(stdout);
  fflush(stderr);
  std::_Exit(status);
}

// The error text is passed as an argument, so a percent sign in it is not read as a directive. The
// prefix becomes part of the format itself and must not contain one.
void checkErrAndLogExit(const qv::Status& err, std::string_view prefix) {
  if (err.ok()) return;
  logAndExit(std::string(prefix) + ", err: %v\n", err.message());
}

qv::Result<common::Config> getConfig(const std::string& path) {
  // The file's name and the cause follow the fixed text: a user must see
  // which file was meant and why it was not read.
  std::ifstream in(path, std::ios::binary);
  if (!in) return qv::ErrWrap(qv::NewError(qv::Sprintf("%s: %s", path, std::strerror(errno))),
                              errReadQvsscliConfig.message());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return qv::ErrWrap(qv::NewError(path + ": read error"), errReadQvsscliConfig.message());
  // Only what the file says: a port it leaves out stays 0, so that the
  // flag's port is kept.
  common::Config config;
  config.ListenAddress.Port = 0;
  // Cleared before parsing, so that a section the Config constructor may have set is not taken for
  // one from the file; getQvsscliLogLevel tests this field.
  config.logging.reset();
  qv::Status parsed = common::ParseConfigJson(ss.str(), &config);
  if (!parsed.ok()) {
    return qv::ErrWrap(qv::NewError(qv::Sprintf("%s: %s", path, parsed.message())), errParseQvsscliConfig.message());
  }
  return config;
}

namespace {

// (backend, console) levels: the configuration's, else debug and info.
std::pair<std::string, std::string> getQvsscliLogLevel() {
  // The two levels fall back separately: a file that sets only FrontendLevel to "warn" gives
  // ("debug", "warn").
  std::pair<std::string, std::string> levels{"debug", "info"};
  if (S().cliConfig.empty()) return levels;
  auto conf = getConfig(S().cliConfig);
  if (!conf.ok()) checkErrAndLogExit(conf.status(), "initQvsscliLogger parse config failed");
  if (conf->logging) {
    if (!conf->logging->BackendLevel.empty()) levels.first = conf->logging->BackendLevel;
    if (!conf->logging->FrontendLevel.empty()) levels.second = conf->logging->FrontendLevel;
  }
  return levels;
}

}  // namespace

// A non-empty argument beats the configuration's level, which beats the built-in one. The
// configuration is read even when both arguments are given, so a bad file ends the process here in
// either case.
void initQvsscliLogger(const std::string& backend, const std::string& console) {
  auto levels = getQvsscliLogLevel();
  services::LoggerOption opt;
  opt.ProgramName = "qvsscli";
  opt.Dir = getRootCmdFlags().logDir;
  opt.BackendLevel = backend.empty() ? levels.first : backend;
  opt.FrontendLevel = console.empty() ? levels.second : console;
  opt.EnableFrontendCSVLog = getRootCmdFlags().csvLog;
  opt.EnableFrontendLogColor = getRootCmdFlags().color;
  opt.DatetimeSuffixFormat = services::kDailySuffixFormat;
  opt.DisableRotate = true;
  opt.ConsoleToStderr = S().consoleToStderr;
  auto logger = services::NewLogger(opt);
  if (!logger.ok()) checkErrAndLogExit(logger.status(), "initQvsscliLogger failed");
  qvss::InitGlobalLogger(*logger);
}

// A flag counts as unset when its text equals the default, even if the user typed it. With
// qvssPort "5000" and a configured port of 6000 the result is "6000"; a configured port of 0 or an
// empty host leaves the flag's value alone.
void updateQvssAddress(const common::Config& config) {
  auto& s = S();
  if (s.qvssHost == kDefaultQvssHost && !config.ListenAddress.Host.empty()) {
    qvss::Glogger().Debugf("Update qvss host from %s to %s", s.qvssHost, config.ListenAddress.Host);
    s.qvssHost = config.ListenAddress.Host;
  }
  if (s.qvssPort == kDefaultQvssPort && config.ListenAddress.Port != 0) {
    qvss::Glogger().Debugf("Update qvss port from %s to %d", s.qvssPort, config.ListenAddress.Port);
    s.qvssPort = std::to_string(config.ListenAddress.Port);
  }
}

namespace {

// Both halves are needed: a username alone counts as no credentials. grpcDial and NewCallContext
// share this test, so the plaintext warning appears under the same condition that attaches the
// credentials.
bool SendsCredentials() { return !S().cliUserName.empty() && !S().cliPassword.empty(); }

}  // namespace

Connection grpcDial() {
  auto& s = S();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  bool tls = false;
  std::string target;
  if (!s.cliConfig.empty()) {
    auto conf = getConfig(s.cliConfig);
    if (!conf.ok()) checkErrAndLogExit(conf.status(), "grpc dial failed");
    updateQvssAddress(*conf);
    const auto& cert = conf->ListenAddress.Certificate;
    // --no-check-ca wins over a configured CA. A certificate section without a CAFile does not
    // turn on TLS by itself; the connection then stays plaintext unless --no-check-ca is set.
    if (cert && !cert->CAFile.empty() && !s.noCheckCA) {
      auto tlsconf = common::LoadTLSConfig(*cert);
      if (!tlsconf.ok()) checkErrAndLogExit(tlsconf.status(), "grpc dial failed");
      grpc::SslCredentialsOptions opts;
      opts.pem_root_certs = tlsconf->CAPEM;
      opts.pem_cert_chain = tlsconf->CertPEM;
      opts.pem_private_key = tlsconf->KeyPEM;
      creds = grpc::SslCredentials(opts);
      tls = true;
      qvss::Glogger().Debugf("Encrypted grpc connection to %s", qv::Sprintf("%v:%v", s.qvssHost, s.qvssPort));
    }
  }
  // Built only after updateQvssAddress has run, otherwise the channel would go to the flags'
  // defaults. With default flags and a configuration naming host "db1" and port 6000, the target
  // is "db1:6000".
  target = qv::Sprintf("%v:%v", s.qvssHost, s.qvssPort);
  if (!creds && s.noCheckCA) {
    // Opt-in only: the channel is encrypted, but nothing proves that the
    // peer is the server, so every use says so.
    grpc::experimental::TlsChannelCredentialsOptions opts;
    // The three settings work together: the first skips the certificate chain check, the second
    // the per-call host check, and the no-op verifier replaces the library's default one, which
    // would still compare host names.
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    creds = grpc::experimental::TlsCredentials(opts);
    if (!creds) logAndExit("grpc dial failed, err: %v\n", "cannot build TLS credentials");
    tls = true;
    qvss::Glogger().Warnf("--no-check-ca: the certificate of %s is not verified, so the server is not authenticated",
                          target);
    qvss::Glogger().Debugf("Encrypted grpc connection to %s, but don't check certificate", target);
  }
  if (!creds) creds = grpc::InsecureChannelCredentials();
  // `creds` is set on both paths by now, so `tls` is what tells an encrypted channel from a
  // plaintext one. This only warns; the dial goes on.
  if (SendsCredentials() && !tls) {
    qvss::Glogger().Warnf("the username and password for %s are sent without TLS", target);
  }
  Connection c;
  // Creating a channel does not connect. An unreachable server shows up at the first call, as
  // UNAVAILABLE.
  c.channel = grpc::CreateChannel(target, creds);
  if (!c.channel) logAndExit("grpc dial failed, err: %v\n", "cannot create channel");
  return c;
}

// A ClientContext serves a single call and cannot be reused, hence a new one each time. The caller
// must keep it alive until that call has finished.
std::unique_ptr<grpc::ClientContext> NewCallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (SendsCredentials()) api::AttachCredentials(ctx.get(), S().cliUserName, S().cliPassword);
  return ctx;
}

bool StreamNotOpened(const grpc::Status& status) { return status.error_code() == grpc::StatusCode::UNAVAILABLE; }

qv::Status RPCError(const grpc::Status& status) {
  if (status.ok()) return qv::Status::OK();
  std::string text;
  switch (status.error_code()) {
    case grpc::StatusCode::UNKNOWN:
      // The server's own error text, as it composed it.
      text = status.error_message();
      break;
    case grpc::StatusCode::UNAVAILABLE:
      text = qv::Sprintf("cannot reach qvss at %v:%v: %s", S().qvssHost, S().qvssPort, status.error_message());
      break;
    default:
      text = qv::Sprintf("%s (%s)", status.error_message(), api::StatusCodeName(status.error_code()));
  }
  return api::CodedError(status.error_code(), text);
}

std::string ReadSecretLine(const std::string& prompt, bool* complete) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  struct termios old {};
  // Stays false for a pipe or file, and then no terminal setting is touched or restored.
  bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the line end while ECHO is off, so the next output starts on a fresh
    // line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  *complete = false;
  char c;
  for (;;) {
    // Reading byte by byte takes nothing beyond the line end, so later input stays available to
    // whoever reads next.
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error leaves `complete` false, and the part read so far is still
    // returned.
    if (n <= 0) break;
    if (c == '\n') {
      *complete = true;
      break;
    }
    line.push_back(c);
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // Drops the carriage return of a CRLF line end: "pw\r\n" gives "pw".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Sources are tried in a fixed order: the flag, the environment, the terminal. The password found
// is stored in S(), so this has to run before the first call context is made.
qv::Status ResolveCredentials() {
  auto& s = S();
  if (s.cliUserName.empty()) {
    if (!s.cliPassword.empty()) return qv::NewError("--password needs --username");
    return qv::Status::OK();
  }
  if (!s.cliPassword.empty()) return qv::Status::OK();
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv(kPasswordEnv); env != nullptr && *env != '\0') {
    s.cliPassword = env;
    return qv::Status::OK();
  }
  if (isatty(STDIN_FILENO)) {
    bool complete = false;
    s.cliPassword = ReadSecretLine(qv::Sprintf("password for %s: ", s.cliUserName), &complete);
    // A line cut off by end of input is refused even if it has text, since it may be only part of
    // the password.
    if (complete && !s.cliPassword.empty()) return qv::Status::OK();
  }
  return qv::NewError(qv::Sprintf("--username %s needs a password: give --password, set %s, or run on a terminal "
                                  "to be asked for it",
                                  s.cliUserName, kPasswordEnv));
}

void checkRPCError(const grpc::Status& status, const std::string& message) {
  qvss::Glogger().Infof(message + ", code: %v, message: %v", api::StatusCodeName(status.error_code()),
                        status.error_message());
  Exit(2);
}

void printAndLog(const std::string& text) {
  Printf("%s\n", text);
  qvss::Glogger().Debug(text);
}

void getVersion() {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto ctx = NewCallContext();
  api::VersionRequest req;
  api::VersionResponse resp;
  // The result does not affect the exit status: the client line is printed either way, and a
  // failure is logged at debug level only. A configuration that cannot be read ends the process
  // earlier, in grpcDial, before either line is printed.
  grpc::Status st = c.Management()->Version(ctx.get(), req, &resp);
  Printf("Client version is %v\n", kClientVersion);
  if (st.ok()) {
    Printf("Server version is %v\n", resp.version());
  } else {
    Printf("Server Version is NA\n");
    qvss::Glogger().Debugf("failed to request server version, err: %v", RPCError(st).message());
  }
}

}  // namespace cmd
