/*
 * Carries a cluster operation to one host over SSH: it connects, verifies the host key,
 * authenticates, offers file operations over SFTP and runs the remote worker with JSON lines on
 * its standard streams. Opening a link yields one session in blocking mode, which file operations
 * share under its lock. Once bootup has started the worker, that session turns non-blocking and
 * belongs to an I/O thread, and file operations move to a second connection opened on first need.
 * The thread sleeps in epoll, is woken through an eventfd for commands, passes results back
 * through a rendezvous, and fails the link when the host stays silent too long. join collects the
 * thread's outcome, and destroying an unjoined link cuts the connection to end the thread.
 */
#include "qvpkg/src/cluster/link/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/rlog.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg::cluster::link {

// One SSH connection: the socket and the libssh2 session over it.
struct SshSession {
  // Owned from the moment it is assigned: the destructor closes it, so an error return after that
  // needs no close of its own.
  int fd = -1;
  LIBSSH2_SESSION* s = nullptr;
  std::mutex mu;  // serialises the file operations that use this session
  // When bytes last came from the host (steady clock, milliseconds): every
  // read of the session's socket goes through CountingRecv.
  std::atomic<int64_t> last_heard_ms{0};
  ~SshSession() {
    // The I/O thread leaves the session non-blocking, and in that mode the disconnect message
    // could be given up half sent. The socket is closed last because libssh2 still writes to it
    // here.
    if (s) {
      libssh2_session_set_blocking(s, 1);
      libssh2_session_disconnect(s, "qvpkg link closed");
      libssh2_session_free(s);
    }
    if (fd >= 0) ::close(fd);
  }
};

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libssh2's socket reader, noting when the host was last heard from.
LIBSSH2_RECV_FUNC(CountingRecv) {
  ssize_t n = ::recv(socket, buffer, length, flags);
  // libssh2 expects a negated errno from a receive callback, not -1. That is how it tells "would
  // block" from a broken connection.
  if (n < 0) return -errno;
  // The session's abstract pointer is the SshSession itself, set in open_ssh_link before this
  // callback is registered. An end of stream (0) does not count as hearing from the host.
  if (n > 0) static_cast<SshSession*>(*abstract)->last_heard_ms.store(NowMs());
  return n;
}

// Accepts whole numbers from 1 to 3600 and otherwise uses the fallback without a message: "45"
// gives 45, while "45s", "0" and "7200" give the fallback. An out-of-range number saturates in
// strtol and so fails the upper bound too.
int SecondsFromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 3600) return fallback;
  return static_cast<int>(n);
}

constexpr const char* kTarget = "qvpkg::cluster::link";
// Status codes of the SFTP protocol, compared with what Sftp::status returns. They are not
// libssh2's own error codes, which are negative.
constexpr int kSftpNoSuchFile = 2;
constexpr int kSftpPermissionDenied = 3;
constexpr int kSftpFailure = 4;
constexpr const char* kVersion = "qvpkg 2.2.1";

// Paths relative to the home directory, tried in this order until one authenticates.
const char* const kKeyFiles[] = {".ssh/id_rsa",        ".ssh/id_ecdsa", ".ssh/id_ecdsa_sk", ".ssh/id_ed25519",
                                 ".ssh/id_ed25519_sk", ".ssh/id_xmss",  ".ssh/id_dsa"};

// The hint is used when the session has recorded no error of its own, as may happen when a call
// reports its code only through its return value. Call this before another libssh2 call on the
// session, which may replace the recorded error.
std::string SessionErrorText(LIBSSH2_SESSION* s, int code_hint = 0) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(s, &msg, &len, 0);
  if (code == 0) code = code_hint;
  return fmt::format("{} (libssh2 error {})", msg && len ? std::string(msg, len) : "unknown error", code);
}

std::string SftpErrorText(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) {
  std::string text = SessionErrorText(s);
  // The channel's status describes the failure only when the session's last error is an SFTP
  // protocol one. After a socket error, for instance, it would be left over from an earlier
  // request.
  if (sftp && libssh2_session_last_errno(s) == LIBSSH2_ERROR_SFTP_PROTOCOL)
    text += fmt::format(", SFTP status {}", libssh2_sftp_last_error(sftp));
  return text;
}

qv::Status SshFailure(LIBSSH2_SESSION* s) { return SshError(SessionErrorText(s)); }

qv::Status IoFailure(std::string message, const qv::Status& cause) {
  return Chain(kLinkIoError, std::move(message), cause);
}
qv::Status IoSys(std::string message, int errnum) { return Chain(kLinkIoError, std::move(message), SysError(errnum)); }
qv::Status IoFailure(std::string message, std::string cause) {
  return IoFailure(std::move(message), qv::NewError(std::move(cause), kErrIo));
}

// An unset HOME, or one that is not UTF-8, falls back to the root directory, so the known-hosts
// path becomes "//.ssh/known_hosts".
std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !is_utf8(h)) return "/";
  return h;
}

int LibInit() {
  // libssh2_init is not thread-safe, but the initialisation of a function-local static is. Links
  // opened from several threads therefore share one call and its result.
  static const int rc = libssh2_init(0);
  return rc;
}

// Translates the key type reported by the session into the bits the known-hosts lookup uses, since
// the library numbers the two differently. The lookup can then be confined to records of the same
// key type.
int KnownHostKeyMask(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// Reads an OpenSSH known-hosts file into `known`, line by line as the
// library's own reader does; a plain host field of one or two characters
// ("h1") would be taken for a hashed one and dropped, so it is handed over
// as the list of that name twice. -1 when the file cannot be read.
int ReadKnownHosts(LIBSSH2_KNOWNHOSTS* known, const std::string& path) {
  std::ifstream in(path);
  if (!in) return -1;
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t field = b;
    if (line[b] == '@') {  // a marker comes before the host field
      field = line.find_first_of(" \t", b);
      if (field != std::string::npos) field = line.find_first_not_of(" \t", field);
    }
    // A field starting with '|' is a real hashed entry and must reach the library unchanged.
    if (field != std::string::npos && line[field] != '|') {
      size_t end = line.find_first_of(" \t", field);
      // Rewrites "h1 ssh-rsa ..." to "h1,h1 ssh-rsa ...", while "db1 ssh-rsa ..." stays as it is.
      // A line with nothing after the host field is also left alone and goes to the library
      // unchanged.
      if (end != std::string::npos && end - field <= 2) {
        std::string name = line.substr(field, end - field);
        line.replace(field, end - field, name + "," + name);
      }
    }
    // A line the library cannot parse is skipped, as its file reader does.
    (void)libssh2_knownhost_readline(known, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  return 0;
}

// The host's key must be recorded in the user's known hosts under the name
// the host was given by or under its address, each plain or as
// "[name]:port", hashed or not. A record of either that holds another key
// refuses the host, whatever the other says.
qv::Status CheckHostKey(LIBSSH2_SESSION* s, const std::string& host, const SocketAddr& addr) {
  size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s, &len, &type);
  if (!key) return SshFailure(s);
  std::string path = HomeDir() + "/.ssh/known_hosts";
  LIBSSH2_KNOWNHOSTS* known = libssh2_knownhost_init(s);
  if (!known) return SshFailure(s);
  qv::Status st;
  if (ReadKnownHosts(known, path) < 0) {
    st = IoFailure(fmt::format("host key of '{}' cannot be verified: failed to read '{}'", host, path),
                   SessionErrorText(s));
  } else {
    int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | KnownHostKeyMask(type);
    std::vector<std::string> names = {addr.ip};
    // The given name is looked up before the address, so a mismatch message names the host as the
    // user wrote it when both records differ. When the host was given by its address, one lookup
    // is enough.
    if (!host.empty() && host != addr.ip) names.insert(names.begin(), host);
    bool matched = false;
    for (const auto& name : names) {
      libssh2_knownhost* found = nullptr;
      int r = libssh2_knownhost_checkp(known, name.c_str(), addr.port, key, len, mask, &found);
      if (r == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
        st = IoFailure(fmt::format("host key verification failed for '{}'", host),
                       fmt::format("the key offered by {} differs from its record for '{}' in '{}'", addr.ToString(),
                                   name, path));
        break;
      }
      if (r == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
        // A match does not end the loop: the other name must still be checked, because a differing
        // key recorded there overrides the match.
        matched = true;
      } else if (r != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
        st = IoFailure(fmt::format("host key verification failed for '{}'", host), SessionErrorText(s));
        break;
      }
    }
    // Without the first test, a mismatch or lookup error already stored in st would be replaced by
    // the milder "no key is recorded".
    if (st.ok() && !matched)
      st = IoFailure(fmt::format("host key verification failed for '{}'", host),
                     fmt::format("no key of {} is recorded in '{}'", host == addr.ip ? addr.ip : host + " or " + addr.ip,
                                 path));
  }
  libssh2_knownhost_free(known);
  return st;
}

// Connects with a time limit by starting the connect in non-blocking mode and polling for its end.
// The address must be numeric, as SocketAddr::Parse ensures, since no name is resolved here. The
// caller owns the returned descriptor.
qv::Result<int> ConnectTcp(const SocketAddr& addr) {
  sockaddr_storage ss{};
  socklen_t sl = 0;
  int family = AF_INET;
  if (addr.ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = family = AF_INET6;
    a6->sin6_port = htons(addr.port);
    inet_pton(AF_INET6, addr.ip.c_str(), &a6->sin6_addr);
    sl = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(addr.port);
    inet_pton(AF_INET, addr.ip.c_str(), &a4->sin_addr);
    sl = sizeof *a4;
  }
  std::string what = "failed to create TCP connection for '" + addr.ToString() + "'";
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return IoSys(what, errno);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return IoSys(what, e);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    // A signal restarts the wait with the full time-out. The largest value accepted from the
    // environment, 3600 s, becomes 3,600,000 ms, which still fits poll's int argument.
    do n = ::poll(&p, 1, link_deadlines().connect_seconds * 1000);
    while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t el = sizeof err;
    if (n == 0) err = ETIMEDOUT;
    else if (n < 0) err = errno;
    else getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::close(fd);
      return IoSys(what, err);
    }
  }
  // Non-blocking mode served the timed connect alone, so the socket is handed on in ordinary
  // blocking mode.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Agent step: the first error met, or OK when authenticated.
qv::Status AgentAuth(LIBSSH2_SESSION* s, const std::string& user) {
  LIBSSH2_AGENT* agent = libssh2_agent_init(s);
  if (!agent) return SshFailure(s);
  qv::Status err;
  bool ok = false;
  if (libssh2_agent_connect(agent) != 0 || libssh2_agent_list_identities(agent) != 0) {
    err = SshFailure(s);
  } else {
    libssh2_agent_publickey* prev = nullptr;
    libssh2_agent_publickey* id = nullptr;
    bool any = false;
    // A null prev asks for the first identity, and passing the one just tried asks for its
    // successor. The loop ends when the list is exhausted.
    while (libssh2_agent_get_identity(agent, &id, prev) == 0) {
      any = true;
      std::string comment = id->comment ? id->comment : "";
      if (libssh2_agent_userauth(agent, user.c_str(), id) == 0) {
        QVPKG_INFO(kTarget, "succeed with public key {}", comment);
        ok = true;
        break;
      }
      err = SshFailure(s);
      QVPKG_INFO(kTarget, "tried public key {}, but {}", comment, err.message());
      prev = id;
    }
    // An agent that holds no keys would otherwise leave err OK although nobody was authenticated,
    // and the caller would take that for success.
    if (!any) err = SshError(fmt::format("no identity in the SSH agent (libssh2 error {})", LIBSSH2_ERROR_METHOD_NONE));
    libssh2_agent_disconnect(agent);
  }
  libssh2_agent_free(agent);
  return ok ? qv::Status() : err;
}

// Closes the remote handle on every return path. Code that closes the handle early must set h to
// null, or it is closed twice. Declare it after the Sftp it was opened on, so that it is closed
// before that channel is shut down.
struct SftpHandle {
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  ~SftpHandle() {
    if (h) libssh2_sftp_close_handle(h);
  }
};

}  // namespace

const LinkDeadlines& link_deadlines() {
  // The environment is read once, on first use. Changing the variables later in the process has no
  // effect, and all links share the same limits.
  static const LinkDeadlines d = [] {
    LinkDeadlines v;
    v.connect_seconds = SecondsFromEnv("QVPKG_CONNECT_TIMEOUT", v.connect_seconds);
    v.silence_seconds = SecondsFromEnv("QVPKG_SSH_TIMEOUT", v.silence_seconds);
    return v;
  }();
  return d;
}

std::string SocketAddr::ToString() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Accepts numeric IPv4 and IPv6 addresses; a host name such as "db1" is an error. ConnectTcp
// relies on this and does not check its own address conversion.
qv::Result<SocketAddr> SocketAddr::Parse(const std::string& ip, uint16_t port) {
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1 || inet_pton(AF_INET6, ip.c_str(), &a6) == 1)
    return SocketAddr{ip, port};
  return AddrParseError(qv::NewError("invalid IP address syntax"));
}

// Returns a word made of ordinary characters unchanged and puts others in single quotes. An
// embedded quote closes the string, is added escaped, and reopens it: it's becomes 'it'\''s'. An
// empty word becomes '', so that it still counts as an argument to the remote shell.
std::string shell_quote(std::string_view word) {
  bool plain = !word.empty();
  for (unsigned char c : word)
    if (!(std::isalnum(c) || std::strchr("_@%+=:,./-", c))) plain = false;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An SFTP channel on a session, with the session's lock held.
struct SshLinkUpSide::Sftp {
  // The order of these fields matters. The destructor body shuts the channel down while the lock
  // is still held, then the lock is released, and the session reference goes last, so the mutex
  // outlives its lock.
  std::shared_ptr<SshSession> session;
  std::unique_lock<std::mutex> lock;
  LIBSSH2_SFTP* sftp = nullptr;
  ~Sftp() {
    if (sftp) libssh2_sftp_shutdown(sftp);
  }
  LIBSSH2_SESSION* s() const { return session->s; }
  std::string error() const { return SftpErrorText(session->s, sftp); }
  // Gives the SFTP status of the last failure, or -1 when the failure was not reported by the SFTP
  // server. Callers can compare it with the status constants without mistaking a lost connection
  // for a missing file.
  int status() const {
    return libssh2_session_last_errno(session->s) == LIBSSH2_ERROR_SFTP_PROTOCOL ? (int)libssh2_sftp_last_error(sftp)
                                                                                : -1;
  }
};

// Authentication is tried by password, then agent, then key files, and stops at the first success.
// A failure at any point before the link object is built simply returns: the session object
// releases the socket and the libssh2 state.
qv::Result<std::unique_ptr<SshLinkUpSide>> open_ssh_link(const std::string& host, const SocketAddr& addr,
                                                         std::optional<std::string> user,
                                                         std::optional<std::string> password) {
  if (LibInit() != 0) return SshError("libssh2 initialisation failed");
  QVPKG_INFO(kTarget, "creating TCP connection to {}", host);
  QV_ASSIGN_OR_RETURN(int fd, ConnectTcp(addr));
  auto session = std::make_shared<SshSession>();
  session->fd = fd;
  QVPKG_DEBUG(kTarget, "doing SSH handshake for {}", host);
  session->s = libssh2_session_init();
  if (!session->s) return SshError("failed to create an SSH session");
  // Starts the silence clock at the connection, so that it does not hold 0 until the first bytes
  // arrive.
  session->last_heard_ms.store(NowMs());
  *libssh2_session_abstract(session->s) = session.get();
  libssh2_session_callback_set(session->s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&CountingRecv));
  libssh2_session_set_blocking(session->s, 1);
  // A host that takes the connection but never speaks SSH gets the connect
  // time-out; from then on every blocking call waits at most the silence one.
  libssh2_session_set_timeout(session->s, link_deadlines().connect_seconds * 1000L);
  if (libssh2_session_handshake(session->s, fd) != 0) return SshFailure(session->s);
  libssh2_session_set_timeout(session->s, link_deadlines().silence_seconds * 1000L);
  // This must stay before authentication: a password or signature must not go to a host whose key
  // has not been verified.
  if (auto st = CheckHostKey(session->s, host, addr); !st.ok()) {
    QVPKG_ERROR(kTarget, "{}", DebugForm(st));
    return st;
  }

  qv::Status first;
  // Keeps the first error for the final report. Without a password that is the agent's error, even
  // if the key files fail afterwards for other reasons, and those later errors appear only in the
  // log.
  auto note = [&](const qv::Status& e) {
    if (first.ok()) first = e;
  };
  LIBSSH2_SESSION* s = session->s;
  // Both are needed. Without a user none of the three methods runs, and the link fails with the
  // general authentication error below.
  if (user && password) {
    if (libssh2_userauth_password(s, user->c_str(), password->c_str()) == 0) {
      QVPKG_INFO(kTarget, "successful SSH authentication using password");
    } else {
      auto e = SshFailure(s);
      QVPKG_INFO(kTarget, "using password for username {}, but {}", *user, e.message());
      note(e);
    }
  }
  if (user && !libssh2_userauth_authenticated(s)) {
    auto e = AgentAuth(s, *user);
    if (!e.ok()) {
      QVPKG_INFO(kTarget,
                 "tried to connect with ssh-agent for host '{}' but failed, this might be expected if the "
                 "ssh-agent is not set up yet.",
                 addr.ToString());
      note(e);
    }
  }
  if (user && !libssh2_userauth_authenticated(s)) {
    std::string home = HomeDir();
    for (const char* name : kKeyFiles) {
      std::string path = home + "/" + name;
      // No passphrase is passed, so a key file protected by one fails here and the next file is
      // tried. A missing file is handled the same way, as one more noted error.
      if (libssh2_userauth_publickey_fromfile(s, user->c_str(), nullptr, path.c_str(), nullptr) == 0) {
        QVPKG_INFO(kTarget, "succeed with public key '{}'", path);
        break;
      }
      auto e = SshFailure(s);
      QVPKG_INFO(kTarget, "tried to use public key {}, but got {}", path, e.message());
      note(e);
    }
  }
  if (!libssh2_userauth_authenticated(s)) {
    if (first.ok()) first = SshError(fmt::format("authentication failed (libssh2 error {})",
                                                 LIBSSH2_ERROR_AUTHENTICATION_FAILED));
    QVPKG_ERROR(kTarget, "failed to perform ssh authentication. '{}@{}': {}", user.value_or("no_username"),
                addr.ToString(), first.message());
    return first;
  }
  auto link = std::unique_ptr<SshLinkUpSide>(new SshLinkUpSide());
  // Name, address and credentials are kept because FileSession may have to open a second
  // connection later with the same data.
  link->addr_ = addr;
  link->user_ = std::move(user);
  link->password_ = std::move(password);
  link->host_ = host;
  link->session_ = std::move(session);
  return link;
}

SshLinkUpSide::~SshLinkUpSide() {
  // A link dropped without join (a run ended by an error or an interrupt)
  // still has its I/O thread inside libssh2. Left running, it would use the
  // session and the crypto library while the program's exit tears them down.
  // Its worker may never answer a close (it may wait for its host's lock), so
  // the connection is cut: every pending SSH call of the thread fails at
  // once, the thread ends, and it is joined before the link is gone.
  if (io_thread_ && io_thread_->joinable()) {
    // The socket is shut down but not closed: the descriptor still belongs to the session, and
    // closing it here would let its number be reused while the thread is still working with it.
    if (session_ && session_->fd >= 0) ::shutdown(session_->fd, SHUT_RDWR);
    io_thread_->join();
  }
}

// Chooses the connection for file work. Before bootup it is the link's own session; afterwards
// that one is non-blocking and used by the I/O thread, so a second one is opened once and kept.
// The lock is held while connecting, so that simultaneous callers end up sharing it. A failed
// attempt stores nothing and the next call tries again.
qv::Result<std::shared_ptr<SshSession>> SshLinkUpSide::FileSession() {
  std::lock_guard<std::mutex> l(sftp_mu_);
  if (!started_) return session_;
  if (!second_) {
    QV_ASSIGN_OR_RETURN(auto other, open_ssh_link(host_, addr_, user_, password_));
    // The temporary link is destroyed here, but it has no I/O thread, so its destructor leaves the
    // connection alone and the shared session lives on.
    second_ = other->session_;
  }
  return second_;
}

// Opens an SFTP channel on the current file session and holds its lock.
#define QVPKG_OPEN_SFTP(var)                                      \
  Sftp var;                                                       \
  {                                                               \
    auto sess_ = FileSession();                                   \
    if (!sess_.ok()) return sess_.status();                       \
    var.session = *sess_;                                         \
    var.lock = std::unique_lock<std::mutex>(var.session->mu);     \
    var.sftp = libssh2_sftp_init(var.session->s);                 \
    if (!var.sftp) return SshFailure(var.session->s);             \
  }

// SFTP has no request for the user's own id, so the owner of the starting directory stands for it.
// A server that does not report owners gives an error, not a guess.
qv::Result<uint32_t> SshLinkUpSide::LoginUid(Sftp& sftp) {
  // The SFTP server starts in the login user's home directory.
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp.sftp, ".", 1, LIBSSH2_SFTP_STAT, &a) != 0 || !(a.flags & LIBSSH2_SFTP_ATTR_UIDGID))
    return SshError(sftp.error());
  return static_cast<uint32_t>(a.uid);
}

// Creates the file exclusively and fills it from the reader. An existing regular file of the login
// user is removed and created anew, and a read or write error removes the partial copy, so a
// failed call does not leave a truncated file that looks complete, provided the removal succeeds.
qv::Status SshLinkUpSide::copy_file(Reader& reader, const std::string& path) {
  QVPKG_DEBUG(kTarget, "copying file to '{}:{}'", host_, path);
  QVPKG_OPEN_SFTP(sftp);
  std::string where = host_ + ":" + path;
  // The exclusive flag makes the server refuse an existing path, a symbolic link included, so the
  // data is not written through something already there. Mode 0600 keeps the copy private to the
  // login user.
  auto open_excl = [&] {
    return libssh2_sftp_open_ex(sftp.sftp, path.data(), path.size(),
                                LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0600,
                                LIBSSH2_SFTP_OPENFILE);
  };
  SftpHandle f{open_excl()};
  if (!f.h) {
    // Replace only a regular file that belongs to the login user.
    LIBSSH2_SFTP_ATTRIBUTES a{};
    if (libssh2_sftp_stat_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_SFTP_LSTAT, &a) != 0)
      return IoFailure("failed to create file '" + where + "'", sftp.error());
    QV_ASSIGN_OR_RETURN(uint32_t uid, LoginUid(sftp));
    // The attributes come from LSTAT, so a link is judged as a link and not by its target. Absent
    // permissions read as 0, which is not a regular file, and absent owner data is refused too.
    if (!LIBSSH2_SFTP_S_ISREG(a.permissions) || !(a.flags & LIBSSH2_SFTP_ATTR_UIDGID) || a.uid != uid)
      return IoFailure("failed to create file '" + where + "'",
                       "an existing path that is not a regular file of the login user is not replaced");
    if (libssh2_sftp_unlink_ex(sftp.sftp, path.data(), path.size()) != 0)
      return IoFailure("failed to create file '" + where + "'", sftp.error());
    // The second attempt is exclusive as well: if something appeared at the path after the
    // removal, the copy fails and leaves it in place.
    f.h = open_excl();
    if (!f.h) return IoFailure("failed to create file '" + where + "'", sftp.error());
  }
  // The SFTP writer keeps as many packets in flight as one call's buffer
  // holds: a large, full buffer per call keeps the link busy.
  std::vector<char> buf(1 << 20);
  for (bool end = false; !end;) {
    size_t len = 0;
    // Short reads are gathered until the buffer is full or the reader returns 0. A file of 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB. One of exactly 1 MiB needs a second pass that reads nothing
    // and writes nothing.
    while (len < buf.size()) {
      auto n = reader.Read(buf.data() + len, buf.size() - len);
      if (!n.ok()) {
        libssh2_sftp_close_handle(f.h);
        // Cleared because the handle's destructor would otherwise close it a second time.
        f.h = nullptr;
        (void)libssh2_sftp_unlink_ex(sftp.sftp, path.data(), path.size());
        return IoFailure("failed to write file '" + where + "'", n.status());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      len += *n;
    }
    size_t off = 0;
    while (off < len) {
      // One call may accept less than it was offered, so the loop advances by the amount taken
      // until the buffer is through.
      ssize_t w = libssh2_sftp_write(f.h, buf.data() + off, len - off);
      if (w < 0) {
        // The server's protocol has no code for a full disk (only a
        // generic failure): the file system's free space tells.
        std::string why = sftp.error();
        LIBSSH2_SFTP_STATVFS fs{};
        bool full = sftp.status() == kSftpFailure && libssh2_sftp_fstatvfs(f.h, &fs) == 0 && fs.f_bavail == 0;
        // What was written of the copy is this call's own: it goes.
        libssh2_sftp_close_handle(f.h);
        f.h = nullptr;
        (void)libssh2_sftp_unlink_ex(sftp.sftp, path.data(), path.size());
        return IoFailure("failed to write file '" + where + "'" + (full ? ": no space left on device" : ""), why);
      }
      off += static_cast<size_t>(w);
    }
  }
  return qv::Status();
}

qv::Result<std::string> SshLinkUpSide::read_file(const std::string& path) {
  QVPKG_DEBUG(kTarget, "reading file from '{}:{}'", host_, path);
  QVPKG_OPEN_SFTP(sftp);
  std::string where = host_ + ":" + path;
  SftpHandle f{libssh2_sftp_open_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_FXF_READ, 0,
                                    LIBSSH2_SFTP_OPENFILE)};
  if (!f.h) return IoFailure("failed to open file '" + where + "'", sftp.error());
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_fstat_ex(f.h, &a, 0) != 0) return SshError(sftp.error());
  std::string out;
  // The reported size only sizes the buffer in advance, capped at 64 MiB (1 << 26) so that a huge
  // or wrong value cannot force a large allocation. The loop below reads to the real end of the
  // file.
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.reserve(std::min<uint64_t>(a.filesize, 1 << 26));
  char buf[32768];
  for (;;) {
    ssize_t n = libssh2_sftp_read(f.h, buf, sizeof buf);
    if (n < 0) return IoFailure("failed to read file from '" + where + "'", sftp.error());
    if (n == 0) break;
    out.append(buf, n);
  }
  // Checked on the complete content, because a multi-byte character may be split between two
  // reads.
  if (!is_utf8(out)) return IoFailure("failed to read file from '" + where + "'", "stream did not contain valid UTF-8");
  return out;
}

qv::Status SshLinkUpSide::delete_file(const std::string& path) {
  QVPKG_DEBUG(kTarget, "deleting file at '{}:{}'", host_, path);
  QVPKG_OPEN_SFTP(sftp);
  if (libssh2_sftp_unlink_ex(sftp.sftp, path.data(), path.size()) != 0)
    return IoFailure("failed to delete file at '" + host_ + ":" + path + "'", sftp.error());
  return qv::Status();
}

// The request follows symbolic links, so a link whose target is missing counts as absent. Only the
// "no such file" status means false; a refused or failed request is an error and not a "no".
qv::Result<bool> SshLinkUpSide::file_is_existed(const std::string& path) {
  QVPKG_INFO(kTarget, "checking that '{}' exists on '{}'", path, host_);
  QVPKG_OPEN_SFTP(sftp);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_SFTP_STAT, &a) == 0) return true;
  if (sftp.status() == kSftpNoSuchFile) return false;
  return IoFailure("failed to check that '" + host_ + ":" + path + "' exists", sftp.error());
}

qv::Result<bool> SshLinkUpSide::file_is_writable(const std::string& path) {
  QVPKG_INFO(kTarget, "checking that '{}' is writable on '{}'", path, host_);
  QVPKG_OPEN_SFTP(sftp);
  // Tests by opening for writing, without the create or truncate flags, so an existing file keeps
  // its content and a missing one is not created.
  SftpHandle f{libssh2_sftp_open_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_FXF_WRITE, 0644,
                                    LIBSSH2_SFTP_OPENFILE)};
  if (f.h) return true;
  int st = sftp.status();
  if (st == kSftpPermissionDenied) return false;
  // A file that does not exist yet is reported as writable; its directory is not tested.
  if (st == kSftpNoSuchFile) return true;
  return IoFailure("failed to check that '" + host_ + ":" + path + "' is writable", sftp.error());
}

// An empty optional means the path is not a symbolic link, and it is also the answer when the path
// is missing or cannot be examined. An error is returned only when a known link cannot be read.
qv::Result<std::optional<std::string>> SshLinkUpSide::file_read_symlink(const std::string& path) {
  QVPKG_OPEN_SFTP(sftp);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_SFTP_LSTAT, &a) != 0 ||
      !(a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !LIBSSH2_SFTP_S_ISLNK(a.permissions))
    return std::optional<std::string>();
  char buf[4096];
  int n = libssh2_sftp_symlink_ex(sftp.sftp, path.data(), path.size(), buf, sizeof buf, LIBSSH2_SFTP_READLINK);
  if (n < 0) return IoFailure("failed to readlink '" + host_ + ":" + path + "'", sftp.error());
  return std::optional<std::string>(lossy_utf8(std::string_view(buf, n)));
}

qv::Status SshLinkUpSide::file_set_attr(const std::string& path, uint32_t permissions) {
  QVPKG_OPEN_SFTP(sftp);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  // The flags name the fields to be changed. With permissions alone, size, owner and times on the
  // server stay as they are.
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = permissions;
  if (libssh2_sftp_stat_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_SFTP_SETSTAT, &a) != 0)
    return IoFailure("failed to set attr for file '" + host_ + ":" + path + "'", sftp.error());
  return qv::Status();
}

namespace {
// Creates missing parents first, by recursion. For "/a/b/c" with only "/a" present, the calls
// descend to "/a", find it, then create "/a/b" and finally "/a/b/c". An empty path means there is
// nothing to create.
qv::Status MkdirAll(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& dir) {
  if (dir.empty()) return qv::Status();
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp, dir.data(), dir.size(), LIBSSH2_SFTP_STAT, &a) == 0) return qv::Status();
  // Only "no such file" leads to creation. Another error, such as a refused permission, is
  // returned, since creating directories would not cure it.
  if (libssh2_session_last_errno(s) != LIBSSH2_ERROR_SFTP_PROTOCOL || libssh2_sftp_last_error(sftp) != kSftpNoSuchFile)
    return SshError(SftpErrorText(s, sftp));
  size_t slash = dir.find_last_of('/');
  // Stops before the root: for "/a" the slash is at position 0 and there is no parent left to
  // create.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(s, sftp, dir.substr(0, slash)); !st.ok()) return st;
  }
  if (libssh2_sftp_mkdir_ex(sftp, dir.data(), dir.size(), 0755) != 0) return SshError(SftpErrorText(s, sftp));
  return qv::Status();
}
// "/a/b" gives "/a" and "/a" gives "/". A bare name gives an empty string, which MkdirAll accepts
// as nothing to do.
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

qv::Status SshLinkUpSide::file_make_dir(const std::string& path) {
  QVPKG_OPEN_SFTP(sftp);
  if (auto st = MkdirAll(sftp.s(), sftp.sftp, path); !st.ok())
    return IoFailure("failed to create directory '" + host_ + ":" + path + "'", st);
  return qv::Status();
}

// Replaces whatever file or link stands at the path, creating missing parent directories. The old
// entry is removed before the new one is made, so for a moment the path does not exist, and a
// later failure leaves it missing.
qv::Status SshLinkUpSide::file_set_symlink(const std::string& path, const std::string& target) {
  QVPKG_OPEN_SFTP(sftp);
  std::string where = host_ + ":" + path;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  // LSTAT finds the link itself, even one whose target is gone; with a followed lookup a dangling
  // link would seem absent and block the new one.
  if (libssh2_sftp_stat_ex(sftp.sftp, path.data(), path.size(), LIBSSH2_SFTP_LSTAT, &a) == 0) {
    if (libssh2_sftp_unlink_ex(sftp.sftp, path.data(), path.size()) != 0)
      return IoFailure("failed to remove file at '" + where + "'", sftp.error());
  }
  if (auto st = MkdirAll(sftp.s(), sftp.sftp, Parent(path)); !st.ok()) return st;
  // libssh2 1.10 can pair a symlink request with an earlier request's
  // status on a channel that has served other requests: use a fresh one.
  libssh2_sftp_shutdown(sftp.sftp);
  // Stored straight into the holder: if opening the new channel fails, the null pointer keeps the
  // destructor from shutting down the old one again.
  sftp.sftp = libssh2_sftp_init(sftp.s());
  if (!sftp.sftp) return SshFailure(sftp.s());
  // The server takes the link's target first and the link's path second.
  if (libssh2_sftp_symlink_ex(sftp.sftp, target.data(), target.size(), const_cast<char*>(path.data()),
                              path.size(), LIBSSH2_SFTP_SYMLINK) != 0)
    return IoFailure("failed to create symlink at '" + where + "'", sftp.error());
  return qv::Status();
}

// Streams the file at the same path from the source host to this one through the local process,
// since the two hosts do not talk to each other directly. The source's attributes are applied at
// the end.
qv::Status SshLinkUpSide::file_copy_from(const std::string& path, LinkUpSide& source_link, bool truncate,
                                         const std::function<void(size_t)>& progress) {
  auto* src_ptr = static_cast<SshLinkUpSide*>(source_link.as_any());
  if (!src_ptr) {
    QVPKG_ERROR(kTarget, "bug: only support ssh for now");
    std::abort();
  }
  SshLinkUpSide& src = *src_ptr;
  QVPKG_INFO(kTarget, "copying file '{}' from '{}' to '{}'", path, src.host_, host_);
  auto dsess = FileSession();
  if (!dsess.ok()) return dsess.status();
  auto ssess = src.FileSession();
  if (!ssess.ok()) return ssess.status();
  // The declaration order matters when both ends share a session: "from" then holds no lock of its
  // own, and being destroyed first, it shuts its channel down while "dst" still holds the lock.
  Sftp dst, from;
  dst.session = *dsess;
  from.session = *ssess;
  // The mutex is not recursive, so locking a shared session twice would hang.
  if (dst.session == from.session) {
    dst.lock = std::unique_lock<std::mutex>(dst.session->mu);
  } else {
    // Takes both locks without a fixed order. With two separate lock calls, a copy from A to B and
    // one from B to A at the same time could each hold one lock and wait for the other.
    std::lock(dst.session->mu, from.session->mu);
    dst.lock = std::unique_lock<std::mutex>(dst.session->mu, std::adopt_lock);
    from.lock = std::unique_lock<std::mutex>(from.session->mu, std::adopt_lock);
  }
  dst.sftp = libssh2_sftp_init(dst.s());
  if (!dst.sftp) return SshFailure(dst.s());
  from.sftp = libssh2_sftp_init(from.s());
  if (!from.sftp) return SshFailure(from.s());
  LIBSSH2_SFTP_ATTRIBUTES st{};
  if (libssh2_sftp_stat_ex(from.sftp, path.data(), path.size(), LIBSSH2_SFTP_STAT, &st) != 0)
    return SshError(from.error());
  SftpHandle in{libssh2_sftp_open_ex(from.sftp, path.data(), path.size(), LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE)};
  if (!in.h) return IoFailure("failed to open file at '" + src.host_ + ":" + path + "'", from.error());
  if (auto s = MkdirAll(dst.s(), dst.sftp, Parent(path)); !s.ok()) return s;
  // Without the truncate flag an existing file is opened as it is and overwritten from its
  // beginning.
  unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (truncate ? LIBSSH2_FXF_TRUNC : 0);
  SftpHandle out{libssh2_sftp_open_ex(dst.sftp, path.data(), path.size(), flags, 0644, LIBSSH2_SFTP_OPENFILE)};
  std::string where = host_ + ":" + path;
  if (!out.h)
    return IoFailure(truncate ? "failed to truncate file '" + where + "'" : "failed to create file '" + where + "'",
                     dst.error());
  std::string copy_err = "failed to copy file into '" + host_ + "@" + path + "' from '" + src.host_ + "'";
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = libssh2_sftp_read(in.h, buf.data(), buf.size());
    if (n < 0) return IoFailure(copy_err, from.error());
    // Called once per block before it is written, and a last time with 0 at the end of the file. A
    // callback must accept that 0.
    if (progress) progress(static_cast<size_t>(n));
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = libssh2_sftp_write(out.h, buf.data() + off, n - off);
      if (w < 0) return IoFailure(copy_err, dst.error());
      off += w;
    }
  }
  // Done after the data, because writing would change the modification time again. The structure
  // still holds what the source's server reported, and its flags decide which attributes are set.
  if (libssh2_sftp_fsetstat(out.h, &st) != 0) return IoFailure("failed to setstat on '" + where + "'", dst.error());
  return qv::Status();
}

std::optional<LinkCommand> SshLinkUpSideSender::send(LinkCommand command) {
  uint64_t one = 1;
  // The wake-up must come before the hand-over: the I/O thread asks for a command only after the
  // eventfd has woken it, so a send that waits for its receiver would otherwise wait forever. Each
  // send adds 1, and the thread takes as many commands as the counter shows.
  if (::write(*waker_, &one, sizeof one) != sizeof one) {
    QVPKG_ERROR(kTarget, "unreachable: failed to wake up command in read thread");
    std::abort();
  }
  // The command is moved into the queue, so a copy is kept to give back to the caller when the
  // receiver is gone. An empty result means it was delivered.
  LinkCommand copy = command;
  if (!q_->send(std::move(command))) return copy;
  return std::nullopt;
}

namespace {

// Everything the I/O thread owns.
struct IoState {
  std::string host;
  std::shared_ptr<SshSession> session;
  LIBSSH2_CHANNEL* channel = nullptr;
  int epoll = -1;
  std::shared_ptr<int> waker;
  std::shared_ptr<tui::Rendezvous<LinkCommand>> commands;
  std::shared_ptr<tui::Rendezvous<LinkResult>> results;
  // Command bytes that libssh2 has not accepted yet. Commands are appended with their newline, so
  // the order of sending is kept even when one is only half written.
  std::string pending;
  // The unfinished last line of each stream, kept from one read to the next.
  std::string out_line, err_line;
  bool out_eof = false, err_eof = false;
  bool silent = false;  // Run ended because the host stopped answering

  ~IoState() {
    if (channel) {
      // In non-blocking mode the close could return before its message is sent. The session member
      // outlives this body, so the channel is freed while its session still exists.
      libssh2_session_set_blocking(session->s, 1);
      libssh2_channel_close(channel);
      libssh2_channel_free(channel);
    }
    if (epoll >= 0) ::close(epoll);
  }

  qv::Status Write() {
    while (!pending.empty()) {
      ssize_t n = libssh2_channel_write(channel, pending.data(), pending.size());
      // What is left stays in pending and is tried again when the socket reports an event or
      // another command arrives.
      if (n == LIBSSH2_ERROR_EAGAIN) return qv::Status();
      if (n < 0) return IoFailure("[" + host + "] failed to write into ssh", SessionErrorText(session->s));
      pending.erase(0, static_cast<size_t>(n));
    }
    return qv::Status();
  }

  // Reads one stream until it would block; hands every complete line on.
  // `stop` is set when the results have no receiver left.
  qv::Status Drain(int stream, bool& stop) {
    // Stream 0 is the worker's standard output, which carries results, and stream 1 its standard
    // error, which carries log lines. Each has its own end flag and line buffer.
    bool& eof = stream == 0 ? out_eof : err_eof;
    std::string& line = stream == 0 ? out_line : err_line;
    char buf[8192];
    while (!eof) {
      ssize_t n = libssh2_channel_read_ex(channel, stream, buf, sizeof buf);
      if (n == LIBSSH2_ERROR_EAGAIN) return qv::Status();
      if (n < 0) return IoFailure("[" + host + "] failed to read from ssh", SessionErrorText(session->s));
      if (n == 0) {
        // Zero bytes without an end of stream just means that there is nothing to read now.
        if (!libssh2_channel_eof(channel)) return qv::Status();
        eof = true;
        // A last line without a newline is still handed on, so that output cut off by the worker's
        // end is seen.
        if (!line.empty()) {
          std::string last = std::move(line);
          line.clear();
          if (auto st = Hand(stream, std::move(last), stop); !st.ok() || stop) return st;
        }
        break;
      }
      size_t start = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        // Joins the kept beginning with the rest of the line. If one read ends in {"a": and the
        // next starts with 1} and a newline, a single line {"a":1} is handed on.
        line.append(buf + start, i - start + 1);
        start = i + 1;
        std::string full = std::move(line);
        line.clear();
        if (auto st = Hand(stream, std::move(full), stop); !st.ok() || stop) return st;
      }
      line.append(buf + start, n - start);
    }
    return qv::Status();
  }

  // Passes one line on: standard error goes to the remote log, standard output to the results.
  // Standard output must hold one JSON document per line. An empty line or other stray text there
  // fails the parse and ends the link with an error.
  qv::Status Hand(int stream, std::string line, bool& stop) {
    if (stream == 1) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      rlog::show_remote_log(host, line);
      return qv::Status();
    }
    size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    std::string text = line.substr(b, e - b);
    QVPKG_LOG(logger::Level::Trace, kTarget, "[{}] received command '{}'", host, nlohmann::json(lossy_utf8(text)).dump());
    std::string why;
    try {
      // Parsed only to check it: the receiver gets the text itself and decodes it. A bad line is
      // thus reported here together with the host's name.
      auto doc = nlohmann::json::parse(text);
      (void)doc;
    } catch (const nlohmann::json::exception& ex) {
      why = ex.what();
    }
    if (!why.empty()) {
      return IoFailure("[" + host + "] failed to decode json '" + lossy_utf8(text) + "'", DecoedError(why));
    }
    // A refused send means that nobody waits for results any more. That is a reason to stop, not
    // an error.
    if (!results->send(LinkResult{false, std::move(text), std::nullopt})) stop = true;
    return qv::Status();
  }

  qv::Status DrainBoth(bool& stop) {
    if (auto st = Drain(0, stop); !st.ok() || stop) return st;
    return Drain(1, stop);
  }

  // Sends a keep-alive when one is due (the host answers it, so a live host
  // is heard from at least once a period) and fails once nothing has come
  // from the host for the silence time-out. A keep-alive is only queued
  // behind no half-written command: libssh2 sends one packet at a time.
  qv::Status CheckAlive() {
    const LinkDeadlines& d = link_deadlines();
    if (pending.empty()) {
      int next = 0;
      // The library sends only when the configured interval has passed, so calling this on each
      // round of the loop does not flood the host. "Would block" is tolerated and a later round
      // tries again.
      int rc = libssh2_keepalive_send(session->s, &next);
      if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
        return IoFailure("[" + host + "] failed to send a keep-alive", SessionErrorText(session->s, rc));
    }
    int64_t quiet = NowMs() - session->last_heard_ms.load();
    // With QVPKG_SSH_TIMEOUT=30, the link is given up once 30,000 ms have passed without a byte. A
    // quiet time of 30,400 ms is reported as 30 s.
    if (quiet >= d.silence_seconds * 1000L) {
      silent = true;
      return Error(kLinkIoError, fmt::format("no answer from the host for {} s (QVPKG_SSH_TIMEOUT): the link is lost",
                                             quiet / 1000));
    }
    return qv::Status();
  }

  // The I/O thread's loop. It returns OK on a finish command, when either queue has lost its other
  // end, or when the worker closes its output; failures of the connection or of decoding come back
  // as errors, which the thread then passes to TellLost.
  qv::Status Run() {
    epoll_event events[3];
    bool stop_told = false;
    // The 1 asks the host to reply. Without replies a healthy but idle host would look silent.
    libssh2_keepalive_config(session->s, 1, static_cast<unsigned>(link_deadlines().keepalive_seconds()));
    // The session may have been idle between opening and bootup, and that time must not count as
    // silence.
    session->last_heard_ms.store(NowMs());
    for (;;) {
      // Waits no longer than one keep-alive period. A time-out returns 0 events, and the round
      // still reaches the checks below, which is how a dead host is noticed when no event comes at
      // all.
      int n = epoll_wait(epoll, events, 3, link_deadlines().keepalive_seconds() * 1000);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoSys("failed to wait for polling event", errno);
      }
      if (USER_STOP.load() && !stop_told) {
        // Told once: the operation's error path and clean-up take over.
        stop_told = true;
        if (!results->send(LinkResult{true, {}, std::nullopt})) return qv::Status();
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          uint64_t count = 0;
          // A failed read counts as no commands, so the loop does not wait for one that was not
          // announced.
          if (::read(*waker, &count, sizeof count) != sizeof count) count = 0;
          for (uint64_t k = 0; k < count; ++k) {
            LinkCommand cmd;
            // A closed queue is treated like a finish command: with no sender left there is
            // nothing more to run.
            if (commands->recv(cmd) != tui::Rendezvous<LinkCommand>::RecvStatus::kOk || cmd.finish)
              return qv::Status();
            QVPKG_LOG(logger::Level::Trace, kTarget, "[{}] sending command '{}'", host, cmd.json);
            pending += cmd.json;
            pending += '\n';
            if (auto st = Write(); !st.ok()) return st;
          }
        } else if (events[i].data.u64 == 1) {
          // The socket is registered for both directions, so this also runs on plain input. With
          // nothing pending, Write returns at once.
          if (auto st = Write(); !st.ok()) return st;
        }
      }
      // libssh2 buffers what it reads from the socket: an undrained stream
      // would never see another readiness edge.
      if (auto st = DrainBoth(stop); !st.ok()) return st;
      if (stop) return qv::Status();
      if (out_eof) {
        // The worker has ended (or closed its output) without being told to
        // finish: nothing more can come, so the host's results end here and
        // whoever waits on them gets this host's error.
        QVPKG_WARN(kTarget, "[{}] the remote qvpkg closed its output", host);
        return qv::Status();
      }
      if (auto st = CheckAlive(); !st.ok()) return st;
    }
  }

  // After Run failed: the host's results end with why, unless nobody is
  // left to take them.
  void TellLost(const qv::Status& why) {
    std::string text = why.message();
    // The silence message already says what happened. Other failures get the introduction and the
    // innermost cause, which is left out when it would repeat the message.
    if (!silent) {
      std::string cause = InnermostMessage(why);
      text = "the remote qvpkg has ended: " + text + (cause != text ? ": " + cause : "");
    }
    QVPKG_ERROR(kTarget, "[{}] {}", host, text);
    LinkResult lost;
    lost.lost = std::move(text);
    (void)results->send(std::move(lost));
  }
};

}  // namespace

// Checks that the remote program has the matching version, starts it, and hands its channel to a
// new I/O thread. The caller gets the sending end for commands and the receiving end for results.
// The first part needs the session in blocking mode; from the switch on, the session serves the
// worker alone.
qv::Result<std::pair<SshLinkUpSideSender, tui::Receiver<LinkResult>>> SshLinkUpSide::bootup(
    const std::string& program, const std::string& args) {
  LIBSSH2_SESSION* s = session_->s;
  std::unique_lock<std::mutex> session_lock(session_->mu);
  QVPKG_INFO(kTarget, "[{}] checking remote qvpkg version", host_);
  std::string output;
  {
    LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(s);
    if (!ch) return SshFailure(s);
    std::string cmd = shell_quote(program) + " -V";
    if (libssh2_channel_exec(ch, cmd.c_str()) != 0) {
      auto e = SshFailure(s);
      libssh2_channel_free(ch);
      return e;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = libssh2_channel_read(ch, buf, sizeof buf);
      if (n < 0) {
        libssh2_channel_free(ch);
        return IoFailure("failed to read from ssh connection", SessionErrorText(s));
      }
      if (n == 0) break;
      output.append(buf, n);
    }
    int rc = libssh2_channel_close(ch);
    auto close_err = rc != 0 ? SshFailure(s) : qv::Status();
    libssh2_channel_free(ch);
    if (!close_err.ok()) return close_err;
  }
  auto trimmed = [](std::string t) {
    size_t b = t.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    size_t e = t.find_last_not_of(" \t\r\n\v\f");
    return t.substr(b, e - b + 1);
  };
  std::string shown = lossy_utf8(trimmed(output));
  // Compares the first 11 bytes, the length of kVersion, so text after the version, such as the
  // newline, does not matter. When the version constant changes in length, both numbers here must
  // follow. The program's exit code is not consulted.
  if (output.size() < 11 || output.compare(0, 11, kVersion) != 0)
    return QvpkgBinaryError("[" + host_ + "] remote version string: '" + shown + "'");
  QVPKG_INFO(kTarget, "[{}] detected remote qvpkg version '{}' which meets requirements.", host_, shown);

  std::string command = shell_quote(program) + " " + args;
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(s);
  if (!ch) return SshFailure(s);
  const char* keep = std::getenv("QVPKG_NOT_PASS_ENV_QVHOME");
  const char* qvhome = std::getenv("QVHOME");
  // Setting QVPKG_NOT_PASS_ENV_QVHOME to valid UTF-8, even to an empty value, keeps QVHOME from
  // being passed on.
  if (!(keep && is_utf8(keep)) && qvhome && is_utf8(qvhome)) {
    QVPKG_INFO(kTarget, "[{}] setting QVHOME = '{}' on remote", host_, qvhome);
    // Written as a shell assignment before the command, so it needs no permission from the
    // server's environment settings and holds for this one command.
    command = "QVHOME=" + shell_quote(qvhome) + " " + command;
  }
  QVPKG_INFO(kTarget, "[{}] executing '{}' on remote", host_, command);
  if (libssh2_channel_exec(ch, command.c_str()) != 0) {
    auto e = SshFailure(s);
    libssh2_channel_free(ch);
    return e;
  }
  // From here the state owns the channel, so the error returns below close and free it without
  // further code.
  auto state = std::make_unique<IoState>();
  state->host = host_;
  state->session = session_;
  state->channel = ch;
  // Switched only after the command has started: in non-blocking mode the calls above could return
  // "would block". The loop needs this mode, because edge-triggered polling requires reading until
  // nothing is left.
  libssh2_session_set_blocking(s, 0);
  state->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0)
    return IoSys("[" + host_ + "] unreachable: can not create polling context", errno);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return IoSys("failed to create command read ready waker", errno);
  // Shared between the thread and the senders, so the descriptor stays open until the last of them
  // is gone and a late send cannot write to a reused number.
  state->waker = std::shared_ptr<int>(new int(efd), [](int* p) {
    ::close(*p);
    delete p;
  });
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 0;
  if (epoll_ctl(state->epoll, EPOLL_CTL_ADD, efd, &ev) != 0)
    return IoSys("failed to create command read ready waker", errno);
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
  ev.data.u64 = 1;
  // Adding a descriptor that is already ready reports it at once, so output that arrived before
  // this point is not missed.
  if (epoll_ctl(state->epoll, EPOLL_CTL_ADD, session_->fd, &ev) != 0)
    return IoSys("[" + host_ + "] failed to adding polling event", errno);
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 2;
  // The stop descriptor only wakes the loop; the USER_STOP flag is what gets tested. A negative
  // descriptor means there is none to watch.
  if (USER_STOP_FD() >= 0 && epoll_ctl(state->epoll, EPOLL_CTL_ADD, USER_STOP_FD(), &ev) != 0)
    return IoSys("[" + host_ + "] failed to adding polling event", errno);
  state->commands = std::make_shared<tui::Rendezvous<LinkCommand>>();
  state->results = std::make_shared<tui::Rendezvous<LinkResult>>();
  SshLinkUpSideSender sender(tui::Sender<LinkCommand>(state->commands), state->waker);
  tui::Receiver<LinkResult> receiver(state->results);
  waker_ = state->waker;
  {
    std::lock_guard<std::mutex> l(sftp_mu_);
    // Set before the session lock is released, so that a file operation asking for a session after
    // this gets the second connection and not the one the thread is about to use.
    started_ = true;
  }
  session_lock.unlock();
  // Shared because the thread writes it and join reads it. The thread's end orders the two, so no
  // lock is needed.
  auto outcome = std::make_shared<qv::Status>();
  io_outcome_ = outcome;
  std::string host = host_;
  if (io_thread_ && io_thread_->joinable()) io_thread_->detach();
  // The thread is the command queue's receiver and the results' sender
  // from before it starts, so that a first send cannot find no receiver.
  auto command_end = std::make_shared<tui::Receiver<LinkCommand>>(state->commands);
  auto result_end = std::make_shared<tui::Sender<LinkResult>>(state->results);
  io_thread_.emplace([st = std::move(state), outcome, host, command_end, result_end]() mutable {
    // Linux limits a thread name to 15 bytes and rejects longer ones. For host "segment-host-01"
    // the name becomes "[segment-host-0".
    std::string name = ("[" + host + "] ssh").substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    *outcome = st->Run();
    if (!outcome->ok()) st->TellLost(*outcome);
    QVPKG_INFO(kTarget, "ssh thread [{}] exits", host);
    // Closing the channel ends the worker; dropping the ends tells both sides.
    st.reset();
    command_end.reset();
    result_end.reset();
  });
  return std::make_pair(std::move(sender), std::move(receiver));
}

// Waits for the thread and returns what Run returned. It does not ask the thread to stop, so a
// finish command or the loss of a queue end must come first. Without a bootup, or on a second
// call, there is no thread and the answer is the link-closed error.
qv::Status SshLinkUpSide::join() {
  QVPKG_INFO(kTarget, "ssh thread [{}] exits", host_);
  if (!io_thread_) return Linkclosed();
  io_thread_->join();
  io_thread_.reset();
  return *io_outcome_;
}

}  // namespace qvpkg::cluster::link
