// qvsscli: the command-line client of the load service.
//
// One invocation runs one command of the tree built by ExecuteQvsscliCmd:
// open the client logger, open the connection to one qvss, make the calls,
// print, exit. Output for scripts (tables, versions, converted files) goes
// to standard output; progress and diagnostics go through the logger. The
// exit status tells scripts what happened:
//   0  the command finished (also `status` of a job in error, `convert` that
//      failed, `--version` without a server)
//   1  a local failure, or a failed call where the command does not tell RPC
//      failures apart; `wait` of a job in error; `remove` with failed jobs
//   2  a call that failed with an RPC status in `start` of named jobs, `stop`
//      and `remove --all`
//   3  jobs the server reported as failed in `start` and `stop`; a job that
//      `load --show` followed and that ended in error
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "qv/sprintf.h"
#include "qv/status.h"
#include "qvss/cmd/flags.h"
#include "qvss/cmd/qvsscli/format.h"
#include "qvss/common/config.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/management.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"

namespace cmd {

inline constexpr const char* kClientVersion = "1.11.2";
inline constexpr const char* kDefaultQvssHost = "127.0.0.1";
inline constexpr const char* kDefaultQvssPort = "5000";

// Fixed error values of the command layer.
extern const qv::Status errReadQvsscliConfig;                 // "Read qvsscli config file failed"
extern const qv::Status errParseQvsscliConfig;                // "Parse qvsscli config file failed"
extern const qv::Status errLackOfConfigFile;                  // "A config file is needed"
extern const qv::Status errLackOfJobID;                       // "A job ID is needed"
extern const qv::Status errLackOfJobConfigYmlFile;            // "job config file must be specified"
extern const qv::Status errSetJobNameWithMultipleJobConfigs;  // "Can not set job name when submit multiple jobs"
extern const qv::Status errInvalidArgument;                   // "invalid argument"
extern const qv::Status errListInvalidArgs;                   // "invalid args for list command"

// The flag values of one invocation (process-wide, filled by parsing).
struct Settings {
  // root
  std::string qvssHost = kDefaultQvssHost;
  std::string qvssPort = kDefaultQvssPort;
  bool noCheckCA = false;
  std::string cliConfig;
  bool versionFlag = false;
  std::string cliUserName, cliPassword;
  // submit (also load)
  std::string jobName;
  bool jobIDOnly = false;
  bool force = false;
  std::map<std::string, std::string> properties;
  // start (also load)
  bool skipExpl = false;
  bool qeof = false;
  ResetFlags reset;
  bool startAll = false;
  bool stopAll = false;
  bool removeAll = false;
  bool removeForce = false;
  // list, progress
  bool listAll = false;
  bool enablePartition = false;
  // dryrun
  bool includeErrorProcess = false;
  std::map<std::string, std::string> dryRunProperties;
  std::string dryRunJobName;
  // convert, load
  bool editInPlace = false;
  bool showProgress = false;
  // The logger's console lines go to standard error (a command whose
  // standard output is its result alone).
  bool consoleToStderr = false;
};
Settings& S();

// Flushes the standard streams and ends the process at once (no exit
// handlers: the RPC library's threads may still run).
[[noreturn]] void Exit(int status);

// logAndExit (qvss/cmd/flags.h) with "<prefix>, err: <error>\n", when `err`
// is an error.
void checkErrAndLogExit(const qv::Status& err, std::string_view prefix);

// Prints formatted text on standard output.
template <typename... A>
void Printf(std::string_view format, const A&... args) {
  std::string text = qv::Sprintf(format, args...);
  fwrite(text.data(), 1, text.size(), stdout);
}

// The client logger: file "qvsscli_<yyyymmdd>.log" under --log-dir, console
// echo at the console level. Empty levels come from getQvsscliLogLevel.
void initQvsscliLogger(const std::string& backend, const std::string& console);
inline void initDefaultQvsscliLogger() { initQvsscliLogger("", ""); }

// Decodes --config as the server's JSON configuration (no defaults, no
// checks); errReadQvsscliConfig or errParseQvsscliConfig.
qv::Result<common::Config> getConfig(const std::string& path);

// Takes the configuration's listen host and port where the flags hold their
// default texts.
void updateQvssAddress(const common::Config& config);

// The connection every command builds its service clients on.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::Public::Stub> Public() const { return api::Public::NewStub(channel); }
  std::unique_ptr<api::JobService::Stub> Jobs() const { return api::JobService::NewStub(channel); }
  std::unique_ptr<api::ManagementService::Stub> Management() const { return api::ManagementService::NewStub(channel); }
  std::unique_ptr<api::ClusterManagement::Stub> ClusterManagement() const {
    return api::ClusterManagement::NewStub(channel);
  }
};
// Dials --qvss-host:--qvss-port (or the configuration's address): TLS with
// the configuration's CA, TLS without verification with --no-check-ca
// (warned), else plaintext. Ends through logAndExit on failure.
Connection grpcDial();

// A call context without deadline, carrying the credentials when both
// --username and --password are set.
std::unique_ptr<grpc::ClientContext> NewCallContext();

// A unary method of a generated stub.
template <typename Stub, typename Req, typename Resp>
using UnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// One unary call in a context of NewCallContext.
template <typename Stub, typename Req, typename Resp>
grpc::Status Call(Stub* stub, UnaryMethod<Stub, Req, Resp> method, const Req& req, Resp* resp) {
  auto ctx = NewCallContext();
  return (stub->*method)(ctx.get(), req, resp);
}

// The reply of a call; a failed call ends through logAndExit with `prefix`.
template <typename Stub, typename Req, typename Resp>
Resp CallOrExit(Stub* stub, UnaryMethod<Stub, Req, Resp> method, const Req& req, std::string_view prefix);

// The reply of a call; a failed call ends through checkRPCError (status 2).
template <typename Stub, typename Req, typename Resp>
Resp CallOrRPCExit(Stub* stub, UnaryMethod<Stub, Req, Resp> method, const Req& req, const std::string& message);

// A failed call where the status must tell an RPC failure: logs
// "<message>, code: <name>, message: <text>" and exits with status 2.
[[noreturn]] void checkRPCError(const grpc::Status& status, const std::string& message);

// Whether a stream that ended before its first reply never reached the
// server (the call could not be opened), as opposed to a server that
// answered with an error.
bool StreamNotOpened(const grpc::Status& status);

// The failed call as an error that keeps its code and reads as the server's
// message: an Unknown status is the server's own text, an unreachable
// server "cannot reach qvss at <host>:<port>: <reason>", any other code
// "<message> (<code name>)".
qv::Status RPCError(const grpc::Status& status);

// The environment variable that holds the password of --username when
// --password is not given (so that it need not stand in the process list).
inline constexpr const char* kPasswordEnv = "QVSSCLI_PASSWORD";

// --username without --password takes the password from kPasswordEnv, else
// asks for it on a terminal; without either it is refused, so a call never
// goes out without the credentials the user meant to send. --password
// without --username is refused too.
qv::Status ResolveCredentials();

// Prints `prompt` on standard error and reads one line from standard input
// (without echo on a terminal), without its line end; `complete` tells
// whether a line end was read.
std::string ReadSecretLine(const std::string& prompt, bool* complete);

// The result table of start/stop with --all and of remove.
template <typename R>
void printResp(const R* resp) {
  if (resp == nullptr) {
    Printf("Response message is nil.\n");
    return;
  }
  std::string text = FormatResp(resp->success_jobs(), resp->failed_jobs());
  fwrite(text.data(), 1, text.size(), stdout);
}

template <typename Stub, typename Req, typename Resp>
Resp CallOrExit(Stub* stub, UnaryMethod<Stub, Req, Resp> method, const Req& req, std::string_view prefix) {
  Resp resp;
  grpc::Status st = Call(stub, method, req, &resp);
  if (!st.ok()) checkErrAndLogExit(RPCError(st), prefix);
  return resp;
}

template <typename Stub, typename Req, typename Resp>
Resp CallOrRPCExit(Stub* stub, UnaryMethod<Stub, Req, Resp> method, const Req& req, const std::string& message) {
  Resp resp;
  grpc::Status st = Call(stub, method, req, &resp);
  if (!st.ok()) checkRPCError(st, message);
  return resp;
}

// Prints the text and a line end, and logs it at debug level.
void printAndLog(const std::string& text);

// The commands (each ends the process itself or returns for status 0).
void getVersion();
void runSubmit(const std::vector<std::string>& args);
void runStart(const std::vector<std::string>& args);
void runStop(const std::vector<std::string>& args);
void runRemove(const std::vector<std::string>& args);
void runWait(const std::vector<std::string>& args);
void runListJob();
void runListInstance();
void runStatus(const std::vector<std::string>& args);
void runProgress(const std::vector<std::string>& args);
void runMonitor();
void runDryRun(const std::vector<std::string>& args);
void runConvert(const std::vector<std::string>& args);
void runShadow();
void runLoad(const std::vector<std::string>& args);

// Shared by submit and load.
qv::Result<api::SubmitJobResponse> submitJob(const std::string& file, api::Public::Stub* pub);
// The start request of a named job with the start options; the options'
// error (the request then carries none).
qv::Status newStartJobRequestByName(const std::string& name, api::StartJobRequest* req);
// Follows a job's progress stream, then waits for its final status.
qv::Result<api::JobStatus> getProgress(const std::string& id, api::JobService::Stub* jobs, bool by_partition);
qv::Result<api::WaitJobResponse> waitJob(const std::string& id, api::JobService::Stub* jobs);

// Runs the client's command tree on the process's arguments; never returns.
[[noreturn]] void ExecuteQvsscliCmd(int argc, char** argv);

}  // namespace cmd
