/*
 * Carries messages from callers on the coordinator to workers, runs the named operation there and
 * brings the answer back. A Message goes from MsgPack through Queue into queue_, moves to
 * runtasks_ when NextFor hands it to a worker of its host, and is settled when Returned fills in
 * the caller's object and releases its Wait. On the worker, StartTaskletClient repeats fetch, run
 * and return until a halt or a fatal response. StartTaskletServer has to run before anything can
 * be queued. The service's mu_ guards the queues and the per-host counts; the wait groups have
 * their own lock.
 */
#include "qvsupport/framework/tasklet/tasklet.h"

#include <glob.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/coordinator/coordinator.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/framework/rpc/rpc.h"
#include "qvsupport/oscollector/oscollector.h"
#include "qvsupport/utils/sequence.h"

namespace tasklet {

using mlogger::Mlog;

const std::map<int, std::string>& MsgErrors() {
  static const std::map<int, std::string> m = {
      {0, "MSG_ERR_NOTSET"}, {1, "MSG_ERR_NONE"},    {2, "MSG_ERR_FATAL"},    {3, "MSG_ERR_ARGS"},
      {4, "MSG_ERR_FAILED"}, {5, "MSG_ERR_SYSINFO"}, {6, "MSG_ERR_IO_ERROR"}, {7, "MSG_ERR_MAX_MESSAGE_SIZE"}};
  return m;
}

// Sequence 0 means that no caller waits for the message, so Returned ignores the reply to it.
const Message GENERIC_SLEEP_MESSAGE = {Sleep, 0, "NOHOST", Call1{int64_t{300}}, 0, std::nullopt};
// Sent by a worker as a reply, not run as a task: its Response makes Returned end the coordinator
// through Fatalln.
const Message GENERIC_FATAL_MESSAGE = {Sleep, 0, "NOHOST", Call1{int64_t{1}}, MSG_ERR_FATAL, std::nullopt};

// ------------------------------------------------------------------ wire form

namespace {

// The case numbers are the positions of the alternatives in Value. ValueFromProto and the
// ReturnType column of TASKS() use the same positions, so reordering the variant means changing
// all three.
void ValueToProto(const Value& v, rpc::Value* p) {
  switch (v.index()) {
    case 0: p->set_int_value(std::get<0>(v)); break;
    case 1: p->set_uint_value(std::get<1>(v)); break;
    case 2: p->set_string_value(std::get<2>(v)); break;
    case 3:
      for (auto& [k, x] : std::get<3>(v)) (*p->mutable_string_map()->mutable_entries())[k] = x;
      break;
    case 4: {
      auto& c = std::get<4>(v);
      auto* q = p->mutable_collect_list();
      for (auto& f : c.FileList) q->add_file_list(f);
      for (auto& cmd : c.CommandList) {
        auto* l = q->add_command_list();
        for (auto& w : cmd) l->add_items(w);
      }
      q->set_working_dir(c.WorkingDir);
      q->set_archive_name(c.ArchiveName);
      q->set_relpath(c.Relpath);
      q->set_compress(c.Compress);
      break;
    }
    case 5: {
      auto& s = std::get<5>(v);
      auto* q = p->mutable_stat_list();
      for (auto& f : s.FileList) q->add_file_list(f);
      q->set_relpath(s.Relpath);
      break;
    }
    case 6:
      for (auto& x : std::get<6>(v)) p->mutable_string_list()->add_items(x);
      // An empty list adds no items, so this access is what selects the string_list member.
      // Without it the value would arrive unset and ValueFromProto would give nullopt.
      p->mutable_string_list();
      break;
    case 7: {
      auto& l = std::get<7>(v);
      auto* q = p->mutable_file_info_list();
      for (auto& f : l.List) {
        auto* e = q->add_file_info_list();
        e->set_name(f.Name);
        e->set_size(f.Size);
        e->set_mode(f.Mode);
        e->set_mod_time_ns(f.ModTimeNs);
        e->set_is_dir(f.IsDir);
      }
      q->set_relpath(l.Relpath);
      break;
    }
    case 8: {
      auto& s = std::get<8>(v);
      auto* q = p->mutable_system_info();
      q->set_os(s.Os);
      q->set_kernel(s.Kernel);
      q->set_platform(s.Platform);
      for (auto& [k, x] : s.Meminfo.raw) (*q->mutable_meminfo())[k] = x;
      q->set_mem_total(s.Meminfo.MemTotal);
      q->set_swap_total(s.Meminfo.SwapTotal);
      for (auto& [k, x] : s.Sysctl.raw) (*q->mutable_sysctl())[k] = x;
      q->set_overcommit_memory(s.Sysctl.Vm.Overcommit_memory);
      q->set_overcommit_ratio(s.Sysctl.Vm.Overcommit_ratio);
      q->set_hostname(s.Hostname);
      q->set_cpus(s.CPUs);
      break;
    }
    case 9: {
      auto* q = p->mutable_guc_info();
      for (auto& [k, g] : std::get<9>(v).Gucs) {
        auto& e = (*q->mutable_gucs())[k];
        e.set_setting(g.Setting);
        e.set_vartype(g.Vartype);
        e.set_source(g.Source);
      }
      break;
    }
  }
}

// Gives nullopt when no known member is set. in_place_index names the alternative by position, so
// the result does not depend on which conversion the compiler would pick for a number or a string.
std::optional<Value> ValueFromProto(const rpc::Value& p) {
  switch (p.v_case()) {
    case rpc::Value::kIntValue: return Value(std::in_place_index<0>, p.int_value());
    case rpc::Value::kUintValue: return Value(std::in_place_index<1>, p.uint_value());
    case rpc::Value::kStringValue: return Value(std::in_place_index<2>, p.string_value());
    case rpc::Value::kStringMap:
      return Value(std::in_place_index<3>,
                   StringMap(p.string_map().entries().begin(), p.string_map().entries().end()));
    case rpc::Value::kCollectList: {
      CollectList c;
      auto& q = p.collect_list();
      c.FileList.assign(q.file_list().begin(), q.file_list().end());
      for (auto& l : q.command_list()) c.CommandList.emplace_back(l.items().begin(), l.items().end());
      c.WorkingDir = q.working_dir();
      c.ArchiveName = q.archive_name();
      c.Relpath = q.relpath();
      c.Compress = q.compress();
      return Value(std::move(c));
    }
    case rpc::Value::kStatList: {
      StatList s;
      s.FileList.assign(p.stat_list().file_list().begin(), p.stat_list().file_list().end());
      s.Relpath = p.stat_list().relpath();
      return Value(std::move(s));
    }
    case rpc::Value::kStringList:
      return Value(std::in_place_index<6>, StringList(p.string_list().items().begin(), p.string_list().items().end()));
    case rpc::Value::kFileInfoList: {
      FileInfoList l;
      for (auto& e : p.file_info_list().file_info_list()) {
        l.List.push_back({e.name(), e.size(), e.mode(), e.mod_time_ns(), e.is_dir()});
      }
      l.Relpath = p.file_info_list().relpath();
      return Value(std::move(l));
    }
    case rpc::Value::kSystemInfo: {
      systeminfo::SystemInfo s;
      auto& q = p.system_info();
      s.Os = q.os();
      s.Kernel = q.kernel();
      s.Platform = q.platform();
      s.Meminfo.raw.insert(q.meminfo().begin(), q.meminfo().end());
      s.Meminfo.MemTotal = q.mem_total();
      s.Meminfo.SwapTotal = q.swap_total();
      s.Sysctl.raw.insert(q.sysctl().begin(), q.sysctl().end());
      s.Sysctl.Vm.Overcommit_memory = q.overcommit_memory();
      s.Sysctl.Vm.Overcommit_ratio = q.overcommit_ratio();
      s.Hostname = q.hostname();
      s.CPUs = q.cpus();
      return Value(std::move(s));
    }
    case rpc::Value::kGucInfo: {
      gucinfo::GucInfo g;
      for (auto& [k, e] : p.guc_info().gucs()) {
        gucinfo::Guc x;
        x.Setting = e.setting();
        x.Vartype = e.vartype();
        x.Source = e.source();
        g.Gucs[k] = x;
      }
      return Value(std::move(g));
    }
    default: return std::nullopt;
  }
}

}  // namespace

rpc::TaskletMessage ToProto(const Message& m) {
  rpc::TaskletMessage p;
  p.set_task(m.Task);
  p.set_sequence(m.Sequence);
  p.set_host(m.Host);
  p.set_response(m.Response);
  auto* a = p.mutable_args();
  // The kind is the index of the record, 0 for no arguments, and tells FromProto how many values
  // to expect.
  a->set_kind(static_cast<uint32_t>(m.Args.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Call1>) {
          ValueToProto(r.A, a->add_values());
        } else if constexpr (std::is_same_v<T, Call2>) {
          ValueToProto(r.A, a->add_values());
          ValueToProto(r.B, a->add_values());
        } else if constexpr (std::is_same_v<T, Call3>) {
          ValueToProto(r.A, a->add_values());
          ValueToProto(r.B, a->add_values());
          ValueToProto(r.C, a->add_values());
        }
      },
      m.Args);
  if (m.Data) {
    ValueToProto(*m.Data, p.mutable_data());
  }
  return p;
}

// Reports no error itself. An unreadable value, or a kind that disagrees with the number of
// values, leaves Args empty: kind 2 with one value matches no branch below. CheckArgs then rejects
// the message if its task takes arguments.
Message FromProto(const rpc::TaskletMessage& p) {
  Message m;
  m.Task = p.task();
  m.Sequence = p.sequence();
  m.Host = p.host();
  m.Response = p.response();
  std::vector<Value> vals;
  bool bad = false;
  for (auto& v : p.args().values()) {
    auto x = ValueFromProto(v);
    if (!x) {
      bad = true;
      break;
    }
    vals.push_back(std::move(*x));
  }
  uint32_t k = p.args().kind();
  if (!bad && k == 1 && vals.size() == 1) {
    m.Args = Call1{vals[0]};
  } else if (!bad && k == 2 && vals.size() == 2) {
    m.Args = Call2{vals[0], vals[1]};
  } else if (!bad && k == 3 && vals.size() == 3) {
    m.Args = Call3{vals[0], vals[1], vals[2]};
  }
  if (p.has_data()) m.Data = ValueFromProto(p.data());
  return m;
}

// ------------------------------------------------------------------ messages

std::string Message::Taskname() const {
  const Tasklet* t = TaskByNumber(Task);
  return t ? t->TaskName : std::string();
}

std::string Message::ResponseName() const {
  auto it = MsgErrors().find(Response);
  return it == MsgErrors().end() ? std::string() : it->second;
}

// Positions count from 1, and the stored record must have the size that the task's ArgKind names.
// For GetGucInfo, with ArgKind 2, positions 1 and 2 give A and B, while 3 is out of range. An
// unknown task counts as ArgKind 0 and gets the first error.
qv::Result<Value> Message::UnpackArg(int pos) const {
  if (pos < 1) return qv::NewError("Invalid argument position");
  const Tasklet* t = TaskByNumber(Task);
  int kind = t ? t->ArgKind : 0;
  if (kind == 0 || static_cast<int>(Args.index()) == 0) return qv::NewError("UnpackArg(): Call type not implemented yet");
  if (static_cast<int>(Args.index()) != kind) return qv::NewError("UnpackArg: Message args for message does not match task");
  if (pos > kind) return qv::NewError("UnpackArg(): Cannot access out of range argument");
  switch (kind) {
    case 1: return std::get<Call1>(Args).A;
    case 2: return pos == 1 ? std::get<Call2>(Args).A : std::get<Call2>(Args).B;
    default: {
      auto& c = std::get<Call3>(Args);
      return pos == 1 ? c.A : (pos == 2 ? c.B : c.C);
    }
  }
}

// The stored type must match exactly: an unsigned value is refused here, not converted. A failure
// inside UnpackArg is also reported with this method's own text. The other typed accessors work
// the same way.
qv::Result<int64_t> Message::UnpackIntArg(int pos) const {
  auto v = UnpackArg(pos);
  if (!v.ok() || v->index() != 0) return qv::NewError("UnpackIntArg(): Expected int type");
  return std::get<0>(*v);
}

qv::Result<uint64_t> Message::UnpackUIntArg(int pos) const {
  auto v = UnpackArg(pos);
  if (!v.ok() || v->index() != 1) return qv::NewError("UnpackUIntArg(): Expected uint type");
  return std::get<1>(*v);
}

qv::Result<std::string> Message::UnpackStringArg(int pos) const {
  auto v = UnpackArg(pos);
  if (!v.ok() || v->index() != 2) return qv::NewError("UnpackStringArg(): Expected string type");
  return std::get<2>(*v);
}

qv::Result<StringMap> Message::UnpackStringMapStringArg(int pos) const {
  auto v = UnpackArg(pos);
  if (!v.ok() || v->index() != 3) return qv::NewError("UnpackStringMapStringArg(): Expected map of strings type");
  return std::get<3>(*v);
}

qv::Status Message::CheckArgs() const {
  const Tasklet* t = TaskByNumber(Task);
  // An unknown task number is treated like a task without arguments: it passes only with an empty
  // Args.
  int kind = t ? t->ArgKind : 0;
  if (kind == 0) {
    if (Args.index() != 0) {
      return qv::NewError("Checkargs(): Arguments supplied to msg.Args with a task that does not support arguments");
    }
    return qv::Status::OK();
  }
  if (static_cast<int>(Args.index()) != kind) return qv::NewError("Checkargs(): msg.Args not of t.Argtype type");
  return qv::Status::OK();
}

qv::Status Message::CheckPayload(bool is_reply) const {
  const Tasklet* t = TaskByNumber(Task);
  int rt = t ? t->ReturnType : -1;
  if (rt < 0) {
    if (Data) return qv::NewError("Data payload supplied to message with no Data return");
    return qv::Status::OK();
  }
  // The type of Data is judged only when Response is MSG_ERR_NONE. A successful StatFiles reply
  // without Data therefore fails, the same reply with MSG_ERR_IO_ERROR passes, and a request may
  // leave Data out because is_reply is false.
  if ((Data || is_reply) && Response == MSG_ERR_NONE && (!Data || static_cast<int>(Data->index()) != rt)) {
    return qv::NewError("CheckPayload(): msg.Data not of t.Returntype");
  }
  return qv::Status::OK();
}

qv::Status Message::IsValid(bool is_reply) const {
  QV_RETURN_IF_ERROR(CheckArgs());
  return CheckPayload(is_reply);
}

// ---------------------------------------------------------------- wait group

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
  cv_.notify_all();
}
void WaitGroup::Done() { Add(-1); }
void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  // A count below zero releases waiters too, so one Done too many cannot leave them blocked.
  cv_.wait(lk, [&] { return n_ <= 0; });
}
// Returns whether the count reached zero in time. With a duration of 0 it only checks the count.
bool WaitGroup::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
}
int WaitGroup::Count() {
  std::lock_guard lk(mu_);
  return n_;
}

// ------------------------------------------------------------------- service

namespace {
std::mutex service_mu;
std::shared_ptr<TaskletService> service;
std::shared_ptr<utils::UIntChannelIterator> sequence;
}  // namespace

// The initial 1 keeps the Wait in LaunchWorkers from returning before StartWorkers, which runs on
// another thread, has set the real count.
TaskletService::TaskletService() {
  startwg.Add(1);
  finishwg.Add(1);
}

std::shared_ptr<TaskletService> Service() {
  std::lock_guard lk(service_mu);
  return service;
}

std::shared_ptr<TaskletService> StartTaskletServer() {
  auto s = std::make_shared<TaskletService>();
  {
    std::lock_guard lk(service_mu);
    // The first number is thrown away because 0 is reserved for messages that nobody waits for.
    sequence = utils::MakeUIntChannelIterator();
    (void)sequence->Next();  // numbers start at 1
    service = s;
  }
  (void)coordinator::StartService(s, rpc::kTaskletService);
  return s;
}

qv::Status StartWorkers(std::vector<std::string> hosts) {
  auto s = Service();
  std::sort(hosts.begin(), hosts.end());  // as the launch sorts it
  {
    std::lock_guard lk(s->mu_);
    s->Hostlist = hosts;
    for (auto& h : hosts) {
      s->lastSleep_[h] = 5;
      // A host listed twice has two workers. Only when this count is back at 0 does the host stop
      // receiving messages.
      ++s->workers_[h];
    }
  }
  // The constructor already added 1, so three hosts give 1 + 2 = 3, one for each worker. An empty
  // list brings both groups to 0, and nobody waits.
  s->startwg.Add(static_cast<int>(hosts.size()) - 1);
  s->finishwg.Add(static_cast<int>(hosts.size()) - 1);
  auto& c = coordinator::GetRPCCoordinator();
  c.batchSize = static_cast<unsigned>(hosts.size());
  // Set before the launch, so that a worker lost while others are still starting is counted. The
  // callback gets a worker ID, but the service keeps its books by host.
  c.onWorkerLost = [s](const std::string& id) { s->WorkerLost(rpc::AddressForWorker(id)); };
  qv::Status st = c.StartWorkers(hosts);
  if (st.ok()) return st;
  st = qv::ErrWrap(st, "error starting workers");
  Mlog()->Errorln("%s", st);
  {
    // Stored before WorkerLost releases startwg, so that LaunchWorkers finds the failure as soon
    // as its wait ends.
    std::lock_guard lk(s->mu_);
    s->launchFailure_ = st;
  }
  // Settles what the workers still owe to startwg and finishwg. Hosts that onWorkerLost has
  // already brought to zero are left alone by the check at the top of WorkerLost.
  for (auto& h : hosts) s->WorkerLost(h);
  return st;
}

qv::Status LaunchWorkers(const std::vector<std::string>& hosts) {
  auto s = Service();
  // The list is captured by value because the detached thread may outlive this call: the wait
  // below ends when the workers have reported or been lost, not when StartWorkers returns.
  std::thread([hosts] { (void)StartWorkers(hosts); }).detach();
  s->startwg.Wait();
  return s->LaunchFailure();
}

qv::Status TaskletService::LaunchFailure() {
  std::lock_guard lk(mu_);
  return launchFailure_;
}

qv::Result<Message> MsgPack(int task, ArgRecord args, const std::string& host) {
  std::shared_ptr<utils::UIntChannelIterator> seq;
  {
    std::lock_guard lk(service_mu);
    seq = sequence;
  }
  Message m;
  m.Task = task;
  // Before StartTaskletServer there is no iterator, and the message gets the number 0.
  m.Sequence = seq ? seq->Next() : 0;
  m.Args = std::move(args);
  m.Host = host;
  QV_RETURN_IF_ERROR(m.IsValid(false));
  return m;
}

// Makes one message for each entry of Hostlist, each with its own sequence number. The first
// invalid message ends the call with its error, and without a service the result is empty.
qv::Result<std::vector<Message>> MsgPackAll(int task, const ArgRecord& args) {
  auto s = Service();
  std::vector<std::string> hosts;
  if (s) hosts = s->Hosts();
  std::vector<Message> out;
  for (auto& h : hosts) {
    QV_ASSIGN_OR_RETURN(Message m, MsgPack(task, args, h));
    out.push_back(std::move(m));
  }
  return out;
}

// Tasklist_ keeps a pointer to this object for the reply, while queue_ gets a copy for the worker.
// The object must therefore stay alive and must not move until Wait has returned, which also means
// that a vector holding it must not grow in between.
qv::Status Message::Queue() {
  auto s = Service();
  if (!s) return qv::NewError("GetTaskQueue(): Could not get pointer to tasklet service");
  std::lock_guard lk(s->mu_);
  auto w = s->workers_.find(Host);
  // A known host without workers fails at once, since nobody would ever fetch the message. A host
  // missing from workers_ is accepted.
  if (w != s->workers_.end() && w->second <= 0) {
    Response = MSG_ERR_FAILED;
    return qv::Errorf("the worker on host %s was lost", Host);
  }
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  s->Tasklist_.push_back({this, wg});
  s->queue_.push_back(*this);
  // Starts the host's idle sleeps over at the short end. A worker that is already asleep still
  // finishes its current sleep.
  s->lastSleep_[Host] = 5;
  return qv::Status::OK();
}

qv::Status Message::Wait() {
  auto s = Service();
  if (!s) return qv::Status::OK();
  std::shared_ptr<WaitGroup> wg;
  {
    // The group is looked up under the lock but waited on without it, because Returned needs mu_
    // to settle the message. No entry means that the message has already been answered or failed,
    // so there is nothing to wait for.
    std::lock_guard lk(s->mu_);
    for (auto& q : s->Tasklist_) {
      if (q.Msg->Sequence == Sequence) wg = q.wg;
    }
  }
  if (wg) wg->Wait();
  std::lock_guard lk(s->mu_);
  // An error here means a lost worker. A reply with an error code still gives OK, and the caller
  // finds the code in Response.
  if (s->lostSeq_.count(Sequence)) return qv::Errorf("%s for host %s: the worker on the host was lost", Taskname(), Host);
  return qv::Status::OK();
}

void TaskletService::Started(const std::string& host) {
  {
    std::lock_guard lk(mu_);
    // Lets WorkerLost tell whether a lost worker has already used up its Done on startwg.
    ++started_[host];
  }
  startwg.Done();
}

void TaskletService::Finished(const std::string& host) {
  {
    std::lock_guard lk(mu_);
    ++finished_[host];
  }
  finishwg.Done();
}

void TaskletService::WorkerLost(const std::string& host) {
  // The groups are collected under mu_ and released after it is dropped, since a woken Wait takes
  // mu_ next.
  std::vector<std::shared_ptr<WaitGroup>> woken;
  int unstarted = 0, unfinished = 0;
  {
    std::lock_guard lk(mu_);
    int& left = workers_[host];
    // An unknown host is created here with 0 by operator[], so it is ignored just like a host
    // whose workers are all gone. This makes repeated reports harmless.
    if (left <= 0) return;
    // A lost worker never reports again: the counts stop waiting for it.
    if (started_[host] > 0) {
      --started_[host];
    } else {
      unstarted = 1;
    }
    if (finished_[host] > 0) {
      --finished_[host];
    } else {
      unfinished = 1;
      lostUnfinished_.insert(host);
    }
    if (--left > 0) {
      // Another worker of the host takes what it had not answered.
      for (auto r = runtasks_.begin(); r != runtasks_.end();) {
        if (r->Host == host) {
          queue_.push_back(*r);
          r = runtasks_.erase(r);
        } else {
          ++r;
        }
      }
    } else {
      for (auto it = Tasklist_.begin(); it != Tasklist_.end();) {
        if (it->Msg->Host != host) {
          ++it;
          continue;
        }
        // With the host's last worker gone, each of its waiting messages is marked as failed in
        // the caller's object. Its number goes into lostSeq_, from which Wait learns that the
        // worker was lost.
        it->Msg->Response = MSG_ERR_FAILED;
        lostSeq_.insert(it->Msg->Sequence);
        woken.push_back(it->wg);
        it = Tasklist_.erase(it);
      }
      auto of_host = [&](const Message& m) { return m.Host == host; };
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(), of_host), queue_.end());
      runtasks_.erase(std::remove_if(runtasks_.begin(), runtasks_.end(), of_host), runtasks_.end());
    }
  }
  Mlog()->Errorln("Tasklet worker on host %s lost: %d waiting messages failed", host, woken.size());
  for (int i = 0; i < unstarted; ++i) startwg.Done();
  for (int i = 0; i < unfinished; ++i) finishwg.Done();
  for (auto& wg : woken) wg->Done();
}

// Lists the hosts that have no worker left and lost one before it reported finished. A worker that
// disappears after its report does not put its host here.
std::vector<std::string> TaskletService::Lost() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& h : Hostlist) {
    auto w = workers_.find(h);
    if (w != workers_.end() && w->second <= 0 && lostUnfinished_.count(h)) out.push_back(h);
  }
  return out;
}

std::vector<std::string> TaskletService::Unfinished() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& h : Hostlist) {
    auto w = workers_.find(h);
    // Reports are counted, not just noted: a host with two workers and one report is still listed.
    if (w != workers_.end() && w->second > 0 && finished_[h] < w->second) out.push_back(h);
  }
  return out;
}

// Queues everything before waiting for anything, so the hosts work at the same time. After an
// error it still waits for each queued message, because Tasklist_ points into the caller's objects
// until then. Only the first error is returned, and codes in Response are left for the caller to
// check.
qv::Status QueueAndWait(const std::vector<Message*>& msgs) {
  qv::Status first;
  std::vector<Message*> queued;
  for (auto* m : msgs) {
    if (qv::Status q = m->Queue(); !q.ok()) {
      if (first.ok()) first = q;
    } else {
      queued.push_back(m);
    }
  }
  for (auto* m : queued) {
    if (qv::Status w = m->Wait(); !w.ok() && first.ok()) first = w;
  }
  return first;
}

qv::Status HaltWorkers(std::chrono::milliseconds bound) {
  auto s = Service();
  if (!s || s->Hosts().empty()) return qv::Status::OK();
  // Hostlist has one entry per worker, so a host with two workers gets two Halt messages. A worker
  // leaves its loop after running one, which leaves the other for its neighbour.
  QV_ASSIGN_OR_RETURN(std::vector<Message> msgs, MsgPackAll(Halt, std::monostate{}));
  std::vector<Message*> queued;
  for (auto& m : msgs) {
    if (m.Queue().ok()) queued.push_back(&m);
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (auto* m : queued) (void)m->Wait();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The time spent waiting for replies comes off the bound. If nothing is left, max gives 0 and
  // the count is only checked once.
  if (s->finishwg.WaitFor(std::max(left, std::chrono::milliseconds(0)))) {
    std::vector<std::string> lost = s->Lost();
    if (lost.empty()) return qv::Status::OK();
    std::string list;
    for (const auto& h : lost) list += (list.empty() ? "" : ", ") + h;
    return qv::Errorf(lost.size() == 1 ? "the worker on host %s was lost" : "the workers on hosts %s were lost", list);
  }
  std::string hosts;
  for (const auto& h : s->Unfinished()) hosts += (hosts.empty() ? "" : ", ") + h;
  // The cast to seconds rounds down, so a bound of 2500 ms is reported as 2 seconds.
  return qv::Errorf("the workers on %s did not finish within %d seconds", hosts,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
}

std::vector<std::string> TaskletService::Hosts() {
  std::lock_guard lk(mu_);
  return Hostlist;
}

// Gives the oldest queued message of the host or, if there is none, a sleep message, so a polling
// worker always gets something to run.
Message TaskletService::NextFor(const std::string& host) {
  std::lock_guard lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->Host == host) {
      Message m = *it;
      queue_.erase(it);
      // Records that this host now holds the message. Returned accepts a reply only if it finds
      // such an entry.
      runtasks_.push_back(m);
      return m;
    }
  }
  int64_t& last = lastSleep_[host];
  // Idle polls back off in steps of 5 ms: after a reset to 5 the sleeps are 10, 15, 20 and so on,
  // up to 5000 ms.
  if (last < 5000) last += 5;
  Message m = GENERIC_SLEEP_MESSAGE;
  m.Args = Call1{Value(std::in_place_index<0>, last)};
  return m;
}

void TaskletService::Returned(const Message& reply) {
  // Fatalln ends the process, so nothing below runs for a fatal reply.
  if (reply.Response == MSG_ERR_FATAL) Mlog()->Fatalln("ReturnMessage: Got fatal message response");
  if (reply.Response != MSG_ERR_NONE) {
    Mlog()->Debugln("ReturnMessage: Coordinator recieved %s message response", reply.ResponseName());
  }
  // Replies to sleep messages end here, since they have no entry in Tasklist_.
  if (reply.Sequence == 0) return;
  std::shared_ptr<WaitGroup> wg;
  {
    std::lock_guard lk(mu_);
    for (auto it = Tasklist_.begin(); it != Tasklist_.end(); ++it) {
      if (it->Msg->Sequence != reply.Sequence) continue;
      // Only the host the message was handed to may answer it.
      bool handed = false;
      for (auto r = runtasks_.begin(); r != runtasks_.end(); ++r) {
        if (r->Sequence == reply.Sequence && r->Host == reply.Host) {
          runtasks_.erase(r);
          handed = true;
          break;
        }
      }
      // The entry stays in Tasklist_, so the host that does hold the message can still answer it.
      if (!handed) break;
      // Writes through the pointer that Queue stored, straight into the caller's Message. This
      // happens before Done, so the caller sees both fields once Wait returns.
      it->Msg->Response = reply.Response;
      it->Msg->Data = reply.Data;
      wg = it->wg;
      Tasklist_.erase(it);
      break;
    }
  }
  // Covers an unknown sequence number, a second reply to the same message and a reply from the
  // wrong host.
  if (!wg) {
    Mlog()->Debugln("ReturnMessage(): no outstanding message with sequence %d", reply.Sequence);
    return;
  }
  // An invalid reply is only logged. The waiter has to be released in either case, because its
  // entry is gone and no other reply could wake it.
  if (qv::Status v = reply.IsValid(true); !v.ok()) Mlog()->Warnln("ReturnMessage(): Got invalid message response: %s", v);
  wg->Done();
}

grpc::Status TaskletService::ReportStarted(grpc::ServerContext* ctx, const rpc::Host* req, rpc::BoolReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  Mlog()->Debugln("ReportStarted(): Got ReportStarted message from %s", req->name());
  Started(req->name());
  rep->set_value(true);
  return grpc::Status::OK;
}

grpc::Status TaskletService::GetMessage(grpc::ServerContext* ctx, const rpc::Host* req, rpc::TaskletMessage* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  *rep = ToProto(NextFor(req->name()));
  return grpc::Status::OK;
}

grpc::Status TaskletService::ReturnMessage(grpc::ServerContext* ctx, const rpc::TaskletMessage* req,
                                           rpc::IntReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  Returned(FromProto(*req));
  rep->set_value(0);
  return grpc::Status::OK;
}

grpc::Status TaskletService::ReportFinished(grpc::ServerContext* ctx, const rpc::Host* req, rpc::BoolReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  Mlog()->Debugln("Got ReportFinished message from %s", req->name());
  Finished(req->name());
  rep->set_value(true);
  return grpc::Status::OK;
}

// --------------------------------------------------------------- operations

namespace {

// Set by doHalt and by the thread that watches for an abort, and read by the loop in
// StartTaskletClient. It is atomic because these run on different threads.
std::atomic<bool> ShouldHalt{false};

// The code goes back to the coordinator inside the message, while the status stays on the worker
// and is used for its log. Data that is already set is kept.
std::pair<Message, qv::Status> Fail(Message m, int code, qv::Status s) {
  m.Response = code;
  return {std::move(m), std::move(s)};
}

std::pair<Message, qv::Status> doSleep(Message m) {
  auto ms = m.UnpackIntArg(1);
  if (!ms.ok()) return Fail(std::move(m), MSG_ERR_ARGS, ms.status());
  // max turns a negative duration into no sleep at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, *ms)));
  return {std::move(m), qv::Status::OK()};
}

std::pair<Message, qv::Status> doHalt(Message m) {
  ShouldHalt = true;
  return {std::move(m), qv::Status::OK()};
}

std::pair<Message, qv::Status> doGetTime(Message m) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below one second, and %09d pads it below: 5 ms becomes
  // 005000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  struct tm lt {};
  localtime_r(&t, &lt);
  char date[32], zone[16], name[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &lt);
  std::strftime(zone, sizeof zone, "%z", &lt);
  std::strftime(name, sizeof name, "%Z", &lt);
  Mlog()->Infof("%s\n", qv::Sprintf("%s.%09d %s %s", std::string(date), ns, std::string(zone), std::string(name)));
  return {std::move(m), qv::Status::OK()};
}

std::pair<Message, qv::Status> doReturnError(Message m) {
  auto code = m.UnpackIntArg(1);
  if (!code.ok()) return Fail(std::move(m), MSG_ERR_ARGS, code.status());
  // The code becomes the reply's Response unchanged, so an argument equal to MSG_ERR_FATAL ends
  // both the worker's loop and the coordinator.
  return Fail(std::move(m), static_cast<int>(*code), qv::NewError("Created fake error"));
}

std::pair<Message, qv::Status> doGetSystemInfo(Message m) {
  systeminfo::Gathered g = systeminfo::GetSystemInfo();
  // Stored before the status is checked, so what could be gathered goes back even with
  // MSG_ERR_SYSINFO. CheckPayload allows that, because it judges Data only for successful
  // messages.
  m.Data = Value(g.info);
  if (!g.status.ok()) return Fail(std::move(m), MSG_ERR_SYSINFO, g.status);
  return {std::move(m), qv::Status::OK()};
}

std::pair<Message, qv::Status> doGetGucInfo(Message m) {
  auto opts = m.UnpackStringMapStringArg(1);
  if (!opts.ok()) return Fail(std::move(m), MSG_ERR_ARGS, opts.status());
  auto g = gucinfo::BuildGucInfo(*opts);
  if (!g.ok()) return Fail(std::move(m), MSG_ERR_FAILED, g.status());
  m.Data = Value(std::move(g).value());
  return {std::move(m), qv::Status::OK()};
}

// Runs `body` in `dir` and comes back to the directory the call started in.
template <typename F> std::pair<Message, qv::Status> InDir(Message m, const std::string& dir, F body) {
  // The working directory belongs to the whole process: other threads see the change while body
  // runs, and two calls must not overlap. body takes over the message and has to hand it back in
  // its result.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    Mlog()->Errorf("Could not access present working directory\n");
    return Fail(std::move(m), MSG_ERR_IO_ERROR, qv::Errorf("getwd: %s", std::strerror(errno)));
  }
  if (::chdir(dir.c_str()) != 0) {
    // errno is put into the status first, because the logging that follows may change it.
    qv::Status e = qv::Errorf("chdir %s: %s", dir, std::strerror(errno));
    Mlog()->Errorf("Unable to cd to directory: %s\n", e);
    return Fail(std::move(m), MSG_ERR_IO_ERROR, e);
  }
  auto r = body(std::move(m));
  // A failure to get back replaces the result of body, even a success, since later relative paths
  // would start from the wrong directory.
  if (::chdir(cwd) != 0) {
    Mlog()->Errorf("Could not restore original working directory\n");
    return Fail(std::move(r.first), MSG_ERR_IO_ERROR, qv::Errorf("chdir %s: %s", std::string(cwd), std::strerror(errno)));
  }
  return r;
}

std::pair<Message, qv::Status> doCollectFiles(Message m) {
  auto v = m.UnpackArg(1);
  if (!v.ok() || !std::holds_alternative<CollectList>(*v)) {
    return Fail(std::move(m), MSG_ERR_ARGS, qv::NewError("CollectList type assertion failed"));
  }
  CollectList c = std::get<CollectList>(*v);
  return InDir(std::move(m), c.Relpath, [&](Message mm) -> std::pair<Message, qv::Status> {
    auto r = oscollector::CollectFiles(c.FileList, c.CommandList, c.WorkingDir, c.Compress, c.ArchiveName, Mlog());
    if (!r.status.ok()) {
      Mlog()->Errorf("Error encountered while creating tarfile: %v", r.status);
      return Fail(std::move(mm), MSG_ERR_IO_ERROR, r.status);
    }
    Mlog()->Debugf("Successfully create tarball: %s", r.path);
    // Alternative 2 is the string, which is the ReturnType that TASKS() lists for CollectFiles.
    mm.Data = Value(std::in_place_index<2>, r.path);
    return {std::move(mm), qv::Status::OK()};
  });
}

std::pair<Message, qv::Status> doStatFiles(Message m) {
  auto v = m.UnpackArg(1);
  if (!v.ok() || !std::holds_alternative<StatList>(*v)) {
    return Fail(std::move(m), MSG_ERR_ARGS, qv::NewError("StatList type assertion failed"));
  }
  StatList sl = std::get<StatList>(*v);
  return InDir(std::move(m), sl.Relpath, [&](Message mm) -> std::pair<Message, qv::Status> {
    FileInfoList out;
    out.Relpath = sl.Relpath;
    for (auto& name : sl.FileList) {
      struct stat st {};
      // stat follows symbolic links, so a link is described by its target. The first name that
      // fails ends the task, and the entries gathered so far are dropped.
      if (::stat(name.c_str(), &st) != 0) {
        qv::Status e = qv::Errorf("stat %s: %s", name, std::strerror(errno));
        Mlog()->Errorf("Unable to stat file %s/%s: %s", sl.Relpath, name, e);
        return Fail(std::move(mm), MSG_ERR_IO_ERROR, e);
      }
      // The modification time is one number in nanoseconds: 2 s and 5 ns give 2000000005.
      out.List.push_back({name, static_cast<int64_t>(st.st_size), static_cast<uint32_t>(st.st_mode),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                          S_ISDIR(st.st_mode)});
    }
    mm.Data = Value(std::move(out));
    return {std::move(mm), qv::Status::OK()};
  });
}

std::pair<Message, qv::Status> doFilepathGlob(Message m) {
  auto pat = m.UnpackStringArg(1);
  if (!pat.ok()) return Fail(std::move(m), MSG_ERR_ARGS, pat.status());
  // An unclosed character class is a malformed pattern.
  int depth = 0;
  // glob has no error code for a malformed pattern, so the brackets are checked here. A backslash
  // skips the next character, and a "]" right after "[", "[!" or "[^" is an ordinary member of the
  // class. Thus "[]a]" is closed by its last character, while "[]a" ends with depth 1 and is
  // refused.
  for (size_t i = 0; i < pat->size(); ++i) {
    char c = (*pat)[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[' && depth == 0) {
      depth = 1;
      if (i + 1 < pat->size() && ((*pat)[i + 1] == '!' || (*pat)[i + 1] == '^')) ++i;
      if (i + 1 < pat->size() && (*pat)[i + 1] == ']') ++i;
    } else if (c == ']' && depth == 1) {
      depth = 0;
    }
  }
  if (depth != 0) {
    Mlog()->Debugln("doFilepathGlob: Bad glob argument supplied: %s", "syntax error in pattern");
    return Fail(std::move(m), MSG_ERR_ARGS, qv::NewError("syntax error in pattern"));
  }
  glob_t g{};
  // glob's own sorting is turned off because the sort below orders by byte value, which does not
  // depend on the locale.
  int rc = ::glob(pat->c_str(), GLOB_NOSORT, nullptr, &g);
  StringList out;
  // A pattern without matches leaves the list empty, and the task still succeeds.
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    std::sort(out.begin(), out.end());
  }
  ::globfree(&g);
  m.Data = Value(std::in_place_index<6>, out);
  return {std::move(m), qv::Status::OK()};
}

std::pair<Message, qv::Status> doRemoveFiles(Message m) {
  auto v = m.UnpackArg(1);
  if (!v.ok() || !std::holds_alternative<StringList>(*v)) {
    return Fail(std::move(m), MSG_ERR_ARGS, qv::NewError("StringList type assertion failed"));
  }
  for (const auto& path : std::get<StringList>(*v)) {
    // A relative path would depend on the worker's current directory. The check runs path by path,
    // so files earlier in the list are already gone when a later path is refused.
    if (path.empty() || path[0] != '/') {
      return Fail(std::move(m), MSG_ERR_ARGS, qv::Errorf("RemoveFiles: %s is not an absolute path", path));
    }
    // A file that does not exist counts as removed, so the same list can be sent twice.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      qv::Status e = qv::Errorf("remove %s: %s", path, std::strerror(errno));
      Mlog()->Errorf("%s", e);
      return Fail(std::move(m), MSG_ERR_IO_ERROR, e);
    }
    Mlog()->Debugf("Removed %s", path);
  }
  return {std::move(m), qv::Status::OK()};
}

}  // namespace

const std::vector<Tasklet>& TASKS() {
  // Each row holds the number, the name, the function, the number of arguments and the position in
  // Value of the reply's Data, or -1 for no Data. StatFiles, for example, takes one argument and
  // returns alternative 7, a FileInfoList. CheckArgs and CheckPayload rely on the last two
  // columns.
  static const std::vector<Tasklet> t = {
      {Sleep, "Sleep", doSleep, 1, -1},
      {Halt, "Halt", doHalt, 0, -1},
      {GetTime, "GetTime", doGetTime, 0, -1},
      {ReturnError, "ReturnError", doReturnError, 1, -1},
      {GetSystemInfo, "GetSystemInfo", doGetSystemInfo, 0, 8},
      {GetGucInfo, "GetGucInfo", doGetGucInfo, 2, 9},
      {CollectFiles, "CollectFiles", doCollectFiles, 1, 2},
      {StatFiles, "StatFiles", doStatFiles, 1, 7},
      {FilepathGlob, "FilepathGlob", doFilepathGlob, 1, 6},
      {RemoveFiles, "RemoveFiles", doRemoveFiles, 1, -1},
  };
  return t;
}

// The pointer stays valid for the life of the process, since it points into the static table. An
// unknown number gives null, which callers have to check.
const Tasklet* TaskByNumber(int n) {
  for (auto& t : TASKS()) {
    if (t.Task == n) return &t;
  }
  return nullptr;
}

// Success is recorded here and not in the operations, which only set a Response through Fail.
// Arguments are checked first, so an operation does not run with a record of the wrong size.
std::pair<Message, qv::Status> Tasklet::RunTasklet(Message m) const {
  if (qv::Status s = m.CheckArgs(); !s.ok()) return Fail(std::move(m), MSG_ERR_ARGS, s);
  auto r = Exec(std::move(m));
  if (r.second.ok()) {
    r.first.Response = MSG_ERR_NONE;
    return r;
  }
  Mlog()->Debugln("Runtasklet(): %s Sequence: %d Response: %s %s", r.first.Taskname(), r.first.Sequence,
                  r.first.ResponseName(), r.second);
  return r;
}

// --------------------------------------------------------------- worker side

namespace {
// Writes arguments for the debug log: a Call1 holding 300 gives "{300}", and maps, lists and
// records are shortened to "{...}".
std::string ArgText(const ArgRecord& a) {
  if (a.index() == 0) return "<nil>";
  auto one = [](const Value& v) -> std::string {
    if (v.index() == 0) return std::to_string(std::get<0>(v));
    if (v.index() == 1) return std::to_string(std::get<1>(v));
    if (v.index() == 2) return std::get<2>(v);
    return "{...}";
  };
  if (auto* c = std::get_if<Call1>(&a)) return "{" + one(c->A) + "}";
  if (auto* c = std::get_if<Call2>(&a)) return "{" + one(c->A) + " " + one(c->B) + "}";
  auto& c = std::get<Call3>(a);
  return "{" + one(c.A) + " " + one(c.B) + " " + one(c.C) + "}";
}
}  // namespace

void StartTaskletClient(worker::RPCTask& task, context::Context ctx) {
  std::string host = rpc::AddressForWorker(task.Worker->ID);
  auto log = Mlog();
  log->Debugln("Calling Tasklet Service Entry on: %s", host);
  auto stub = rpc::TaskletService::NewStub(task.Client);
  rpc::Host h;
  h.set_name(host);
  // Tells the coordinator to end the run. The result of the call is ignored, since there is
  // nothing left to try if it fails.
  auto sendFatal = [&] {
    rpc::IntReply r;
    auto c = rpc::NewCallContext();
    (void)stub->ReturnMessage(c.get(), ToProto(GENERIC_FATAL_MESSAGE), &r);
  };
  {
    rpc::BoolReply r;
    auto c = rpc::NewCallContext();
    grpc::Status s = stub->ReportStarted(c.get(), h, &r);
    if (!s.ok()) {
      sendFatal();
      // Fatalln ends this process, so sendFatal has to come before it.
      log->Fatalln("Error return from ReportStarted: %s", s.error_message());
    }
  }
  // The flag is shared by the whole process and may still be set from an earlier run. It must be
  // cleared before the watching thread starts, or an abort that comes early could be wiped out.
  ShouldHalt = false;
  auto abrt = task.Abrt;
  // Turns an abort into the same flag that Halt sets. The loop reads it only between messages, so
  // a running operation is finished first. The thread is detached and holds its own copy of the
  // pointer, as it may outlive this function.
  std::thread([abrt] {
    abrt->Wait();
    ShouldHalt = true;
  }).detach();
  int last = 0;
  do {
    rpc::TaskletMessage pm;
    auto c = rpc::NewCallContext();
    grpc::Status s = stub->GetMessage(c.get(), h, &pm);
    if (!s.ok()) {
      log->Errorln("Could not get task from coordinator: %s", s.error_message());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // In a do-while loop, continue jumps to the condition, so a halt or abort still ends the
      // loop while the coordinator cannot be reached. The pause above keeps the retries to about
      // one per second.
      continue;
    }
    Message m = FromProto(pm);
    if (m.Sequence != 0) {
      log->Debugln("Got %s %v Sequence: %d from coordinator service", m.Taskname(), ArgText(m.Args), m.Sequence);
    }
    const Tasklet* t = TaskByNumber(m.Task);
    std::pair<Message, qv::Status> r;
    if (!t) {
      // An unknown task is answered with an error instead of being dropped, so that the
      // coordinator's Wait for it ends.
      r = Fail(m, MSG_ERR_ARGS, qv::Errorf("unknown task %d", m.Task));
    } else {
      r = t->RunTasklet(m);
    }
    if (!r.second.ok() && r.first.Response == MSG_ERR_FATAL) {
      log->Errorln("Fatal tasklet error: %s", r.second);
      log->Errorln("Attempting to return fatal to client");
    }
    // Kept outside the loop body for the condition below: a fatal response is still sent back, and
    // only then does the loop end.
    last = r.first.Response;
    rpc::IntReply ir;
    auto c2 = rpc::NewCallContext();
    grpc::Status s2 = stub->ReturnMessage(c2.get(), ToProto(r.first), &ir);
    if (!s2.ok()) log->Errorln("Could not return task from coordinator: %s", s2.error_message());
  } while (!ShouldHalt && last != MSG_ERR_FATAL);
  {
    rpc::BoolReply r;
    auto c = rpc::NewCallContext();
    // Reached after a halt, an abort and a fatal response alike. HaltWorkers waits for this report
    // through finishwg.
    grpc::Status s = stub->ReportFinished(c.get(), h, &r);
    if (!s.ok()) {
      sendFatal();
      log->Errorln("Error return from ReportFinished: %s", s.error_message());
    }
  }
  ctx.Logger->Debugln("Tasklet Service Worker - Finished and exiting");
}

// Uses the same key under which StartTaskletServer registers the service, which ties the two ends
// together.
void RegisterWorkerEntry() { worker::AddWorkerEntry(rpc::kTaskletService, StartTaskletClient); }

// Writes a mode as a type letter and nine permission letters: a directory with 0755 gives
// "drwxr-xr-x". Step i tests bit 8 - i, from the owner's read bit down to the others' execute bit.
// Types other than directory and link keep the "-".
std::string ModeString(uint32_t mode) {
  std::string s = "----------";
  if (S_ISDIR(mode)) s[0] = 'd';
  else if (S_ISLNK(mode)) s[0] = 'L';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[1 + i] = rwx[i];
  }
  return s;
}

}  // namespace tasklet
