// The coordinator's machinery behind every cluster operation: one SSH link
// per machine (found by the network-topology detection), one worker per
// machine with two threads of its own, lock-step execution of each step on
// all hosts, and one forwarder that shows every worker's messages and
// dialogs through the coordinator's controller.
//
// Operations speak Commands and receive CommandResultMessages; turning their
// steps into commands and the messages into their own results is theirs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/link/link.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/tui/rendezvous.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::cluster::executer {

// The absolute path of the running program, computed once.
qv::Result<std::string> SELF_EXE_PATH();

// The coordinator's state for one host.
class RemoteExecuterInnerSsh {
 public:
  // Opens the link to "<address>:22" as CURRENT_USER_NAME.
  static qv::Result<std::unique_ptr<RemoteExecuterInnerSsh>> from_clusterinfo(const info::HostInfo& host);
  // Over a link opened elsewhere (tests).
  RemoteExecuterInnerSsh(std::unique_ptr<link::LinkUpSide> link, info::HostInfo host);
  ~RemoteExecuterInnerSsh();

  const std::string& name() const { return name_; }
  const info::HostInfo& hostinfo() const { return hostinfo_; }
  // The hook role of the machine (all its instances), set by connect_to_remote.
  qvpkg::executer::hooks::HookExecutionRole hook_role() const { return hook_role_; }
  void set_hook_role(qvpkg::executer::hooks::HookExecutionRole r) { hook_role_ = r; }
  link::LinkUpSide& cluster_link() { return *link_; }

  // The detection file "<TMPDIR or /tmp>/.qvpkg-network-detect-<pid>".
  static std::string detect_path();
  qv::Status generate_id(uint32_t index);
  qv::Result<uint32_t> read_id();
  qv::Status delete_id();

  // Starts the worker and this host's command writer and result reader.
  // Returns the receiving end of the host's user-interface messages and a
  // sending end of its command queue.
  qv::Result<std::pair<std::shared_ptr<tui::Receiver<tui::TuiMessage>>, std::shared_ptr<tui::Sender<command::Command>>>>
  bootup(const std::string& program, const std::string& args);

  // Puts a command into the host's command queue; Linkclosed when its writer has ended.
  qv::Status send(command::Command c);
  // The host's next step result; Linkclosed when its result reader has ended.
  qv::Result<command::CommandResultMessage> wait();
  // Joins the result reader, the command writer and the link.
  qv::Status join();

 private:
  std::unique_ptr<link::LinkUpSide> link_;
  info::HostInfo hostinfo_;
  qvpkg::executer::hooks::HookExecutionRole hook_role_ = qvpkg::executer::hooks::HookExecutionRole::Mirror;
  std::string name_;
  std::shared_ptr<tui::Sender<command::Command>> command_stream_;
  std::unique_ptr<tui::Receiver<command::CommandResultMessage>> result_stream_;
  std::thread command_thread_, result_thread_;
};

using Hosts = std::vector<std::unique_ptr<RemoteExecuterInnerSsh>>;

// Opens a link per instance (in order), keeps one per machine and shows
// "<n> coordinator(s) and <m> segment instance(s) are detected on <k> unique host(s).".
// `open` opens one instance's link (RemoteExecuterInnerSsh::from_clusterinfo by default).
qv::Result<Hosts> connect_to_remote(
    tui::TuiController& ui, const std::vector<info::HostInfo>& instances,
    const std::function<qv::Result<std::unique_ptr<RemoteExecuterInnerSsh>>(const info::HostInfo&)>& open =
        &RemoteExecuterInnerSsh::from_clusterinfo);

// A failure of the framework as an operation's own error: a remote step's
// failure becomes the operation's `remote` kind, the operation's own kinds
// [first, last] pass unchanged, anything else (a link failure) becomes its
// `link` kind. The prefixes go in front of the message.
struct OperationErrors {
  int remote, link, first, last;
  const char* remote_prefix = "";
  const char* link_prefix = "";
};
qv::Status AsOperationError(const qv::Status& s, const OperationErrors& kinds);

// Runs `work` for every host at once, one thread per host named
// "<thread_prefix><host>", and returns the first failure in host order.
qv::Status run_on_every_host(Hosts& hosts, const std::string& thread_prefix,
                             const std::function<qv::Status(RemoteExecuterInnerSsh&)>& work);

// Copies every local file (first) to its remote path (second) on every host
// at once, one thread per host, reporting the bytes read on `task`. When any
// copy fails, no host keeps any of them: a failed copy removes itself and
// the finished ones are deleted; the first failure in host order is the
// result.
qv::Status copy_to_every_host(Hosts& hosts, tui::TuiController& ui, const std::string& task,
                              const std::vector<std::pair<std::string, std::string>>& files);

// The multi-host core of one operation.
class MultiRemoteExecuterInner {
 public:
  MultiRemoteExecuterInner(std::shared_ptr<tui::TuiController> ui, Hosts hosts)
      : ui_(std::move(ui)), hosts_(std::move(hosts)) {}
  MultiRemoteExecuterInner(MultiRemoteExecuterInner&&) = default;
  ~MultiRemoteExecuterInner();

  // Starts "<program> <args> --hook-role <role>" on every host in turn, then
  // the forwarder. Refused without any host.
  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt);
  // Sends Finish to every host ("Clean Up" task) and joins everything.
  qv::Status join();

  // Sends `c` to every host in host order, then collects every answer in
  // host order. A failed step of a host is RemoteError "from <host>: <text>".
  qv::Result<std::vector<std::pair<std::string, command::CommandResultMessage>>> execute_on_multi_remote_host(
      const command::Command& c);
  // As execute_on_multi_remote_host, but every host's answer is waited for:
  // a failure names every host that failed, one "from <host>: <text>" line
  // each, and `failed` (when given) gets their names.
  qv::Result<std::vector<std::pair<std::string, command::CommandResultMessage>>> execute_on_every_remote_host(
      const command::Command& c, std::vector<std::string>* failed = nullptr);
  // Sends an unblock command to every host.
  qv::Status unblock_on_multi_remote_host(const command::Command& c);

  Hosts& hosts() { return hosts_; }
  tui::TuiController& ui() { return *ui_; }

 private:
  std::shared_ptr<tui::TuiController> ui_;
  Hosts hosts_;
  std::optional<std::thread> forwarder_;
};

}  // namespace qvpkg::cluster::executer
