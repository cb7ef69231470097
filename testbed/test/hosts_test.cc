// The SSH test hosts as a libssh2 client meets them, and the cluster placed
// on them (fixture "testbed-hosts"). The hosts need root: without it every
// case skips.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pg_session.h"
#include "qv/sprintf.h"
#include "qvtestbed/testbed.h"

namespace qvtestbed {
namespace {

using testing::FindInstance;
using testing::PgSession;

// UserSsh writes the same name out in its command line, so the two have to change together.
constexpr const char* kUser = "qvadmin";

std::string UserHome() {
  const passwd* pw = getpwnam(kUser);
  // The path is copied into a string at once, because getpwnam may reuse its storage on the next
  // call. A missing account gives an empty string.
  return pw != nullptr ? pw->pw_dir : "";
}

// The exit status of a shell command line (-1 when it did not exit, as when
// it did not end within Shell's bound); its standard output is passed on.
int Run(const std::string& command) {
  // The start value -1 does not count as a normal exit for WIFEXITED, so it also ends up as -1 if
  // it is left unchanged.
  int status = -1;
  const std::string out = qvtestbed::Shell(command, &status);
  std::fputs(out.c_str(), stdout);
  // The status is in wait form, not a plain exit code: exit 255 arrives as 65280, and WEXITSTATUS
  // turns it back into 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Qvhosts(const std::string& args) {
  // Output is discarded, so callers judge by the exit status alone. The directory is passed on
  // each call so that the tool acts on the hosts under HostsDir().
  return Run(std::string(QVHOSTS_BIN) + " " + args + " --dir " + HostsDir() + " >/dev/null 2>&1");
}

// OpenSSH's client as qvadmin, in batch mode: its exit status.
int UserSsh(const std::string& host, const std::string& command) {
  // The change to / avoids a working directory that the other user may not enter. Batch mode makes
  // ssh fail where it would otherwise wait for a password or a host key confirmation. ssh exits
  // with 255 for its own errors and otherwise with the remote command's status.
  return Run("cd / && runuser -u qvadmin -- ssh -o BatchMode=yes -o ConnectTimeout=10 " + host + " " +
             command + " >/dev/null 2>&1");
}

// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which
// from a helper would not end the test. REQUIRE_HOSTS(hosts) declares hosts_or, which owns the
// list, and hosts, a reference into it.
#define REQUIRE_HOSTS(hosts)                                        \
  if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";   \
  auto hosts##_or = Hosts();                                        \
  ASSERT_TRUE(hosts##_or.ok()) << hosts##_or.status().message();    \
  const std::vector<Host>& hosts = *hosts##_or

// What a libssh2 client saw of one host.
struct Ssh2Outcome {
  // libssh2's check results start at 0, so -1 means that the check was never made.
  int by_name = -1;     // LIBSSH2_KNOWNHOST_CHECK_* for the host's name
  int by_address = -1;  // and for its address
  bool authenticated = false;
  std::string output;   // of the command, when the host key matched
  int exit_status = -1;
};

// Connects to `host` on port 22 as qvadmin with its ed25519 key file, checks
// the host key in qvadmin's known_hosts and, only when it matches, runs
// `command`.
qv::Result<Ssh2Outcome> Ssh2Run(const Host& host, const std::string& command) {
  // A static local is initialised once per process, and its result is kept, so a failed
  // initialisation is reported by later calls too.
  static const int init = libssh2_init(0);
  if (init != 0) return qv::Errorf("libssh2_init failed: %d", init);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(22);
  inet_pton(AF_INET, host.address.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return qv::Errorf("connect to %s:22 failed", host.address);
  }
  Ssh2Outcome out;
  LIBSSH2_SESSION* session = libssh2_session_init();
  std::string error;
  // The message stays in the session's own memory, so it is copied into a string right away,
  // before another libssh2 call or the freeing of the session can change it.
  auto session_error = [&session](const char* what) {
    char* msg = nullptr;
    libssh2_session_last_error(session, &msg, nullptr, 0);
    return std::string(what) + ": " + (msg != nullptr ? msg : "?");
  };
  if (libssh2_session_handshake(session, fd) != 0) {
    error = session_error("handshake");
  } else {
    size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session, &len, &type);
    LIBSSH2_KNOWNHOSTS* known = libssh2_knownhost_init(session);
    std::string home = UserHome();
    // Other key types are turned away here because the lookup mask below names ed25519.
    if (key == nullptr || type != LIBSSH2_HOSTKEY_TYPE_ED25519) {
      error = "the host offered no ed25519 key";
    } else if (libssh2_knownhost_readfile(known, (home + "/.ssh/known_hosts").c_str(),
                                          LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
      error = session_error("reading known_hosts");
    } else {
      // The mask describes what is passed in: an unhashed host name and the key as raw bytes,
      // which is how the session hands it out, not in base64.
      int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | LIBSSH2_KNOWNHOST_KEY_ED25519;
      libssh2_knownhost* found = nullptr;
      // Name and address are looked up separately, since a client may connect by either and
      // known_hosts has to hold the key for both.
      out.by_name = libssh2_knownhost_checkp(known, host.name.c_str(), 22, key, len, mask, &found);
      out.by_address = libssh2_knownhost_checkp(known, host.address.c_str(), 22, key, len, mask, &found);
    }
    libssh2_knownhost_free(known);
    // A mismatch sets no error. The caller then gets a successful Result whose codes tell what was
    // found, with authenticated still false, which the rekey case relies on.
    if (error.empty() && out.by_name == LIBSSH2_KNOWNHOST_CHECK_MATCH &&
        out.by_address == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
      std::string pub = home + "/.ssh/id_ed25519.pub", priv = home + "/.ssh/id_ed25519";
      if (libssh2_userauth_publickey_fromfile(session, kUser, pub.c_str(), priv.c_str(), nullptr) != 0) {
        error = session_error("public key authentication");
      } else {
        out.authenticated = true;
        LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
        if (channel == nullptr || libssh2_channel_exec(channel, command.c_str()) != 0) {
          error = session_error("exec");
        } else {
          char buf[1024];
          for (;;) {
            ssize_t n = libssh2_channel_read(channel, buf, sizeof(buf));
            // The session is in libssh2's default blocking mode, so a return of 0 means the end of
            // the output and not that data is still to come; a negative value is an error.
            if (n <= 0) break;
            out.output.append(buf, static_cast<size_t>(n));
          }
          libssh2_channel_close(channel);
          // The exit status comes from the server before the channel closes, so it is read only
          // after the wait.
          libssh2_channel_wait_closed(channel);
          out.exit_status = libssh2_channel_get_exit_status(channel);
        }
        if (channel != nullptr) libssh2_channel_free(channel);
      }
    }
    libssh2_session_disconnect(session, "done");
  }
  libssh2_session_free(session);
  close(fd);
  // Failures after the session is created are collected in error and returned here, once the
  // session and the socket have been released.
  if (!error.empty()) return qv::Errorf("libssh2 client to %s: %s", host.name, error);
  return out;
}

TEST(HostsLibssh2, AuthenticatesWithTheKeyAndFindsEveryHostKey) {
  REQUIRE_HOSTS(hosts);
  ASSERT_EQ(hosts.size(), 3u);
  for (const Host& host : hosts) {
    auto out = Ssh2Run(host, "hostname");
    ASSERT_TRUE(out.ok()) << out.status().message();
    EXPECT_EQ(out->by_name, LIBSSH2_KNOWNHOST_CHECK_MATCH) << host.name;
    EXPECT_EQ(out->by_address, LIBSSH2_KNOWNHOST_CHECK_MATCH) << host.name;
    EXPECT_TRUE(out->authenticated) << host.name;
    // The name printed by the remote side shows that each address leads to its own host and not
    // three times to the same one.
    EXPECT_EQ(out->output, host.name + "\n");
    EXPECT_EQ(out->exit_status, 0);
  }
}

// rekey leaves known_hosts behind: both clients refuse the host until the
// next start makes them agree again.
TEST(HostsLibssh2, RekeyedHostIsAMismatchUntilTheNextStart) {
  REQUIRE_HOSTS(hosts);
  const Host& h3 = hosts.at(2);
  ASSERT_EQ(Qvhosts("rekey h3"), 0);
  // The destructor also runs when an ASSERT leaves the case early, so later cases do not meet h3
  // with a key that known_hosts does not have.
  struct Restore {
    ~Restore() { Qvhosts("start --hosts 3"); }
  } restore;

  auto out = Ssh2Run(h3, "hostname");
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->by_name, LIBSSH2_KNOWNHOST_CHECK_MISMATCH);
  EXPECT_EQ(out->by_address, LIBSSH2_KNOWNHOST_CHECK_MISMATCH);
  EXPECT_FALSE(out->authenticated);
  // 255 is ssh's own failure; had the command run, true would have given 0.
  EXPECT_EQ(UserSsh("h3", "true"), 255);
  EXPECT_EQ(UserSsh("h2", "true"), 0);  // the other hosts are untouched

  ASSERT_EQ(Qvhosts("start --hosts 3"), 0);
  out = Ssh2Run(h3, "hostname");
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->by_name, LIBSSH2_KNOWNHOST_CHECK_MATCH);
  EXPECT_EQ(out->output, "h3\n");
  EXPECT_EQ(UserSsh("h3", "true"), 0);
}

// Rows of qv_segment_configuration: dbid, content, role, hostname, address.
testing::Rows PlacementRows(const ClusterInfo& info) {
  PgSession s(info.ConnString("postgres"));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns rows.
  EXPECT_TRUE(s.connected()) << s.error();
  return s.Exec("select dbid, content, role, hostname, address from qv_segment_configuration order by dbid")
      .rows;
}

testing::Rows ExpectedRows(const std::vector<std::vector<std::string>>& rows) {
  testing::Rows out;
  for (const auto& r : rows) {
    // The range constructor converts each string to the cell type of testing::Rows, so a table
    // written as plain strings can be compared with query rows by ==.
    out.emplace_back(r.begin(), r.end());
  }
  return out;
}

TEST(HostsCluster, CatalogAndDescriptionNameTheHosts) {
  REQUIRE_HOSTS(hosts);
  auto info = LoadCluster(HostsClusterDir());
  ASSERT_TRUE(info.ok()) << info.status().message();
  ASSERT_EQ(hosts.size(), 3u);
  const std::string &a1 = hosts[0].address, &a2 = hosts[1].address, &a3 = hosts[2].address;
  // The coordinator on the first host, primary i on host i mod 3.
  EXPECT_EQ(PlacementRows(*info), ExpectedRows({{"1", "-1", "p", "h1", a1},
                                                {"2", "0", "p", "h1", a1},
                                                {"3", "1", "p", "h2", a2},
                                                {"4", "2", "p", "h3", a3}}));
  for (const Instance& i : info->instances) {
    // The coordinator needs its own branch because -1 % 3 is -1 in C++, which is no valid index.
    // Content 2 gives hosts[2].
    const Host& h = hosts[i.content < 0 ? 0 : i.content % 3];
    EXPECT_EQ(i.hostname, h.name) << i.dbid;
    EXPECT_EQ(i.address, h.address) << i.dbid;
  }
}

TEST(HostsCluster, SegmentAnswersInUtilityModeAtItsHostsAddress) {
  REQUIRE_HOSTS(hosts);
  auto info = LoadCluster(HostsClusterDir());
  ASSERT_TRUE(info.ok()) << info.status().message();
  for (int content = 0; content < 3; content++) {
    const Instance* seg = FindInstance(*info, content);
    ASSERT_NE(seg, nullptr);
    const Host& host = hosts[content];
    for (const std::string& at : {host.address, host.name}) {
      // Works on a copy in which the host alone changes, so the port and the other fields remain
      // those of the segment.
      Instance there = *seg;
      there.host = at;
      PgSession s(info->InstanceConnString(there, "postgres") + " connect_timeout=10");
      ASSERT_TRUE(s.connected()) << at << ": " << s.error();
      EXPECT_EQ(s.Value("select content from qv_id"), std::to_string(content));
      // The server reports the address at which it took the connection, so connecting by name must
      // also end at this host's address. host() leaves out the netmask.
      EXPECT_EQ(s.Value("select host(inet_server_addr())"), host.address);
    }
    // Not at another host's address.
    Instance elsewhere = *seg;
    // Picks the next host in a ring: content 0 tries hosts[1], content 2 wraps round to hosts[0].
    elsewhere.host = hosts[(content + 1) % 3].address;
    PgSession s(info->InstanceConnString(elsewhere, "postgres") + " connect_timeout=10");
    EXPECT_FALSE(s.connected()) << "segment " << content << " answered at " << elsewhere.host;
  }
}

// Mirrors go to the next host: on h1,h2 each mirror is on the other host
// than its primary, and streams from the primary's address.
TEST(HostsCluster, MirrorsGoToTheNextHost) {
  REQUIRE_HOSTS(hosts);
  ClusterOptions options;
  options.dir = std::string(QV_RUN_DIR) + "/testbed/hosts-mirrors";
  options.segments = 2;
  options.mirrors = true;
  options.hosts = {"h1", "h2"};
  auto info = StartCluster(options);
  ASSERT_TRUE(info.ok()) << info.status().message();
  // Stops the cluster however the case ends from here on. The session s is declared later and so
  // destroyed earlier, which means it is closed before the stop.
  struct Stop {
    std::string dir;
    ~Stop() { (void)StopCluster(dir); }
  } stop{options.dir};
  const std::string &a1 = hosts[0].address, &a2 = hosts[1].address;
  // With two hosts, primary i is on host i mod 2 and its mirror on host (i + 1) mod 2, so mirror 1
  // wraps round to h1.
  EXPECT_EQ(PlacementRows(*info), ExpectedRows({{"1", "-1", "p", "h1", a1},
                                                {"2", "0", "p", "h1", a1},
                                                {"3", "1", "p", "h2", a2},
                                                {"4", "0", "m", "h2", a2},
                                                {"5", "1", "m", "h1", a1}}));
  const Instance* seg0 = FindInstance(*info, 0);
  ASSERT_NE(seg0, nullptr);
  PgSession s(info->InstanceConnString(*seg0, "postgres"));
  ASSERT_TRUE(s.connected()) << s.error();
  std::string state;
  // Streaming begins some time after the start, so up to 300 tries 100 ms apart allow it about 30
  // seconds. If that runs out, the check after the loop reports the last state seen.
  for (int i = 0; i < 300 && state != "streaming"; i++) {
    state = s.Value("select state from pg_stat_replication where application_name = 'mirror0'");
    if (state != "streaming") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "streaming");
}

}  // namespace
}  // namespace qvtestbed
