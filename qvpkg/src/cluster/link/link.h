// The coordinator's end of the SSH link to one host.
//
// No link waits for its host without a bound (LinkDeadlines): connecting
// gives up after the connect time-out, every SSH call that waits for the
// host after the silence time-out, and a started link, idle or not, sends a
// keep-alive that the host answers and fails once nothing at all has come
// from the host for the silence time-out, naming the host.
//
// A link checks the host's key against the user's known-hosts records (an
// unknown or changed key is refused before anything is sent), logs in as the
// user with the SSH agent or the usual key files, offers file operations
// over SFTP, and starts the same program on the host as a remote worker.
// From then on one I/O thread per link owns the main session: it writes the
// commands handed to it (one JSON document per line) and hands every line
// the worker writes to standard output on, re-logging its standard error.
// File operations stay usable; after bootup they run on a second session,
// opened (and host-key checked) on first need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qv/result.h"
#include "qv/status.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/tui/rendezvous.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::link {

// Where a link connects: an IPv4 or IPv6 address and a port.
struct SocketAddr {
  std::string ip;
  uint16_t port = 22;
  // "1.2.3.4:22", "[::1]:22".
  std::string ToString() const;
  // Parses an address text (no host names); AddrParseError otherwise.
  static qv::Result<SocketAddr> Parse(const std::string& ip, uint16_t port);
};

// Quotes one word for a POSIX shell: unchanged when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_quote(std::string_view word);

// How long a link waits for its host, read once from the environment:
// QVPKG_CONNECT_TIMEOUT (seconds, default 10) bounds the TCP connect and the
// SSH handshake; QVPKG_SSH_TIMEOUT (seconds, default 60) is how long a host
// may stay silent. A value that is not a whole number from 1 to 3600 is
// ignored.
struct LinkDeadlines {
  int connect_seconds = 10;
  int silence_seconds = 60;
  // A started link's keep-alive period: a third of the silence time-out.
  int keepalive_seconds() const { return silence_seconds >= 3 ? silence_seconds / 3 : 1; }
};
const LinkDeadlines& link_deadlines();

// What is handed to a started link: a JSON line for the worker, or Finish,
// which ends the I/O thread and is never written.
struct LinkCommand {
  bool finish = false;
  std::string json;  // one JSON document, without its line feed
  static LinkCommand Finish() { return LinkCommand{true, {}}; }
};

// What a started link hands on: one line of the worker's standard output
// (trimmed and checked to be one JSON document), the user's interrupt, or
// the link's own end by a failure (the host silent past its deadline, the
// connection broken): then `lost` says why, and nothing follows.
struct LinkResult {
  bool user_stop = false;
  std::string json;
  std::optional<std::string> lost;
};

class SshLinkUpSide;

// The handle through which commands are handed to a link's I/O thread.
class SshLinkUpSideSender {
 public:
  // Wakes the I/O thread and waits until it takes `command`; when the thread
  // has ended, gives the command back.
  std::optional<LinkCommand> send(LinkCommand command);

 private:
  friend class SshLinkUpSide;
  SshLinkUpSideSender(tui::Sender<LinkCommand> q, std::shared_ptr<int> waker) : q_(std::move(q)), waker_(std::move(waker)) {}
  tui::Sender<LinkCommand> q_;
  std::shared_ptr<int> waker_;  // the eventfd, closed by the I/O thread's owner
};

// The coordinator's end of a link to one host.
class LinkUpSide {
 public:
  virtual ~LinkUpSide() = default;
  virtual void* as_any() = 0;
  // Writes the reader's bytes to `path`. The file is created exclusively
  // with mode 0600; an existing file is replaced only when it is a regular
  // file of the login user. A copy that fails once created is removed; a
  // full file system says "no space left on device".
  virtual qv::Status copy_file(Reader& reader, const std::string& path) = 0;
  virtual qv::Result<std::string> read_file(const std::string& path) = 0;
  virtual qv::Status delete_file(const std::string& path) = 0;
  // False only for no-such-file (a dangling link included); other failures
  // than that are errors.
  virtual qv::Result<bool> file_is_existed(const std::string& path) = 0;
  virtual qv::Result<std::optional<std::string>> file_read_symlink(const std::string& path) = 0;
  // False only for permission-denied, true for a missing file; other
  // failures are errors.
  virtual qv::Result<bool> file_is_writable(const std::string& path) = 0;
  // Copies `path` from `source` to the same path here, streaming through
  // this process, then gives it the source's attributes.
  virtual qv::Status file_copy_from(const std::string& path, LinkUpSide& source, bool truncate,
                                    const std::function<void(size_t)>& progress) = 0;
  virtual qv::Status file_set_attr(const std::string& path, uint32_t permissions) = 0;
  virtual qv::Status file_set_symlink(const std::string& path, const std::string& target) = 0;
  // Makes the directory `path` and its missing parents (mode 0755); an
  // existing directory is success.
  virtual qv::Status file_make_dir(const std::string& path) = 0;
  // Checks "<program> -V" on the host and starts "<program> <args>" there.
  // `args` is already made of shell-quoted words.
  virtual qv::Result<std::pair<SshLinkUpSideSender, tui::Receiver<LinkResult>>> bootup(
      const std::string& program, const std::string& args) = 0;
  // Waits for the I/O thread; its outcome.
  virtual qv::Status join() = 0;
};

struct SshSession;

class SshLinkUpSide final : public LinkUpSide {
 public:
  ~SshLinkUpSide() override;
  void* as_any() override { return this; }
  qv::Status copy_file(Reader& reader, const std::string& path) override;
  qv::Result<std::string> read_file(const std::string& path) override;
  qv::Status delete_file(const std::string& path) override;
  qv::Result<bool> file_is_existed(const std::string& path) override;
  qv::Result<std::optional<std::string>> file_read_symlink(const std::string& path) override;
  qv::Result<bool> file_is_writable(const std::string& path) override;
  qv::Status file_copy_from(const std::string& path, LinkUpSide& source, bool truncate,
                            const std::function<void(size_t)>& progress) override;
  qv::Status file_set_attr(const std::string& path, uint32_t permissions) override;
  qv::Status file_set_symlink(const std::string& path, const std::string& target) override;
  qv::Status file_make_dir(const std::string& path) override;
  qv::Result<std::pair<SshLinkUpSideSender, tui::Receiver<LinkResult>>> bootup(
      const std::string& program, const std::string& args) override;
  qv::Status join() override;

  const std::string& host() const { return host_; }

 private:
  friend qv::Result<std::unique_ptr<SshLinkUpSide>> open_ssh_link(const std::string&, const SocketAddr&,
                                                                   std::optional<std::string>,
                                                                   std::optional<std::string>);
  struct Sftp;
  // The session file operations use now (main before bootup, second after).
  qv::Result<std::shared_ptr<SshSession>> FileSession();
  qv::Result<uint32_t> LoginUid(Sftp& sftp);

  SocketAddr addr_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string host_;
  std::shared_ptr<SshSession> session_;
  std::mutex sftp_mu_;  // guards second_ and started_
  std::shared_ptr<SshSession> second_;
  bool started_ = false;
  std::optional<std::thread> io_thread_;
  std::shared_ptr<qv::Status> io_outcome_;
  std::shared_ptr<int> waker_;
};

// Connects (within the connect time-out), checks the host key, and logs in. `host` names the host in messages.
qv::Result<std::unique_ptr<SshLinkUpSide>> open_ssh_link(const std::string& host, const SocketAddr& addr,
                                                         std::optional<std::string> user,
                                                         std::optional<std::string> password);

}  // namespace qvpkg::cluster::link
