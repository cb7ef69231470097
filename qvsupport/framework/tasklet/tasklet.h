// Tasklets: remote operations that a tool on the coordinator hands to its
// workers. The coordinator serves a queue of messages ("TASKLET_RUNNER");
// each worker polls it for its host's next message, runs the operation and
// returns the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qv/result.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/rpc/rpc.grpc.pb.h"
#include "qvsupport/framework/worker/worker.h"
#include "qvsupport/gucinfo/gucinfo.h"
#include "qvsupport/systeminfo/systeminfo.h"

namespace tasklet {

enum MsgErr : int {
  MSG_ERR_NOTSET = 0,
  MSG_ERR_NONE = 1,
  MSG_ERR_FATAL = 2,
  MSG_ERR_ARGS = 3,
  MSG_ERR_FAILED = 4,
  MSG_ERR_SYSINFO = 5,
  MSG_ERR_IO_ERROR = 6,
  MSG_ERR_MAX_MESSAGE_SIZE = 7,
};
const std::map<int, std::string>& MsgErrors();

enum TaskNum : int { Sleep = 0, Halt = 1, GetTime = 2, ReturnError = 3, GetSystemInfo = 4, GetGucInfo = 5,
                     CollectFiles = 6, StatFiles = 7, FilepathGlob = 8, RemoveFiles = 9 };
// RemoveFiles takes a StringList of absolute paths and unlinks each; a path
// that is already gone is no failure. Tools use it to take back the archives
// of a run that failed.

struct CollectList {
  std::vector<std::string> FileList;
  std::vector<std::vector<std::string>> CommandList;
  std::string WorkingDir, ArchiveName, Relpath;
  bool Compress = false;
};
struct StatList {
  std::vector<std::string> FileList;
  std::string Relpath;
};
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode
  int64_t ModTimeNs = 0;
  bool IsDir = false;
};
struct FileInfoList {
  std::vector<FileInfo> List;
  std::string Relpath;
};
using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// A typed value; int64 and uint64 stay apart.
using Value = std::variant<int64_t, uint64_t, std::string, StringMap, CollectList, StatList, StringList, FileInfoList,
                           systeminfo::SystemInfo, gucinfo::GucInfo>;
struct Call1 { Value A; };
struct Call2 { Value A, B; };
struct Call3 { Value A, B, C; };
using ArgRecord = std::variant<std::monostate, Call1, Call2, Call3>;  // monostate: no arguments

struct Message {
  int Task = 0;
  uint64_t Sequence = 0;
  std::string Host;
  ArgRecord Args;
  int Response = 0;
  std::optional<Value> Data;

  std::string Taskname() const;
  std::string ResponseName() const;
  qv::Result<Value> UnpackArg(int pos) const;
  qv::Result<int64_t> UnpackIntArg(int pos) const;
  qv::Result<uint64_t> UnpackUIntArg(int pos) const;
  qv::Result<std::string> UnpackStringArg(int pos) const;
  qv::Result<StringMap> UnpackStringMapStringArg(int pos) const;
  qv::Status CheckArgs() const;
  qv::Status CheckPayload(bool is_reply) const;
  qv::Status IsValid(bool is_reply) const;

  // Queuing for a host whose worker was lost fails at once.
  qv::Status Queue();
  // Blocks until the reply has arrived, or until the worker of the message's
  // host is lost: then Response is MSG_ERR_FAILED and the error says so.
  qv::Status Wait();
};

extern const Message GENERIC_SLEEP_MESSAGE;
extern const Message GENERIC_FATAL_MESSAGE;

// Wire form.
rpc::TaskletMessage ToProto(const Message& m);
Message FromProto(const rpc::TaskletMessage& p);

struct Tasklet {
  int Task;
  std::string TaskName;
  std::function<std::pair<Message, qv::Status>(Message)> Exec;
  int ArgKind;     // 0 none, 1..3 Call1..Call3
  int ReturnType;  // -1 none, else the index of the Value alternative
  std::pair<Message, qv::Status> RunTasklet(Message m) const;
};
const std::vector<Tasklet>& TASKS();
const Tasklet* TaskByNumber(int n);

// Counts down to zero; Wait blocks until it is there.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();
  // Wait for at most `d`; true when the count reached zero.
  bool WaitFor(std::chrono::milliseconds d);
  int Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class TaskletService final : public rpc::TaskletService::Service {
 public:
  TaskletService();
  grpc::Status ReportStarted(grpc::ServerContext*, const rpc::Host*, rpc::BoolReply*) override;
  grpc::Status GetMessage(grpc::ServerContext*, const rpc::Host*, rpc::TaskletMessage*) override;
  grpc::Status ReturnMessage(grpc::ServerContext*, const rpc::TaskletMessage*, rpc::IntReply*) override;
  grpc::Status ReportFinished(grpc::ServerContext*, const rpc::Host*, rpc::BoolReply*) override;

  // The coordinator's side of the calls above (also used by tests).
  Message NextFor(const std::string& host);
  void Returned(const Message& reply);
  void Started(const std::string& host);
  void Finished(const std::string& host);
  // A worker of `host` was lost (its heartbeat stopped, or it never started):
  // once the host has no worker left, every message for it, queued or handed
  // out, is answered MSG_ERR_FAILED and its waiter woken; the start and finish
  // counts no longer wait for it.
  void WorkerLost(const std::string& host);

  // Why the workers could not be launched at all (OK when they could).
  qv::Status LaunchFailure();

  std::vector<std::string> Hosts();  // a copy of Hostlist
  // Hosts of the run whose workers have neither reported that they finished
  // nor been lost.
  std::vector<std::string> Unfinished();
  // Hosts of the run that have no worker left, lost before it finished.
  std::vector<std::string> Lost();
  std::vector<std::string> Hostlist;
  WaitGroup startwg, finishwg;

 private:
  friend struct Message;
  struct QueueObject {
    Message* Msg;
    std::shared_ptr<WaitGroup> wg;
  };
  std::mutex mu_;  // guards the lists and lastSleep_
  std::vector<QueueObject> Tasklist_;
  std::vector<Message> runtasks_;
  std::vector<Message> queue_;
  std::map<std::string, int64_t> lastSleep_;
  std::map<std::string, int> workers_;             // host -> workers not lost
  std::map<std::string, int> started_, finished_;  // host -> reports so far
  std::set<uint64_t> lostSeq_;                     // messages failed by a loss
  // Hosts whose worker was lost before it had finished: a finished worker's
  // beats stop when it leaves, which is no loss of its work.
  std::set<std::string> lostUnfinished_;
  qv::Status launchFailure_;
  friend qv::Status StartWorkers(std::vector<std::string> hosts);
};

// Coordinator side.
std::shared_ptr<TaskletService> StartTaskletServer();
std::shared_ptr<TaskletService> Service();
// Launches a worker on every host and returns when all have ended. When no
// worker can be launched (the program cannot be copied to a host, say), the
// error is returned and kept as the service's LaunchFailure(), and every host
// counts as lost, so that no wait on the service hangs.
qv::Status StartWorkers(std::vector<std::string> hosts);
// Runs StartWorkers on a task of its own and returns once every worker has
// reported that it started or was lost: the launch failure, if any. A tool
// that gets an error has no worker to halt and takes back what it wrote.
qv::Status LaunchWorkers(const std::vector<std::string>& hosts);
qv::Result<Message> MsgPack(int task, ArgRecord args, const std::string& host);
qv::Result<std::vector<Message>> MsgPackAll(int task, const ArgRecord& args);

// Queues every message (a host whose worker was lost fails its own messages
// only, never the others') and waits for those queued; returns the first
// queue or wait failure, which names its host. The service keeps a pointer
// to each queued message until its reply is in, so none may move earlier.
qv::Status QueueAndWait(const std::vector<Message*>& msgs);

// How long HaltWorkers waits for the workers to finish: longer than a lost
// worker takes to miss its heartbeats.
inline constexpr std::chrono::seconds kHaltBound{90};

// Ends the run's workers: a Halt message to every host (a host whose worker
// was lost is passed over, never the hosts after it), then waits until each
// worker has finished or was lost, for at most `bound`. An error names the
// hosts whose workers did not finish in time, else the hosts whose workers
// were lost during the run (whatever they did is not known for certain, so
// the run does not count as a success); the caller goes on to end.
qv::Status HaltWorkers(std::chrono::milliseconds bound = kHaltBound);

// Worker side: the routine of "TASKLET_RUNNER".
void StartTaskletClient(worker::RPCTask& task, context::Context ctx);
// Registers StartTaskletClient for "TASKLET_RUNNER".
void RegisterWorkerEntry();

// The mode of a file in the ten-character form of a directory listing.
std::string ModeString(uint32_t mode);

}  // namespace tasklet
