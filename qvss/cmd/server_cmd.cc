// The server command of qvss: configuration, optional detachment, logging,
// profiling and metrics endpoints, job store, controller, serving, and the
// wait for the shutdown signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qvss/cmd/flags.h"
#include "qvss/cmd/server_cmd.h"
#include "qvss/common/config.h"
#include "qvss/log.h"
#include "qvss/server/controller/controller.h"
#include "qvss/server/controller/endpoints.h"
#include "qvss/services/job_collect.h"
#include "qvss/services/job_file_store.h"
#include "qvss/services/log.h"
#include "qvss/services/shadow.h"
#include "qvss/shutdown.h"
#include "qvss/version/version.h"

extern char** environ;

namespace cmd {

// The struct is allocated on first use and never freed, so the reference stays good until the
// process ends. ExecuteQvssCmd fills this one instance and runServer reads it.
QvssCmdFlags& getQvssCmdFlags() {
  static std::once_flag once;
  static QvssCmdFlags* flags = nullptr;
  std::call_once(once, [] { flags = new QvssCmdFlags(); });
  return *flags;
}

namespace {

// Resolves host:port for binding or connecting (empty host: every
// interface for binding, loopback for connecting).
addrinfo* resolve(const std::string& host, int port, bool passive) {
  // The caller owns the returned list and must pass it to freeaddrinfo. A failed lookup comes back
  // as null, which a loop over ai_next takes as an empty list.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string h = host.empty() && !passive ? "127.0.0.1" : host;
  if (getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return nullptr;
  return res;
}

// Whether something accepts connections on the address; never binds it,
// so it cannot keep the child from listening.
bool addressTaken(const std::string& host, int port) {
  addrinfo* res = resolve(host == "0.0.0.0" || host == "::" ? "" : host, port, false);
  bool taken = false;
  for (addrinfo* a = res; a && !taken; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    taken = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  if (res) freeaddrinfo(res);
  return taken;
}

}  // namespace

qv::Result<bool> addressValid(const std::string& host, int port) {
  QV_RETURN_IF_ERROR(controller::ProbeListen(host, port));
  return true;
}

std::vector<std::string> daemonChildArgs(const std::vector<std::string>& args) {
  // Whole arguments are compared and order is kept: {"-c", "q.json", "-d"} becomes {"-c",
  // "q.json"}. A flag left in would make the child detach again instead of serving. The program
  // name is not in the list; daemonize puts the executable path in front.
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a != "-d" && a != "--daemon") out.push_back(a);
  }
  return out;
}

int daemonize(const common::Config& conf, const std::vector<std::string>& args) {
  const std::string host = conf.GetListenHost();
  const int port = conf.ListenAddress.Port;
  // A server that did not start is a failure: a script must not go on
  // with a pid file of nothing.
  auto fail = [](const qv::Status& s) {
    std::cout << qv::Sprintf("error start daemon process, err: %v\n", s) << std::flush;
    return 1;
  };
  // Must come before the spawn: the wait below counts any accepted connection as the child's, so a
  // port already held by another server has to be caught here.
  if (auto usable = addressValid(host, port); !usable.ok()) return fail(usable.status());

  char exe[4096];
  // readlink does not end the text with a zero byte, so one byte of the buffer is held back for
  // it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return fail(qv::NewError(std::string("readlink /proc/self/exe: ") + std::strerror(errno)));
  exe[n] = '\0';

  std::vector<std::string> childArgs = daemonChildArgs(args);
  std::vector<char*> argv;
  argv.push_back(exe);
  // argv and envp hold bare pointers into childArgs and envs, so each vector must be complete
  // before its pointers are taken and must live until posix_spawn returns.
  for (auto& a : childArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    // 12 is the length of "QVSS_DAEMON=". An inherited entry is dropped so that the one added
    // below is the only one the child sees.
    if (std::strncmp(*e, "QVSS_DAEMON=", 12) != 0) envs.emplace_back(*e);
  }
  envs.emplace_back("QVSS_DAEMON=true");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // One pipe carries the child's standard output and error back here. O_CLOEXEC keeps the raw ends
  // out of the child, while the duplicates on 1 and 2 do not have that flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return fail(qv::NewError(std::string("pipe: ") + std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions instead of inheriting this process's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: the child outlives the parent and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child holds its own copies now. If this one stayed open, the reader thread would never see
  // the end of the output and a dead child would go unnoticed.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return fail(qv::NewError(std::string("fork/exec ") + exe + ": " + std::strerror(rc)));
  }

  // Where the two threads and the waiting caller meet; mu guards the other members. It is held
  // through shared_ptr because the threads are detached and may still touch it after daemonize has
  // returned.
  struct Report {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    qv::Status err;
    std::string output;
  };
  auto report = std::make_shared<Report>();
  // The first outcome wins: a child that is seen listening and exits right afterwards is still
  // reported as started.
  auto give = [report](qv::Status err) {
    std::lock_guard<std::mutex> lk(report->mu);
    if (report->done) return;
    report->done = true;
    report->err = std::move(err);
    report->cv.notify_all();
  };
  // The child's end, with its output.
  std::thread([pid, fd = out[0], give, report] {
    std::string captured;
    char buf[4096];
    for (;;) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      captured.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    {
      // Stored before give wakes the caller, so that the caller finds the output together with the
      // error.
      std::lock_guard<std::mutex> lk(report->mu);
      report->output = captured;
    }
    // Exit status 0 falls through to the last branch and is a failure too: the child is meant to
    // keep running, so its end before the address answers means it did not start.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      give(qv::NewError("exit status " + std::to_string(WEXITSTATUS(status))));
    } else if (WIFSIGNALED(status)) {
      give(qv::NewError(std::string("signal: ") + strsignal(WTERMSIG(status))));
    } else {
      give(qv::NewError("error start daemon process, see log file for more details"));
    }
  }).detach();
  // The child's listening.
  std::thread([host, port, give, report] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(report->mu);
        if (report->done) return;
      }
      if (addressTaken(host, port)) {
        give(qv::Status::OK());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();

  std::unique_lock<std::mutex> lk(report->mu);
  if (!report->cv.wait_for(lk, std::chrono::seconds(10), [&] { return report->done; })) {
    // wait_for returns with the lock held, so no thread can slip an outcome in between. Setting
    // done turns later calls of give into no-ops and ends the polling thread; the child itself is
    // not killed.
    report->done = true;
    report->err = qv::NewError("timeout to wait daemon process started, see log file for more details");
  }
  if (report->err.ok()) {
    std::cout << qv::Sprintf("daemon process started, pid: %d\n", static_cast<int64_t>(pid)) << std::flush;
    return 0;
  }
  if (!report->output.empty()) std::cout << report->output;
  std::cout << qv::Sprintf("error start daemon process, err: %v\n", report->err) << std::flush;
  return 1;
}

void initQvssLogger(const std::string& backend, const std::string& frontend, const std::string& rotate) {
  auto& rf = getRootCmdFlags();
  services::LoggerOption o;
  o.ProgramName = "qvss";
  o.Dir = rf.logDir;
  o.BackendLevel = backend.empty() ? "debug" : backend;
  o.FrontendLevel = frontend.empty() ? "info" : frontend;
  o.EnableFrontendCSVLog = rf.csvLog;
  o.EnableFrontendLogColor = rf.color;
  o.RotatePolicy = rotate;
  o.IncludeFields = true;
  o.Header = services::LogHeaderWithJobId;
  auto l = services::NewLogger(o);
  // The dereference of l below relies on logAndExit not returning.
  if (!l.ok()) logAndExit("initQvssLogger failed, err: %v\n", l.status());
  qvss::InitGlobalLogger(*l);
}

void printConfigFile(const std::string& file) {
  if (file.empty()) {
    qvss::Glogger().Info("using qvss default config");
  } else {
    qvss::Glogger().Infof("using config file: %s", file);
  }
}

void printConfig(const common::Config& conf) {
  qvss::Glogger().Infof("config file content:\n%s", conf.ToJson());
  qvss::Glogger().Infof("qvss-listen-address-prefix: %v", conf.GrpcAddress());
}

namespace {

int runServer(const std::vector<std::string>& args, const std::vector<std::string>& positional) {
  auto& f = getQvssCmdFlags();
  auto& rf = getRootCmdFlags();
  std::string file = f.config;
  // The config flag wins over a positional file name. With neither, GetConfig gets an empty name
  // and works from the defaults.
  if (file.empty() && !positional.empty()) file = positional[0];
  auto got = common::GetConfig(file);
  if (!got.ok()) logAndExit("config file is invalid, err: %v\n", got.status());
  auto conf = std::make_shared<common::Config>(*got);
  if (!rf.logDir.empty()) conf->SetLoggingDir(rf.logDir);
  // Comes after the configuration is read and checked, so a bad file is reported without starting
  // a child, and before the logger, which the child sets up itself when it runs this function
  // without the flag.
  if (f.daemon) return daemonize(*conf, args);

  initQvssLogger(conf->GetBackendLogLevel(), rf.verbose ? "debug" : conf->GetFrontendLogLevel(),
                 conf->GetRotatePolicy());
  auto& log = qvss::Glogger();
  if (!positional.empty() && f.config.empty()) {
    log.Warn("this command line format would be deprecated soon. please use 'qvss -c qvss.json' instead");
  }
  printConfigFile(file);

  if (!f.debugPort.empty()) {
    controller::EnableBlockProfiling();
    controller::StartDebugServer("127.0.0.1:" + f.debugPort);
  } else if (conf->GetDebugPort() > 0) {
    controller::EnableBlockProfiling();
    controller::EnableMutexProfiling();
    const std::string host = conf->GetListenHost().empty() ? "127.0.0.1" : conf->GetListenHost();
    controller::StartDebugServer(qv::Sprintf("%s:%d", host, static_cast<int64_t>(conf->GetDebugPort())));
  }
  printConfig(*conf);

  bool clear = f.clearJobStore;
  std::shared_ptr<qvss::JobStoreService> store;
  std::shared_ptr<services::JobFileStore> fileStore;
  // Cluster mode overrides a configured store. The clear flag keeps its given value only with a
  // file store; both pseudo store branches reset it.
  if (conf->cluster) {
    if (conf->GetJobFileStoreConfig()) log.Warn("cluster mode is enabled, JobStore config will be ignored...");
    clear = false;
    store = std::make_shared<services::PseudoJobStore>();
  } else if (const auto* fs = conf->GetJobFileStoreConfig()) {
    auto s = services::NewJobFileStore(fs->Directory, qvss::GloggerShared());
    if (!s.ok()) logAndExit("fail to initialize job store, err: %v\n", s.status());
    fileStore = std::shared_ptr<services::JobFileStore>(std::move(*s));
    store = fileStore;
  } else {
    log.Info("Please set 'JobStore' in the config if you want to save job status.");
    clear = false;
    store = std::make_shared<services::PseudoJobStore>();
  }

  std::shared_ptr<qvss::JobCollectService> collector;
  const std::string prom = conf->GetPromAddress();
  if (!prom.empty()) {
    services::JobCollectorOptions co;
    co.Logger = qvss::GloggerShared();
    auto jc = services::NewJobCollector(co);
    if (!jc.ok()) logAndExit("fail to run prometheus controller, err: %v\n", jc.status());
    qv::Status st = controller::RunPrometheusServer({prom, *jc, false});
    if (!st.ok()) logAndExit("fail to run prometheus controller, err: %v\n", st);
    collector = *jc;
  } else {
    collector = std::make_shared<services::PseudoJobCollector>();
  }

  controller::Options o;
  o.Conf = conf;
  o.Intelligencer = std::make_shared<services::Intelligencer>();
  o.Collector = collector;
  o.JobStore = store;
  o.ClearJobStore = clear;
  auto c = controller::ServerController::New(std::move(o));
  if (!c.ok()) logAndExit("fail to new controller, err: %v\n", c.status());
  std::unique_ptr<controller::ServerController> ctrl = std::move(*c);
  ctrl->Prepare();
  // Serve gets its own thread so that this one can wait for the shutdown signal. The lambda
  // borrows ctrl, which must therefore stay alive until the join below.
  std::thread serving([&] { ctrl->Serve(); });

  qvss::Shutdown().Wait();
  // A signal that came before Serve added its hook left the server running;
  // after a graceful stop this does nothing.
  ctrl->Stop();
  serving.join();
  // Closed only after the join, when Serve has returned, and explicitly, because the _Exit below
  // runs no destructor that could do it.
  if (fileStore) {
    qv::Status st = fileStore->Close();
    if (!st.ok()) log.Errorf("failed to close JobStore. %v", st);
  }
  // Jobs keep their stored status; the process ends without stopping them.
  std::fflush(nullptr);
  // Skipping destructors and exit handlers means that threads still running do not meet statics
  // being destroyed. Stdio buffers are skipped too, hence the flush just before.
  std::_Exit(0);
}

}  // namespace

int ExecuteQvssCmd(int argc, char** argv) {
  CLI::App app("qvss command starts a qorvane stream server that \ninclude a qvfdist sever and a rpc server", "qvss");
  app.footer("");
  auto& f = getQvssCmdFlags();
  app.add_option(Long(FlagName::DebugPort), f.debugPort, "enable pprof debug server at specified port");
  app.add_flag(Long(FlagName::ClearJobStore), f.clearJobStore, "clear JobStore before qvss starts");
  app.add_option("-c," + Long(FlagName::Config), f.config, "qvss json configuration file. it's preferred to be set.");
  app.add_flag("-d," + Long(FlagName::Daemon), f.daemon, "run qvss as a daemon");
  AddRootFlags(app, getRootCmdFlags());
  app.set_version_flag("-v," + Long(FlagName::Version), std::string("qvss version ") + version::Version,
                       "version for qvss");
  std::vector<std::string> positional;
  app.add_option("args", positional)->group("");
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one, or asking for help would print an error and return
  // 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help();
    std::cout << e.what() << std::endl;
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return runServer(args, positional);
}

}  // namespace cmd
