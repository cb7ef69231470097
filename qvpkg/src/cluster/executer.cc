#include "qvpkg/src/cluster/executer.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::executer {
namespace {

constexpr const char* kTarget = "qvpkg::cluster::executer";
using command::Command;
using command::CommandResult;
using command::CommandResultMessage;

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

qvpkg::executer::hooks::HookExecutionRole RoleOf(const info::HostInfo& h) {
  using R = qvpkg::executer::hooks::HookExecutionRole;
  if (h.content == -1) return h.role == info::HostRole::Primary ? R::Coordinator : R::Standby;
  return h.role == info::HostRole::Primary ? R::Primary : R::Mirror;
}

// The role of a machine from all the instances it holds: the coordinator's
// (or its standby's) where it holds one, of both kinds where it also holds
// segments.
qvpkg::executer::hooks::HookExecutionRole MachineRole(const std::vector<info::HostInfo>& held) {
  using R = qvpkg::executer::hooks::HookExecutionRole;
  bool coordinator = false, standby = false, segment = false, primary = false;
  for (const auto& h : held) {
    R r = RoleOf(h);
    coordinator |= r == R::Coordinator;
    standby |= r == R::Standby;
    segment |= h.content != -1;
    primary |= r == R::Primary;
  }
  if (coordinator) return segment ? R::CoordinatorSegment : R::Coordinator;
  if (standby) return segment ? R::StandbySegment : R::Standby;
  return primary ? R::Primary : R::Mirror;
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str()); }

}  // namespace

qv::Result<std::string> SELF_EXE_PATH() {
  static std::once_flag once;
  static std::optional<std::string> path;
  std::call_once(once, [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0 && is_utf8(std::string_view(buf, n))) path = std::string(buf, n);
  });
  if (!path) return Error(kErrIo, "failed to determine the path of the running qvpkg program");
  return *path;
}

RemoteExecuterInnerSsh::RemoteExecuterInnerSsh(std::unique_ptr<link::LinkUpSide> link, info::HostInfo host)
    : link_(std::move(link)), hostinfo_(std::move(host)), hook_role_(RoleOf(hostinfo_)), name_(hostinfo_.address) {}

RemoteExecuterInnerSsh::~RemoteExecuterInnerSsh() {
  // Dropped without join: the threads end on their own once their queues
  // close; they own everything they use.
  command_stream_.reset();
  result_stream_.reset();
  if (command_thread_.joinable()) command_thread_.detach();
  if (result_thread_.joinable()) result_thread_.detach();
}

qv::Result<std::unique_ptr<RemoteExecuterInnerSsh>> RemoteExecuterInnerSsh::from_clusterinfo(const info::HostInfo& host) {
  std::string where = host.address + ":22";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.address.c_str(), "22", &hints, &res) != 0 || !res)
    return Error(kErrLink, "unable to resolve domain '" + where + "'");
  char ip[NI_MAXHOST] = "";
  for (addrinfo* a = res; a; a = a->ai_next)
    getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  auto addr = link::SocketAddr::Parse(ip, 22);
  if (!addr.ok()) return addr.status();
  QV_ASSIGN_OR_RETURN(std::string user, info::CURRENT_USER_NAME());
  auto l = link::open_ssh_link(host.address, *addr, user, std::nullopt);
  if (!l.ok()) return Chain(kErrLink, "unable to connect to " + user + "@" + addr->ToString(), l.status());
  return std::make_unique<RemoteExecuterInnerSsh>(std::move(*l), host);
}

std::string RemoteExecuterInnerSsh::detect_path() {
  return TempDir() + "/.qvpkg-network-detect-" + std::to_string(getpid());
}

qv::Status RemoteExecuterInnerSsh::generate_id(uint32_t index) {
  std::string path = detect_path();
  QVPKG_INFO(kTarget, "[{}] generating id = '{}' at '{}'", name_, index, path);
  std::string text = std::to_string(index);
  StringReader r(text);
  return link_->copy_file(r, path);
}

qv::Result<uint32_t> RemoteExecuterInnerSsh::read_id() {
  std::string path = detect_path();
  QV_ASSIGN_OR_RETURN(std::string text, link_->read_file(path));
  QVPKG_INFO(kTarget, "[{}] read id = '{}' at '{}'", name_, text, path);
  auto v = info::ParseInt(text, 0, UINT32_MAX);
  if (!v.ok() || text[0] == '+' || text[0] == '-')
    return Error(kErrLink, "unexpected id format '" + text + "' in '" + name_ + ":" + path + "'");
  return static_cast<uint32_t>(*v);
}

qv::Status RemoteExecuterInnerSsh::delete_id() {
  std::string path = detect_path();
  QVPKG_INFO(kTarget, "[{}] deleting id file at '{}'", name_, path);
  return link_->delete_file(path);
}

qv::Result<std::pair<std::shared_ptr<tui::Receiver<tui::TuiMessage>>, std::shared_ptr<tui::Sender<Command>>>>
RemoteExecuterInnerSsh::bootup(const std::string& program, const std::string& args) {
  QV_ASSIGN_OR_RETURN(auto channel, link_->bootup(program, args));
  auto link_sender = std::make_shared<link::SshLinkUpSideSender>(std::move(channel.first));
  auto link_results = std::make_shared<tui::Receiver<link::LinkResult>>(std::move(channel.second));

  auto commands = std::make_shared<tui::Rendezvous<Command>>();
  auto command_rx = std::make_shared<tui::Receiver<Command>>(commands);
  command_stream_ = std::make_shared<tui::Sender<Command>>(commands);
  std::string host = name_;
  command_thread_ = std::thread([command_rx, link_sender, host]() mutable {
    NameThread("sublink command writer");
    for (;;) {
      Command c;
      if ((*command_rx)->recv(c) != tui::Rendezvous<Command>::RecvStatus::kOk) break;
      bool finish = c.kind == Command::Kind::Finish;
      link::LinkCommand lc{finish, finish ? std::string() : command::ToJson(c)};
      auto back = link_sender->send(std::move(lc));
      if (finish) break;
      if (back) {
        QVPKG_WARN(kTarget, "failed to send command to link layer {}", "the link to " + host + " has ended");
        break;
      }
    }
    command_rx.reset();
  });

  auto messages = std::make_shared<tui::Rendezvous<CommandResultMessage>>();
  auto ui = std::make_shared<tui::Rendezvous<tui::TuiMessage>>();
  result_stream_ = std::make_unique<tui::Receiver<CommandResultMessage>>(messages);
  auto ui_rx = std::make_shared<tui::Receiver<tui::TuiMessage>>(ui);
  auto messages_tx = std::make_shared<tui::Sender<CommandResultMessage>>(messages);
  auto ui_tx = std::make_shared<tui::Sender<tui::TuiMessage>>(ui);
  result_thread_ = std::thread([link_results, messages_tx, ui_tx, host]() mutable {
    NameThread("sublink result read");
    for (;;) {
      link::LinkResult lr;
      if ((*link_results)->recv(lr) != tui::Rendezvous<link::LinkResult>::RecvStatus::kOk) break;
      bool put = true;
      if (lr.user_stop) {
        put = (*messages_tx)->send(CommandResultMessage::Err("\nexited due to SIGINT"));
      } else if (lr.lost) {
        // The link's last word: the step waited for fails with why.
        (void)(*messages_tx)->send(CommandResultMessage::Err(*lr.lost));
        put = false;
      } else {
        auto r = command::CommandResultFromJson(lr.json);
        if (!r.ok()) {
          QVPKG_ERROR(kTarget, "[{}] failed to decode json '{}': {}", host, lr.json, r.status().message());
          break;
        }
        switch (r->kind) {
          case CommandResult::Kind::Finish: put = false; break;
          case CommandResult::Kind::UserStop:
            put = (*messages_tx)->send(CommandResultMessage::Err("\nexited due to SIGINT"));
            break;
          case CommandResult::Kind::TuiMessage: put = (*ui_tx)->send(std::move(r->ui)); break;
          default: put = (*messages_tx)->send(std::move(r->message)); break;
        }
      }
      if (!put) break;
    }
    messages_tx.reset();
    ui_tx.reset();
    link_results.reset();
  });
  return std::make_pair(ui_rx, command_stream_);
}

qv::Status RemoteExecuterInnerSsh::send(Command c) {
  if (!command_stream_) {
    QVPKG_ERROR(kTarget, "unreachable: run bootup_command_thread() first");
    std::abort();
  }
  if (!(*command_stream_)->send(std::move(c))) return link::Linkclosed();
  return qv::Status();
}

qv::Result<CommandResultMessage> RemoteExecuterInnerSsh::wait() {
  if (!result_stream_) {
    QVPKG_ERROR(kTarget, "unreachable: run bootup_command_thread() first");
    std::abort();
  }
  CommandResultMessage m;
  if ((*result_stream_)->recv(m) != tui::Rendezvous<CommandResultMessage>::RecvStatus::kOk) return link::Linkclosed();
  return m;
}

qv::Status RemoteExecuterInnerSsh::join() {
  // Results nobody collected (a step after a failure, an unblock a worker
  // answered) must not hold the reader: without a receiver its send fails.
  result_stream_.reset();
  if (result_thread_.joinable()) result_thread_.join();
  if (command_thread_.joinable()) command_thread_.join();
  return link_->join();
}

qv::Result<Hosts> connect_to_remote(
    tui::TuiController& ui, const std::vector<info::HostInfo>& instances,
    const std::function<qv::Result<std::unique_ptr<RemoteExecuterInnerSsh>>(const info::HostInfo&)>& open) {
  const std::string task = "Detecting network topology";
  ui.task_start_piece(task, 3 * instances.size());
  Hosts all, kept;
  auto run = [&]() -> qv::Status {
    for (const auto& h : instances) {
      auto e = open(h);
      ui.task_report(task, 1);
      if (!e.ok()) return e.status();
      all.push_back(std::move(*e));
    }
    for (size_t i = 0; i < all.size(); ++i) {
      QV_RETURN_IF_ERROR(all[i]->generate_id(static_cast<uint32_t>(i)));
      ui.task_report(task, 1);
    }
    // The instances of one machine all read the id of its last one.
    std::map<uint32_t, std::vector<info::HostInfo>> held;
    for (size_t j = 0; j < all.size(); ++j) {
      QV_ASSIGN_OR_RETURN(uint32_t k, all[j]->read_id());
      ui.task_report(task, 1);
      held[k].push_back(all[j]->hostinfo());
      if (k == j) {
        all[j]->set_hook_role(MachineRole(held[k]));
        (void)all[j]->delete_id();
        kept.push_back(std::move(all[j]));
      }
    }
    return qv::Status();
  };
  qv::Status st = run();
  all.clear();
  QV_RETURN_IF_ERROR(ui.task_finish_result(task, st));
  uint64_t coordinators = 0;
  for (const auto& h : instances) coordinators += h.content == -1;
  ui.prompt_show({tui::TuiText{auto_plural(coordinators, "coordinator", "coordinators") + " and " +
                                   auto_plural(instances.size() - coordinators, "segment instance",
                                               "segment instances") +
                                   " are detected on " + auto_plural(kept.size(), "unique host", "unique hosts") + ".",
                               tui::TuiTextStyle::Green}});
  return kept;
}

MultiRemoteExecuterInner::~MultiRemoteExecuterInner() {
  if (forwarder_ && forwarder_->joinable()) forwarder_->detach();
}

qv::Status MultiRemoteExecuterInner::bootup(const std::string& args, std::optional<std::string> program) {
  if (hosts_.empty()) return Error(kErrLink, "no host to start a remote worker on");
  std::string self;
  if (program) {
    self = *program;
  } else {
    QV_ASSIGN_OR_RETURN(self, SELF_EXE_PATH());
  }
  QVPKG_DEBUG(kTarget, "booting up qvpkg process using '{}' '{}'", self, args);
  std::vector<std::pair<std::shared_ptr<tui::Receiver<tui::TuiMessage>>, std::shared_ptr<tui::Sender<Command>>>> ends;
  for (auto& h : hosts_) {
    QVPKG_INFO(kTarget, "[{}] booting up remote process", h->name());
    std::string role = qvpkg::executer::hooks::Name(h->hook_role());
    QV_ASSIGN_OR_RETURN(auto pair, h->bootup(self, args + " --hook-role " + role));
    ends.push_back(std::move(pair));
  }
  std::shared_ptr<tui::TuiController> ui(ui_->clone());
  forwarder_.emplace([ui, ends]() mutable {
    NameThread("forward remote ui to local ui");
    auto notifier = std::make_shared<tui::Notifier>();
    // The hosts still forwarding: a host whose worker has gone (its host
    // lost, say) leaves the others forwarding until they end too.
    std::vector<tui::Rendezvous<tui::TuiMessage>*> queues;
    std::vector<size_t> host_of;
    for (size_t k = 0; k < ends.size(); ++k) {
      (*ends[k].first)->watch(notifier);
      queues.push_back(&**ends[k].first);
      host_of.push_back(k);
    }
    while (!queues.empty()) {
      tui::TuiMessage m;
      bool closed = false;
      size_t q = tui::recv_any(queues, *notifier, m, closed);
      if (closed) {
        queues.erase(queues.begin() + static_cast<std::ptrdiff_t>(q));
        host_of.erase(host_of.begin() + static_cast<std::ptrdiff_t>(q));
        continue;
      }
      size_t i = host_of[q];
      auto* dialog = std::get_if<tui::DialogShow>(&m);
      if (!dialog) {
        ui->send(std::move(m));
        continue;
      }
      tui::TuiControllerContext ctx;
      ctx.lines_before_dialog = dialog->lines_before_dialog;
      ctx.lines_after_dialog = dialog->lines_after_dialog;
      ctx.indent_spaces = dialog->indent_spaces;
      ui->set_context(ctx);
      auto answer = dialog->identity ? ui->dialog_show_dedup(dialog->dialog, *dialog->identity)
                                     : ui->dialog_show(dialog->dialog);
      // A host whose writer has ended cannot take its answer; the others go on.
      (void)(*ends[i].second)->send(Command::User(tui::TuiAction{answer}));
    }
  });
  return qv::Status();
}

qv::Status MultiRemoteExecuterInner::join() {
  auto ui = ui_->clone();
  const std::string task = "Clean Up";
  ui->task_start_piece(task, hosts_.size());
  // A host whose worker has already ended cannot take Finish; the others are
  // still told, and every host is joined.
  for (auto& h : hosts_) {
    if (auto st = h->send(Command::Finish()); !st.ok()) {
      QVPKG_WARN(kTarget, "[{}] the remote qvpkg has already ended", h->name());
    } else {
      QVPKG_INFO(kTarget, "shutting down remote {}", h->name());
    }
    ui->task_report(task, 1);
  }
  ui->send(tui::TaskFinish{task, tui::TuiTaskStatus::Fine});
  qv::Status first;
  for (auto& h : hosts_) {
    qv::Status st = h->join();
    if (first.ok() && !st.ok()) first = st;
  }
  if (forwarder_) {
    forwarder_->join();
    forwarder_.reset();
  }
  return first;
}

qv::Result<std::vector<std::pair<std::string, CommandResultMessage>>>
MultiRemoteExecuterInner::execute_on_multi_remote_host(const Command& c) {
  // A link that has ended (its worker exited or died) is that host's error.
  for (auto& h : hosts_) {
    if (!h->send(c).ok()) return link::RemoteError(h->name(), "the remote qvpkg has ended");
  }
  std::vector<std::pair<std::string, CommandResultMessage>> out;
  for (auto& h : hosts_) {
    auto m = h->wait();
    if (!m.ok()) return link::RemoteError(h->name(), "the remote qvpkg has ended");
    if (m->kind == CommandResultMessage::Kind::ExecuteResult && m->error)
      return link::RemoteError(h->name(), *m->error);
    out.emplace_back(h->name(), std::move(*m));
  }
  return out;
}

qv::Result<std::vector<std::pair<std::string, CommandResultMessage>>>
MultiRemoteExecuterInner::execute_on_every_remote_host(const Command& c, std::vector<std::string>* failed_hosts) {
  std::vector<bool> sent(hosts_.size(), false);
  std::string failures;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    sent[i] = hosts_[i]->send(c).ok();
    if (!sent[i]) {
      failures += (failures.empty() ? "" : "\n") + ("from " + hosts_[i]->name() + ": the remote qvpkg has ended");
      if (failed_hosts) failed_hosts->push_back(hosts_[i]->name());
    }
  }
  std::vector<std::pair<std::string, CommandResultMessage>> out;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (!sent[i]) continue;
    auto& h = hosts_[i];
    auto m = h->wait();
    std::optional<std::string> failed;
    if (!m.ok()) failed = "the remote qvpkg has ended";
    else if (m->kind == CommandResultMessage::Kind::ExecuteResult && m->error) failed = *m->error;
    if (failed) {
      failures += (failures.empty() ? "" : "\n") + ("from " + h->name() + ": " + *failed);
      if (failed_hosts) failed_hosts->push_back(h->name());
      continue;
    }
    out.emplace_back(h->name(), std::move(*m));
  }
  if (!failures.empty()) return Error(link::kLinkRemoteError, failures);
  return out;
}

qv::Status MultiRemoteExecuterInner::unblock_on_multi_remote_host(const Command& c) {
  for (auto& h : hosts_) QV_RETURN_IF_ERROR(h->send(c));
  return qv::Status();
}

qv::Status AsOperationError(const qv::Status& s, const OperationErrors& e) {
  if (s.ok()) return s;
  int k = KindOf(s);
  if (k == link::kLinkRemoteError) return Chain(e.remote, e.remote_prefix + s.message(), s);
  if (k >= e.first && k <= e.last) return s;
  return Chain(e.link, e.link_prefix + s.message(), s);
}

qv::Status copy_to_every_host(Hosts& hosts, tui::TuiController& ui, const std::string& task,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  std::mutex copied_mu;  // guards copied
  std::vector<std::pair<RemoteExecuterInnerSsh*, std::string>> copied;
  qv::Status result = run_on_every_host(hosts, "distribute package to ", [&](RemoteExecuterInnerSsh& h) {
    for (const auto& f : files) {
      const std::string& local = f.first;
      const std::string& remote = f.second;
      int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return link::IoError(Chain(kErrIo, "failed to open file '" + local + "'", SysError(errno)));
      FdReader file(fd);
      CallbackRead reader(file, [&](const char*, size_t n) { ui.task_report(task, n); });
      QVPKG_INFO(kTarget, "[{}] copying file into '{}'", h.name(), remote);
      qv::Status s = h.cluster_link().copy_file(reader, remote);
      close(fd);
      if (!s.ok()) return s;
      std::lock_guard<std::mutex> l(copied_mu);
      copied.emplace_back(&h, remote);
    }
    return qv::Status();
  });
  if (!result.ok()) {
    for (const auto& c : copied) {
      QVPKG_INFO(kTarget, "[{}] deleting file from '{}'", c.first->name(), c.second);
      if (auto st = c.first->cluster_link().delete_file(c.second); !st.ok()) QVPKG_WARN(kTarget, "{}", DebugForm(st));
    }
  }
  return result;
}

qv::Status run_on_every_host(Hosts& hosts, const std::string& thread_prefix,
                             const std::function<qv::Status(RemoteExecuterInnerSsh&)>& work) {
  std::vector<qv::Status> outcomes(hosts.size());
  std::vector<std::thread> threads;
  threads.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        std::string name = (thread_prefix + hosts[i]->name()).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        outcomes[i] = work(*hosts[i]);
      });
    } catch (const std::system_error&) {
      QVPKG_ERROR(kTarget, "failed to create threads");
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
  for (const auto& s : outcomes)
    if (!s.ok()) return s;
  return qv::Status();
}

}  // namespace qvpkg::cluster::executer
