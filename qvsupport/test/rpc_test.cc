// Coordinator services, worker launch, tasklets, host utilities, the
// distributed shell and the collectors, in one process with real gRPC calls
// and real child programs.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qvsupport/distshell/distshell.h"
#include "qvsupport/framework/coordinator/coordinator.h"
#include "qvsupport/framework/rpc/log_message.h"
#include "qvsupport/framework/rpc/rpc.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/oscollector/oscollector.h"
#include "qvsupport/pidcollector/pidcollector.h"
#include "qvsupport/test/capture_logger.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/remote.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<qvtest::CaptureLogger> capture;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    capture = std::make_shared<qvtest::CaptureLogger>();
    mlogger::SetMlog(std::make_shared<mlogger::Mlogger>(std::vector<std::shared_ptr<mlogger::Logger>>{capture}, true));
    context::Context c;
    c.ToolVersion = "1.1.0";
    c.Logger = mlogger::Mlog();
    context::SetGlobalContext(c);
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qvsupport_rpc_XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PATH with `dir` first, restored on destruction.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : old_(std::getenv("PATH")) {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string Target(const std::string& key) {
  return "127.0.0.1:" + coordinator::GetRPCCoordinator().PortOf(key);
}

// ------------------------------------------------------------ coordinator

TEST(Coordinator, DuplicateKeyIsRefusedAndTheFirstServiceKeepsServing) {
  auto& c = coordinator::GetRPCCoordinator();
  std::string port = c.PortOf(rpc::kLoggerService);
  qv::Status s = coordinator::StartService(std::make_shared<coordinator::RPCLoggerService>(), rpc::kLoggerService);
  EXPECT_EQ(s.message(), "Service with name '__loger_service' already exists");
  EXPECT_EQ(c.PortOf(rpc::kLoggerService), port);
  auto stub = rpc::RPCLoggerService::NewStub(rpc::Dial(Target(rpc::kLoggerService)));
  rpc::LogLine l;
  l.set_worker_id("d:1");
  l.set_msg("still here\n");
  l.set_severity(mlogger::INFO);
  rpc::BoolReply r;
  auto ctx = rpc::NewCallContext();
  ASSERT_TRUE(stub->LogMessage(ctx.get(), l, &r).ok());
  EXPECT_TRUE(r.value());
}

TEST(Coordinator, EveryServiceRefusesCallsWithoutTheRunSecret) {
  auto hb = rpc::HeartbeatServer::NewStub(rpc::Dial(Target(rpc::kHeartbeatService)));
  auto broker = rpc::BrokerService::NewStub(rpc::Dial(Target(rpc::kBrokerService)));
  auto logger = rpc::RPCLoggerService::NewStub(rpc::Dial(Target(rpc::kLoggerService)));
  coordinator::GetRPCCoordinator().Heartbeat()->AllowWorkers({"sec:1"});
  for (std::string secret : {std::string(), std::string("wrong"), rpc::RunSecret() + "x"}) {
    SCOPED_TRACE(secret);
    auto mk = [&] {
      auto c = std::make_unique<grpc::ClientContext>();
      if (!secret.empty()) c->AddMetadata("qv-run-secret", secret);
      c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      return c;
    };
    rpc::WorkerID id;
    id.set_id("sec:1");
    rpc::Interval iv;
    rpc::ServiceMap sm;
    rpc::BoolReply br;
    rpc::LogLine line;
    line.set_msg("must not be logged\n");
    auto c1 = mk(), c2 = mk(), c3 = mk();
    EXPECT_EQ(hb->RegisterWorker(c1.get(), id, &iv).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(broker->RegisterWorker(c2.get(), id, &sm).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(logger->LogMessage(c3.get(), line, &br).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  EXPECT_EQ(capture->Count("must not be logged"), 0);
}

TEST(Coordinator, BrokerTakesOnlyFixedIDsAndWatchesAWorkerOnce) {
  auto& c = coordinator::GetRPCCoordinator();
  auto broker = rpc::BrokerService::NewStub(rpc::Dial(Target(rpc::kBrokerService)));
  auto hb = rpc::HeartbeatServer::NewStub(rpc::Dial(Target(rpc::kHeartbeatService)));
  rpc::WorkerID id;
  id.set_id("reg:1");
  rpc::ServiceMap sm;
  {
    auto ctx = rpc::NewCallContext();
    grpc::Status s = broker->RegisterWorker(ctx.get(), id, &sm);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error_message(), "Worker reg:1 is not one of this run's workers");
  }
  c.Heartbeat()->AllowWorkers({"reg:1"});
  ASSERT_TRUE(c.Heartbeat()->addWorker("reg:1", "reg").ok());  // as the launch does
  {
    auto ctx = rpc::NewCallContext();
    ASSERT_TRUE(broker->RegisterWorker(ctx.get(), id, &sm).ok());
  }
  EXPECT_EQ(sm.ports().count(rpc::kBrokerService), 0u);
  EXPECT_EQ(sm.ports().at(rpc::kHeartbeatService), c.PortOf(rpc::kHeartbeatService));
  EXPECT_EQ(sm.ports().at(rpc::kLoggerService), c.PortOf(rpc::kLoggerService));
  rpc::Interval iv;
  {
    auto ctx = rpc::NewCallContext();
    ASSERT_TRUE(hb->RegisterWorker(ctx.get(), id, &iv).ok());
  }
  EXPECT_EQ(iv.seconds(), 2u);
  EXPECT_EQ(c.Heartbeat()->addWorker("reg:1", "other").message(), "Worker(ID: reg:1) already exists for host reg, not other");
  rpc::BoolReply br;
  {
    auto ctx = rpc::NewCallContext();
    ASSERT_TRUE(hb->WorkerDone(ctx.get(), id, &br).ok());
    EXPECT_TRUE(br.value());
  }
  EXPECT_EQ(c.Heartbeat()->WaitDoneOrLost(), std::make_pair(std::string("reg:1"), false));
  {
    auto ctx = rpc::NewCallContext();
    grpc::Status s = hb->WorkerDone(ctx.get(), id, &br);  // watched once: gone now
    EXPECT_EQ(s.error_message(), "Unable to deregister worker: reg:1, worker does not exist");
  }
}

TEST(Coordinator, SilentWorkerIsLostAtTheFifthSweepABeatingOneNever) {
  auto srv = std::make_shared<coordinator::HeartbeatServer>(1, 5);
  ASSERT_TRUE(coordinator::StartService(srv, "hb-sweep-test").ok());
  auto hb = rpc::HeartbeatServer::NewStub(rpc::Dial(Target("hb-sweep-test")));
  srv->AllowWorkers({"silent:1", "beating:1"});
  auto t0 = std::chrono::steady_clock::now();
  for (const char* w : {"silent:1", "beating:1"}) {
    rpc::WorkerID id;
    id.set_id(w);
    rpc::Interval iv;
    auto ctx = rpc::NewCallContext();
    ASSERT_TRUE(hb->RegisterWorker(ctx.get(), id, &iv).ok());
    EXPECT_EQ(iv.seconds(), 1u);
  }
  std::atomic<bool> stop{false};
  std::thread beater([&] {
    rpc::WorkerID id;
    id.set_id("beating:1");
    while (!stop) {
      rpc::BoolReply r;
      auto ctx = rpc::NewCallContext();
      EXPECT_TRUE(hb->Heartbeat(ctx.get(), id, &r).ok());
      EXPECT_FALSE(r.value());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  auto [lost, was_lost] = srv->WaitDoneOrLost();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(lost, "silent:1");
  EXPECT_TRUE(was_lost);
  EXPECT_GE(waited, std::chrono::seconds(4));  // five sweeps of one second, the first after at most one
  // Three more sweeps: the beating worker stays watched.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  beater.join();
  auto f = coordinator::FailedWorkers();
  EXPECT_EQ(std::count(f["heartbeat"].begin(), f["heartbeat"].end(), "silent:1"), 1);
  EXPECT_EQ(std::count(f["heartbeat"].begin(), f["heartbeat"].end(), "beating:1"), 0);
  rpc::WorkerID id;
  id.set_id("silent:1");
  rpc::BoolReply r;
  auto ctx = rpc::NewCallContext();
  EXPECT_EQ(hb->Heartbeat(ctx.get(), id, &r).error_message(), "Unable to locate worker with ID: silent:1");
  EXPECT_TRUE(srv->Done("beating:1").ok());
  EXPECT_EQ(srv->Done("silent:1").message(), "Unable to deregister worker: silent:1, worker does not exist");
}

TEST(Coordinator, ForwardedLinesKeepPercentAndFatalOrPanicNeverEndTheCoordinator) {
  auto stub = rpc::RPCLoggerService::NewStub(rpc::Dial(Target(rpc::kLoggerService)));
  struct Case {
    unsigned severity;
    std::string text;
    std::string want;
  } cases[] = {
      {mlogger::INFO, "done: 100%\n", "[WORKER: fw:1 (fw)] done: 100%\n\n"},
      {mlogger::WARN, "50% %d left", "[WORKER: fw:1 (fw)] 50% %d left\n"},
      {mlogger::FATAL, "fatal on worker\n", "[WORKER: fw:1 (fw)] fatal on worker\n"},
      {mlogger::PANIC, "panic on worker", "[WORKER: fw:1 (fw)] panic on worker\n"},
      {mlogger::INFO, "after the panic", "[WORKER: fw:1 (fw)] after the panic\n"},
  };
  for (const auto& c : cases) {
    rpc::LogLine l;
    l.set_worker_id("fw:1");
    l.set_msg(rpc::RPCLogMessage::EscapePercent(c.text));
    l.set_severity(c.severity);
    rpc::BoolReply r;
    auto ctx = rpc::NewCallContext();
    ASSERT_TRUE(stub->LogMessage(ctx.get(), l, &r).ok()) << c.text;
    EXPECT_TRUE(capture->Has(c.severity, c.want)) << c.want;
  }
}

// ----------------------------------------------------------------- launch

TEST(Launch, WorkerIDsHostListsAndHostNames) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> ids;
    std::string err;
  } cases[] = {
      {{"b", "a", "a"}, {"a:1", "a:2", "b:1"}, ""},
      {{"a", "a", "a", "b:7"}, {"a:1", "a:2", "a:3", "b:7"}, ""},
      {{"a:1", "a:1"}, {}, "Duplicate worker specified"},
      {{"a", "a:1"}, {}, "Duplicate worker specified"},
  };
  for (auto& c : cases) {
    auto in = c.in;
    auto r = coordinator::assignWorkerIDs(in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.ids);
    } else {
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
  EXPECT_EQ(coordinator::uniqueHostList({"a", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(coordinator::uniqueHostList({"a:1", "a:2", "b:1"}), (std::vector<std::string>{"a", "b"}));
  for (std::string bad : std::vector<std::string>{"", "-oProxyCommand=x", "a b", "a\tb", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(utils::CheckHostName(bad).ok()) << bad;
  }
  for (std::string good : {"h1", "127.0.0.1", "db-1.example", "::1"}) EXPECT_TRUE(utils::CheckHostName(good).ok());
  EXPECT_EQ(utils::ShellQuote("it's"), "'it'\\''s'");
}

TEST(Launch, StartCommandQuotesItsValuesAndTakesTheSecretOnStandardInput) {
  auto& c = coordinator::GetRPCCoordinator();
  context::Context g = context::GlobalContext();
  g.ExecRemotePath = "/tmp/q v'support";
  g.VerboseEnabled = true;
  context::SetGlobalContext(g);
  auto argv = c.launchArgv("127.0.0.1:1");
  g.VerboseEnabled = false;
  context::SetGlobalContext(g);
  // The tools' ssh options: quiet but for ssh's own errors, which a failed
  // launch reports, and the connect and keep-alive time-outs.
  std::vector<std::string> want = {"ssh"};
  for (const auto& o : utils::SshOptions()) want.push_back(o);
  want.insert(want.end(), {"--", "127.0.0.1"});
  ASSERT_EQ(argv.size(), want.size() + 1);
  EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.end() - 1)), want);
  const std::string& cmd = argv.back();
  EXPECT_NE(cmd.find("p='/tmp/q v'\\''support'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-worker_id '127.0.0.1:1' -coordinator_broker '127.0.0.1:" + c.PortOf(rpc::kBrokerService) +
                     "' -secret_file \"$d/secret\" -verbose"),
            std::string::npos)
      << cmd;
  // The command refuses a program that is not a private regular file: run
  // it through a local shell with the standard input it gets from ssh.
  TempDir d;
  std::string prog = d.Write("prog", "#!/bin/sh\necho started \"$@\" > " + d.path() + "/ran\n", 0775);
  g.ExecRemotePath = prog;
  context::SetGlobalContext(g);
  std::string local = c.commandForWorker("127.0.0.1:1");
  utils::CommandOptions o;
  o.stdin_text = "secret\n";
  o.merge_output = true;
  auto r = utils::RunCommand({"sh", "-c", local}, o);
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.result.out.find("refusing to start"), std::string::npos);
  ::chmod(prog.c_str(), 0755);
  r = utils::RunCommand({"sh", "-c", local}, o);
  EXPECT_TRUE(r.status.ok()) << r.result.out;
  for (int i = 0; i < 500 && !fs::exists(d.path() + "/ran"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string ran = ReadFile(d.path() + "/ran");
  EXPECT_NE(ran.find("started isworker -worker_id 127.0.0.1:1"), std::string::npos) << ran;
  auto sf = ran.find("-secret_file ");
  ASSERT_NE(sf, std::string::npos);
  std::string secret_file = utils::StripString(ran.substr(sf + 13, ran.find(' ', sf + 13) - sf - 13));
  struct stat st {};
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(secret_file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto got = rpc::ReadSecretFile(secret_file);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "secret");
  EXPECT_FALSE(fs::exists(secret_file));
  EXPECT_FALSE(fs::exists(fs::path(secret_file).parent_path()));
}

TEST(Launch, TwentyHostsStartAsSixteenAndOneRefillPerEndedWorker) {
  TempDir d;
  std::string log = d.path() + "/launches";
  d.Write("ssh",
          "#!/bin/sh\n"
          "secret=$(cat)\n"
          "[ -n \"$secret\" ] || exit 9\n"
          "while [ \"$1\" != -- ]; do shift; done\n"  // ssh OPTIONS -- HOST COMMAND
          "echo \"$2\" >> " + log + "\n",
          0755);
  PathFirst pf(d.path());
  auto& c = coordinator::GetRPCCoordinator();
  c.replicate = [](const std::vector<std::string>&) { return qv::Status::OK(); };
  std::vector<std::string> hosts;
  for (int i = 1; i <= 20; ++i) hosts.push_back("127.0.1." + std::to_string(i));
  auto lines = [&] {
    std::vector<std::string> v;
    std::istringstream in(ReadFile(log));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  auto waitLines = [&](size_t n) {
    for (int i = 0; i < 3000 && lines().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lines().size();
  };
  qv::Status result;
  std::thread run([&] { result = c.StartWorkers(hosts); });
  EXPECT_EQ(waitLines(16), 16u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lines().size(), 16u);  // no refill before a worker ends
  std::set<std::string> ended;
  for (int k = 0; k < 4; ++k) {
    std::string id = lines()[static_cast<size_t>(k)] + ":1";
    (void)c.Heartbeat()->Done(id);
    ended.insert(id);
    EXPECT_EQ(waitLines(17 + static_cast<size_t>(k)), 17u + static_cast<size_t>(k));
  }
  for (auto& h : lines()) {
    if (!ended.count(h + ":1")) (void)c.Heartbeat()->Done(h + ":1");  // may be lost already
  }
  run.join();
  EXPECT_TRUE(result.ok());
  auto all = lines();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 20u);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(all, std::vector<std::string>(hosts.begin(), hosts.end()));  // launched in sorted order
}

TEST(Launch, RouteOutputGivesTheSourceAddressOfAGatewayRoute) {
  auto r = coordinator::parseRouteOutput("10.1.2.3 via 192.168.0.1 dev eth0 src 192.168.0.7 uid 0 \n    cache \n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "192.168.0.7");
  EXPECT_FALSE(coordinator::parseRouteOutput("local 127.0.0.1 dev lo").ok());
  auto lo = coordinator::getInterfaceForAddr("127.0.0.12");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(*lo, "127.0.0.1");  // on loopback's own network
}

// ---------------------------------------------------------------- tasklets

TEST(Tasklet, SequenceNumbersArgumentChecksAndReaders) {
  auto svc = tasklet::StartTaskletServer();
  svc->Hostlist = {"a", "b"};  // as StartWorkers sets it
  auto m1 = tasklet::MsgPack(tasklet::GetTime, std::monostate{}, "a");
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->Sequence, 1u);
  auto all = tasklet::MsgPackAll(tasklet::Sleep, tasklet::Call1{int64_t{5}});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Sequence, 2u);
  EXPECT_EQ((*all)[1].Sequence, 3u);
  EXPECT_EQ((*all)[1].Host, "b");

  EXPECT_EQ(tasklet::MsgPack(tasklet::Halt, tasklet::Call1{int64_t{1}}, "a").status().message(),
            "Checkargs(): Arguments supplied to msg.Args with a task that does not support arguments");
  EXPECT_EQ(tasklet::MsgPack(tasklet::Sleep, tasklet::Call2{int64_t{1}, int64_t{2}}, "a").status().message(),
            "Checkargs(): msg.Args not of t.Argtype type");
  EXPECT_EQ(tasklet::MsgPack(tasklet::Sleep, std::monostate{}, "a").status().message(),
            "Checkargs(): msg.Args not of t.Argtype type");

  tasklet::Message m{tasklet::Sleep, 9, "a", tasklet::Call1{uint64_t{5}}, 0, std::nullopt};
  EXPECT_EQ(m.UnpackIntArg(1).status().message(), "UnpackIntArg(): Expected int type");
  EXPECT_EQ(m.UnpackIntArg(2).status().message(), "UnpackIntArg(): Expected int type");
  EXPECT_EQ(*m.UnpackUIntArg(1), 5u);
  EXPECT_EQ(m.UnpackArg(0).status().message(), "Invalid argument position");
  EXPECT_EQ(m.UnpackArg(2).status().message(), "UnpackArg(): Cannot access out of range argument");
  m.Args = tasklet::Call2{int64_t{1}, int64_t{2}};
  EXPECT_EQ(m.UnpackArg(1).status().message(), "UnpackArg: Message args for message does not match task");
  EXPECT_EQ(m.Taskname(), "Sleep");
  m.Task = 99;
  m.Response = 42;
  EXPECT_EQ(m.Taskname(), "");
  EXPECT_EQ(m.ResponseName(), "");
}

TEST(Tasklet, WireFormKeepsSignedApartFromUnsigned) {
  tasklet::Message m{tasklet::GetGucInfo, 7, "h", tasklet::Call2{tasklet::StringMap{{"port", "5432"}}, uint64_t{3}},
                     1, tasklet::Value(std::in_place_index<2>, std::string("x"))};
  tasklet::Message back = tasklet::FromProto(tasklet::ToProto(m));
  auto& c = std::get<tasklet::Call2>(back.Args);
  EXPECT_EQ(std::get<tasklet::StringMap>(c.A).at("port"), "5432");
  EXPECT_EQ(c.B.index(), 1u);
  EXPECT_EQ(std::get<uint64_t>(c.B), 3u);
  EXPECT_EQ(std::get<std::string>(*back.Data), "x");
  EXPECT_EQ(back.Sequence, 7u);
  tasklet::Message n{tasklet::Sleep, 1, "h", tasklet::Call1{int64_t{-4}}, 0, std::nullopt};
  auto nb = tasklet::FromProto(tasklet::ToProto(n));
  EXPECT_EQ(std::get<int64_t>(std::get<tasklet::Call1>(nb.Args).A), -4);
  EXPECT_FALSE(nb.Data.has_value());
}

TEST(Tasklet, OperationsAnswerWithTheirResponseCodes) {
  TempDir d;
  d.Write("present", "12345");
  auto run = [](tasklet::Message m) { return tasklet::TaskByNumber(m.Task)->RunTasklet(std::move(m)); };
  using tasklet::Call1;
  struct Case {
    tasklet::Message in;
    int want;
  } cases[] = {
      {{tasklet::ReturnError, 1, "h", Call1{int64_t{4}}, 0, {}}, tasklet::MSG_ERR_FAILED},
      {{tasklet::ReturnError, 1, "h", Call1{uint64_t{4}}, 0, {}}, tasklet::MSG_ERR_ARGS},
      {{tasklet::Sleep, 1, "h", Call1{std::string("x")}, 0, {}}, tasklet::MSG_ERR_ARGS},
      {{tasklet::FilepathGlob, 1, "h", Call1{std::string("[")}, 0, {}}, tasklet::MSG_ERR_ARGS},
      {{tasklet::FilepathGlob, 1, "h", Call1{d.path() + "/nothing*"}, 0, {}}, tasklet::MSG_ERR_NONE},
      {{tasklet::StatFiles, 1, "h", Call1{tasklet::StatList{{"present", "absent"}, d.path()}}, 0, {}},
       tasklet::MSG_ERR_IO_ERROR},
      {{tasklet::StatFiles, 1, "h", Call1{tasklet::StatList{{"x"}, "/does/not/exist"}}, 0, {}},
       tasklet::MSG_ERR_IO_ERROR},
      {{tasklet::CollectFiles, 1, "h", Call1{std::string("not a list")}, 0, {}}, tasklet::MSG_ERR_ARGS},
      {{tasklet::Halt, 1, "h", Call1{int64_t{1}}, 0, {}}, tasklet::MSG_ERR_ARGS},
  };
  std::string cwd = fs::current_path();
  for (auto& c : cases) {
    auto [reply, err] = run(c.in);
    EXPECT_EQ(reply.Response, c.want) << c.in.Taskname();
    EXPECT_EQ(fs::current_path(), cwd);
  }
  auto [g, ge] = run({tasklet::FilepathGlob, 1, "h", Call1{d.path() + "/nothing*"}, 0, {}});
  EXPECT_TRUE(std::get<tasklet::StringList>(*g.Data).empty());
  auto [e, ee] = run({tasklet::ReturnError, 1, "h", Call1{int64_t{6}}, 0, {}});
  EXPECT_EQ(ee.message(), "Created fake error");
  // A relative directory is taken from where the worker runs.
  fs::current_path(d.path());
  fs::create_directory("sub");
  std::ofstream("sub/f") << "abc";
  auto [s, se] = run({tasklet::StatFiles, 1, "h", Call1{tasklet::StatList{{"f"}, "sub"}}, 0, {}});
  fs::current_path(cwd);
  ASSERT_EQ(s.Response, tasklet::MSG_ERR_NONE) << se.message();
  auto& info = std::get<tasklet::FileInfoList>(*s.Data);
  ASSERT_EQ(info.List.size(), 1u);
  EXPECT_EQ(info.List[0].Size, 3);
  EXPECT_EQ(tasklet::ModeString(0100755), "-rwxr-xr-x");
  EXPECT_EQ(tasklet::ModeString(040700), "drwx------");
  auto t0 = std::chrono::steady_clock::now();
  auto [sl, sle] = run({tasklet::Sleep, 1, "h", Call1{int64_t{250}}, 0, {}});
  EXPECT_EQ(sl.Response, tasklet::MSG_ERR_NONE);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

TEST(Tasklet, IdleSleepsGrowAndQueuedMessagesAreHandedOutOnceToTheirHost) {
  auto svc = tasklet::StartTaskletServer();
  std::vector<int64_t> sleeps;
  for (int i = 0; i < 3; ++i) {
    auto m = svc->NextFor("idle");
    EXPECT_EQ(m.Sequence, 0u);
    sleeps.push_back(std::get<int64_t>(std::get<tasklet::Call1>(m.Args).A));
  }
  EXPECT_EQ(sleeps, (std::vector<int64_t>{5, 10, 15}));  // the host starts unknown here, counting from 0
  for (int i = 0; i < 1200; ++i) (void)svc->NextFor("idle");
  EXPECT_EQ(std::get<int64_t>(std::get<tasklet::Call1>(svc->NextFor("idle").Args).A), 5000);

  auto m = tasklet::MsgPack(tasklet::GetTime, std::monostate{}, "idle");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->Queue().ok());
  EXPECT_EQ(svc->NextFor("other").Sequence, 0u);
  auto handed = svc->NextFor("idle");
  EXPECT_EQ(handed.Sequence, m->Sequence);
  EXPECT_EQ(std::get<int64_t>(std::get<tasklet::Call1>(svc->NextFor("idle").Args).A), 10);
  // A reply from another host is not taken for it.
  auto wrong = handed;
  wrong.Host = "other";
  wrong.Response = tasklet::MSG_ERR_NONE;
  svc->Returned(wrong);
  EXPECT_EQ(m->Response, 0);
  handed.Response = tasklet::MSG_ERR_NONE;
  std::thread replier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    svc->Returned(handed);
  });
  (void)m->Wait();
  replier.join();
  EXPECT_EQ(m->Response, tasklet::MSG_ERR_NONE);
  (void)m->Wait();  // already answered: returns at once
}

// The halt of a run whose first host (in the service's order) lost its
// worker: the hosts after it are halted all the same, and the wait ends once
// they have finished, well within its bound.
TEST(Tasklet, HaltPassesOverALostHostAndEndsWhenTheOthersFinished) {
  auto& c = coordinator::GetRPCCoordinator();
  c.replicate = [](const std::vector<std::string>&) { return qv::Status::OK(); };
  c.launch = [](const std::vector<std::string>&, const std::string&, std::string*) { return qv::Status::OK(); };
  auto svc = tasklet::StartTaskletServer();
  std::thread([] { (void)tasklet::StartWorkers({"127.0.2.1", "127.0.2.2"}); }).detach();
  for (int i = 0; i < 500 && svc->Hosts().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(svc->Hosts().size(), 2u);
  svc->WorkerLost("127.0.2.1");
  svc->Started("127.0.2.2");
  ASSERT_TRUE(svc->startwg.WaitFor(std::chrono::seconds(5)));
  // The second host's worker: answers its messages until it is told to halt.
  bool told_to_halt = false;
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      tasklet::Message m = svc->NextFor("127.0.2.2");
      if (m.Sequence == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      m.Response = tasklet::MSG_ERR_NONE;
      svc->Returned(m);
      if (m.Task == tasklet::Halt) {
        told_to_halt = true;
        svc->Finished("127.0.2.2");
        return;
      }
    }
  });
  qv::Status halted = tasklet::HaltWorkers(std::chrono::seconds(30));
  worker.join();
  EXPECT_TRUE(told_to_halt) << "the host after the lost one was never halted";
  // Not a time-out: the run fails for its lost worker only.
  EXPECT_EQ(halted.message(), "the worker on host 127.0.2.1 was lost");
}

// Workers that cannot be launched at all (the copy of the program fails):
// the launch returns the cause instead of ending the process, no wait on the
// service hangs, and there is nothing left to halt.
TEST(Tasklet, LaunchThatCannotCopyTheProgramReturnsItsCause) {
  auto& c = coordinator::GetRPCCoordinator();
  c.replicate = [](const std::vector<std::string>&) { return qv::NewError("h9: Connection timed out"); };
  auto svc = tasklet::StartTaskletServer();
  qv::Status launched = tasklet::LaunchWorkers({"127.0.2.1", "127.0.2.2"});
  EXPECT_EQ(launched.message(), "error starting workers: h9: Connection timed out");
  EXPECT_TRUE(svc->finishwg.WaitFor(std::chrono::seconds(5)));
  auto m = tasklet::MsgPack(tasklet::GetTime, std::monostate{}, "127.0.2.1");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->Queue().ok()) << "a message for a host without a worker fails at once";
}

// ------------------------------------------------------------------ utils

TEST(Utils, ParseHostListKeepsOrderAndReadsALastLineWithoutLineEnd) {
  TempDir d;
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"h1\n  h2  \n\nh1\n", {"h1", "h2", "h1"}, ""},
      {"h1", {"h1"}, ""},
      {"h1\nh2", {"h1", "h2"}, ""},
      {"\n \n", {}, ""},
      {"", {}, "Unable to parse hostfile because file contains no lines or is empty: EOF"},
  };
  for (auto& c : cases) {
    auto r = utils::ParseHostList(d.Write("hf", c.text));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
  EXPECT_EQ(utils::ParseHostList("").status().message(), "host list or file name is empty");
  EXPECT_EQ(utils::StripString("  a b \r\n\n"), "a b");
}

TEST(Utils, OnlyNewerRemoteVersionsAskBeforeOverwrite) {
  struct Case {
    std::string remote;
    std::string answer;
    bool want;
    bool asked;
  } cases[] = {
      {"1.10.0", "n", false, true},  // newer by number, older as text
      {"1.10.0", "y", true, true},
      {"1.0.9", "n", true, false},
      {"1.1.0", "n", true, false},
      {"", "n", true, false},
  };
  for (auto& c : cases) {
    int before = capture->Count("Your are attempting to overwrite");
    std::istringstream in(c.answer);
    EXPECT_EQ(utils::CheckOverwriteRemoteHostVersions({{"h1", c.remote}}, in), c.want) << c.remote;
    EXPECT_EQ(capture->Count("Your are attempting to overwrite") > before, c.asked) << c.remote;
  }
}

TEST(Worker, WithoutIDBrokerOrSecretItEndsAtOnceWithStatusZero) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"isworker"},
           {"isworker", "-worker_id", "a:1"},
           {"isworker", "-worker_id", "a:1", "-coordinator_broker", "127.0.0.1:1"},
           {"isworker", "-worker_id", "a:1", "-coordinator_broker", "127.0.0.1:1", "-secret_file", "/does/not/exist"}}) {
    args.insert(args.begin(), QVSUPPORT_BIN);
    auto r = utils::RunCommand(args, utils::CommandOptions{std::nullopt, true, false});
    EXPECT_TRUE(r.status.ok()) << args.size() << ": " << r.result.out;
  }
}

// Every ssh and scp waits for a host as long as QVSUPPORT_CONNECT_TIMEOUT
// says (a whole number of seconds from 1 to 3600, else 15), and gives up a
// silent connection after about as long.
TEST(Utils, SshOptionsTakeTheConnectTimeOutSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string connect, probe;
  } cases[] = {
      {nullptr, "ConnectTimeout=15", "ServerAliveInterval=5"}, {"2", "ConnectTimeout=2", "ServerAliveInterval=1"},
      {"30", "ConnectTimeout=30", "ServerAliveInterval=10"},   {"0", "ConnectTimeout=15", "ServerAliveInterval=5"},
      {"3601", "ConnectTimeout=15", "ServerAliveInterval=5"},  {"5s", "ConnectTimeout=15", "ServerAliveInterval=5"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QVSUPPORT_CONNECT_TIMEOUT", c.value, 1);
    } else {
      ::unsetenv("QVSUPPORT_CONNECT_TIMEOUT");
    }
    std::vector<std::string> o = utils::SshOptions();
    EXPECT_EQ(o, (std::vector<std::string>{"-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o", c.connect, "-o",
                                           c.probe, "-o", "ServerAliveCountMax=3"}))
        << (c.value ? c.value : "unset");
    auto scp = utils::ScpArgv("scp", "h1:/a", "/b");
    EXPECT_EQ((std::vector<std::string>(scp.begin() + 1, scp.end() - 3)), o);
    EXPECT_EQ((std::vector<std::string>(scp.end() - 3, scp.end())), (std::vector<std::string>{"--", "h1:/a", "/b"}));
  }
  ::unsetenv("QVSUPPORT_CONNECT_TIMEOUT");
  EXPECT_EQ(utils::PlainLineEnds("ssh: connect to host h2 port 22: Connection timed out\r\nx\ry\r"),
            "ssh: connect to host h2 port 22: Connection timed out\nx\ry");
}

TEST(Utils, SafeGetViaSCPNeedsAnExistingDestination) {
  EXPECT_EQ(utils::SafeGetViaSCP("h1", "/x", "/does/not/exist", 0.1).message(),
            "stat /does/not/exist: No such file or directory");
}

// ------------------------------------------------------------- distshell

TEST(DistShell, RunsInStrictBatchesAndListsFailedHosts) {
  TempDir d;
  std::string log = d.path() + "/calls";
  d.Write("ssh",
          "#!/bin/sh\n"
          "while [ \"$1\" != -- ]; do shift; done\n"  // ssh OPTIONS -- HOST COMMAND...
          "shift; h=$1; shift\n"
          "echo \"start $h\" >> " + log + "\n"
          "sleep 0.2\n"
          "echo \"end $h\" >> " + log + "\n"
          "[ \"$h\" != f7 ] || { echo broken; exit 3; }\n"
          "exec \"$@\"\n",
          0755);
  PathFirst pf(d.path());
  std::vector<std::string> names;
  for (int i = 0; i < 119; ++i) names.push_back("f" + std::to_string(i));
  names.push_back("f7");  // a second host of that name
  auto sh = distshell::New(names, 50, true);
  for (auto& h : sh.HOSTS) {
    h.cmd = "echo";
    h.args = {"from", h.Name};
  }
  sh.HOSTS[3].cmd.clear();
  int before = capture->Count("completed running command on host");
  qv::Status s = sh.Execute();
  EXPECT_EQ(s.message(), "f3,f7,f7");
  EXPECT_EQ(sh.HOSTS[5].Stdout, "from f5\n");
  EXPECT_EQ(sh.HOSTS[7].Stdout, "broken\n");
  EXPECT_EQ(capture->Count("completed running command on host") - before, 117);
  EXPECT_EQ(capture->Count("ERROR: host f3 has no available command to execute"), 1);
  // Batches: hosts 0-49, 50-99, 100-119; each starts after the last one ended.
  std::map<std::string, int> batch;
  for (size_t i = 0; i < names.size(); ++i) batch[names[i]] = static_cast<int>(i / 50);
  std::istringstream in(ReadFile(log));
  std::map<int, int> running_ended;
  int current = 0, starts = 0, f7_starts = 0, f7_ends = 0;
  std::map<int, int> started;
  for (std::string l; std::getline(in, l);) {
    std::string what = l.substr(0, l.find(' ')), host = l.substr(l.find(' ') + 1);
    int b = batch[host];
    if (host == "f7") b = (what == "start" ? f7_starts++ : f7_ends++) == 0 ? 0 : 2;
    if (what == "start") {
      ++starts;
      ++started[b];
      EXPECT_GE(b, current) << l;
      if (b > current) {
        EXPECT_EQ(running_ended[current], started[current]) << "batch " << b << " began before " << current << " ended";
        current = b;
      }
    } else {
      ++running_ended[b];
    }
  }
  EXPECT_EQ(starts, 119);  // f3 got no ssh
  EXPECT_EQ(started[0], 49);
  EXPECT_EQ(started[1], 50);
  EXPECT_EQ(started[2], 20);
  before = capture->Count("Dumping output for cmd 'echo' from host f7");
  sh.DumpHostStdout("f7");
  EXPECT_EQ(capture->Count("Dumping output for cmd 'echo' from host f7") - before, 2);
}

// ------------------------------------------------------------- collectors

std::map<std::string, std::pair<mode_t, std::string>> ReadArchive(const std::string& path) {
  std::map<std::string, std::pair<mode_t, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    out[archive_entry_pathname(e)] = {archive_entry_perm(e), data};
  }
  archive_read_free(a);
  return out;
}

// The shared disk of a test machine may well be 90 % full: the threshold is
// lowered except where free space is the point.
constexpr double kLowThreshold = 0.001;

TEST(OsCollector, CommandEntriesFilesAndMissingFiles) {
  oscollector::FreeSpaceThreshold = kLowThreshold;
  TempDir d;
  std::string f = d.Write("notes.txt", "hello notes", 0640);
  std::string wd = d.path() + "/out";
  fs::create_directory(wd);
  int warn_before = capture->Count("Unable to collect file");
  auto r = oscollector::CollectFiles({f, d.path() + "/missing"}, {{"df", "-h", "-P"}, {"uptime"}, {"no-such-cmd"}}, wd,
                                     true, "N", mlogger::Mlog());
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.path, wd + "/N.tgz");
  struct stat st {};
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = ReadArchive(r.path);
  ASSERT_TRUE(entries.count("N/commands/df/-h_-P"));
  EXPECT_NE(entries["N/commands/df/-h_-P"].second.find("Filesystem"), std::string::npos);
  EXPECT_EQ(entries["N/commands/df/-h_-P"].first, 0644u);
  EXPECT_TRUE(entries.count("N/commands/uptime"));
  std::string name = "N" + f;
  ASSERT_TRUE(entries.count(name));
  EXPECT_EQ(entries[name].second, "hello notes");
  EXPECT_EQ(entries[name].first, 0640u);  // the file's own mode inside
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(capture->Count("Unable to collect file") - warn_before, 1);
  EXPECT_GE(capture->Count("Unable to find command no-such-cmd in $PATH"), 1);
  // An archive already in place is neither overwritten nor removed.
  auto again = oscollector::CollectFiles({f}, {}, wd, true, "N", mlogger::Mlog());
  EXPECT_FALSE(again.status.ok());
  EXPECT_TRUE(fs::exists(wd + "/N.tgz"));
  EXPECT_EQ(ReadArchive(wd + "/N.tgz").size(), 3u);
}

// Runs `body` in a child process; the test fails when the child reports failure.
template <typename F> void InChild(F body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body() ? 0 : 1;
    } catch (...) {
    }
    std::_Exit(rc);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "needs root";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(OsCollector, UnreadableFileEndsOnlyItsOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as qvadmin";
  struct passwd* pw = ::getpwnam("qvadmin");
  if (!pw) GTEST_SKIP() << "no qvadmin user";
  oscollector::FreeSpaceThreshold = kLowThreshold;
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  fs::create_directories(d.path() + "/a");
  fs::create_directories(d.path() + "/b");
  d.Write("a/1", "one");
  d.Write("a/2", "two", 0600);  // root's: qvadmin cannot read it
  d.Write("a/3", "three");
  d.Write("b/1", "b-one");
  std::string wd = d.path() + "/out";
  fs::create_directory(wd);
  ::chown(wd.c_str(), pw->pw_uid, pw->pw_gid);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  std::string top = d.path();
  InChild([&] {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
    auto r = oscollector::CollectFiles({top + "/a", top + "/b"}, {}, wd, false, "N", mlogger::Mlog());
    if (!r.status.ok()) return false;
    auto e = ReadArchive(r.path);
    return e.count("N" + top + "/a/1") && !e.count("N" + top + "/a/2") && !e.count("N" + top + "/a/3") &&
           e.count("N" + top + "/b/1") && e.size() == 2 &&
           capture->Count("Failed to add file " + top + "/a/2 so stop parent directory walk") == 1;
  });
}

TEST(OsCollector, NearlyFullDiskStopsTheArchiveAndLeavesNoneBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  oscollector::FreeSpaceThreshold = 0.1;
  TempDir d;
  std::string big = d.Write("big", std::string(300 * 1024, 'x'));
  InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string mnt = d.path() + "/small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    std::ofstream(mnt + "/fill") << std::string(960 * 1024, 'f');
    auto r = oscollector::CollectFiles({big}, {{"uptime"}}, mnt, false, "N", mlogger::Mlog());
    bool ok = r.status.message() == "There does not appear to be enough free space for collection" &&
              !fs::exists(mnt + "/N.tar");
    ::umount(mnt.c_str());
    return ok;
  });
}

TEST(PidCollector, SleeperAndMissingProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to trace";
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "120", nullptr);
    std::_Exit(127);
  }
  TempDir d;
  pidcollector::MaxDuration = 2;
  pidcollector::Interval = 1;
  int missing = 999999999;
  int warn_before = capture->Count("Unable to locate command pstack in $PATH");
  const auto started = std::chrono::steady_clock::now();
  auto r = pidcollector::CollectPids(d.path(), {sleeper, missing});
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(capture->Count("Unable to locate command pstack in $PATH") - warn_before, 1);
  struct stat st {};
  ASSERT_EQ(::stat(r.dir.c_str(), &st), 0) << r.dir;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int lsof_samples = 0;
  bool core = false, trace = false;
  for (auto& e : fs::directory_iterator(r.dir)) {
    std::string n = e.path().filename();
    if (n.rfind("lsof." + std::to_string(sleeper) + "-", 0) == 0) {
      ++lsof_samples;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    core |= n == "core." + std::to_string(sleeper);
    trace |= n == "strace-" + std::to_string(sleeper) + ".out";
    EXPECT_EQ(n.find(std::to_string(missing)) == std::string::npos || n == "strace-" + std::to_string(missing) + ".out",
              true)
        << n;
  }
  // How many samples fit in the run depends on the machine's load: at least
  // one, each named for its process (above), and the run within its budget
  // (MaxDuration + 10 s) and the moment the tasks take to see its end.
  EXPECT_GE(lsof_samples, 1);
  EXPECT_LE(lsof_samples, 2);
  EXPECT_LT(took, std::chrono::seconds(2 + 10 + 30));
  EXPECT_TRUE(core);
  EXPECT_TRUE(trace);
  std::string err = r.status.message();
  EXPECT_EQ(err.find(std::to_string(sleeper) + ":"), std::string::npos) << err;
  EXPECT_EQ(err.rfind(std::to_string(missing) + ":\nGenerating core file failed:", 0), 0u) << err;
  size_t lsof_errors = 0;
  for (size_t p = 0; (p = err.find(" -p %d:", p)) != std::string::npos; ++p) ++lsof_errors;
  EXPECT_GE(lsof_errors, 1u) << err;
  EXPECT_LE(lsof_errors, 2u) << err;
}

// A collection that outlasts its budget (a core dump that hangs, here) is an
// error, whatever the processes that did report said.
TEST(PidCollector, CollectionOutlastingItsBudgetIsAnError) {
  TempDir d;
  const std::string slow = d.path() + "/slow-gcore";
  std::ofstream(slow) << "#!/bin/sh\nsleep 15\n";
  ::chmod(slow.c_str(), 0755);
  pidcollector::MaxDuration = 2;
  pidcollector::Interval = 1;
  const std::string saved = pidcollector::gcore;
  pidcollector::gcore = slow;
  auto r = pidcollector::CollectPids(d.path(), {::getpid()});
  pidcollector::gcore = saved;
  pidcollector::Terminate = false;
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("the collection of 1 of 1 processes did not finish within 12 seconds"),
            std::string::npos)
      << r.status.message();
}

}  // namespace
