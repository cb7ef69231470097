// SSH links against the real test hosts (sshd per loopback address, see
// testbed/qvhosts), and catalog discovery of the cluster placed on them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/link/link.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/test/cluster/shell.h"
#include "qvtestbed/testbed.h"

namespace qvpkg::cluster {
namespace {

namespace fs = std::filesystem;
using link::open_ssh_link;
using link::SocketAddr;

#define REQUIRE_HOSTS()                                               \
  if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";     \
  auto hosts_ = qvtestbed::Hosts();                                   \
  ASSERT_TRUE(hosts_.ok()) << hosts_.status().message();              \
  const std::vector<qvtestbed::Host>& hosts = *hosts_

std::string Sh(const std::string& cmd) { return test::RunShell(cmd).output; }

// HOME for a test: the qvadmin home (its key and known_hosts), or a fresh
// directory holding only a known_hosts copy.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* pw = getpwnam("qvadmin");
    if (pw) admin_home_ = pw->pw_dir;
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    if (const char* a = std::getenv("SSH_AUTH_SOCK")) saved_agent_ = a;
    setenv("HOME", admin_home_.c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    if (saved_agent_) setenv("SSH_AUTH_SOCK", saved_agent_->c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
    if (agent_pid_ > 0) Sh("kill " + std::to_string(agent_pid_));
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }
  // A HOME without key files; known_hosts copied unless `known_hosts` is given.
  std::string BareHome(const std::optional<std::string>& known_hosts = std::nullopt) {
    scratch_ = ::testing::TempDir() + "/qvpkg-link-home-" + std::to_string(getpid());
    fs::create_directories(scratch_ + "/.ssh");
    if (known_hosts) std::ofstream(scratch_ + "/.ssh/known_hosts") << *known_hosts;
    else fs::copy_file(admin_home_ + "/.ssh/known_hosts", scratch_ + "/.ssh/known_hosts");
    setenv("HOME", scratch_.c_str(), 1);
    return scratch_;
  }
  // Starts this test's own ssh-agent, optionally holding qvadmin's key.
  void StartAgent(bool with_key) {
    std::string sock = ::testing::TempDir() + "/qvpkg-agent-" + std::to_string(getpid());
    fs::remove(sock);
    std::string out = Sh("ssh-agent -a " + sock + " -s");
    auto pos = out.find("SSH_AGENT_PID=");
    ASSERT_NE(pos, std::string::npos) << out;
    agent_pid_ = std::atoi(out.c_str() + pos + 14);
    setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    if (with_key) ASSERT_EQ(system(("ssh-add -q " + admin_home_ + "/.ssh/id_ed25519").c_str()), 0);
  }
  qv::Result<std::unique_ptr<link::SshLinkUpSide>> Open(const qvtestbed::Host& h) {
    auto addr = SocketAddr::Parse(h.address, 22);
    if (!addr.ok()) return addr.status();
    return open_ssh_link(h.address, *addr, std::string("qvadmin"), std::nullopt);
  }

  std::string admin_home_, scratch_;
  std::optional<std::string> saved_home_, saved_agent_;
  int agent_pid_ = 0;
};

TEST_F(LinkTest, AuthenticatesWithKeyFileOrAgent) {
  REQUIRE_HOSTS();
  auto by_key = Open(hosts[0]);
  ASSERT_TRUE(by_key.ok()) << DebugForm(by_key.status());
  BareHome();
  StartAgent(true);
  auto by_agent = Open(hosts[1]);
  ASSERT_TRUE(by_agent.ok()) << DebugForm(by_agent.status());
}

TEST_F(LinkTest, NoAgentIdentityAndNoKeyFileIsMethodNone) {
  REQUIRE_HOSTS();
  BareHome();
  StartAgent(false);
  auto r = Open(hosts[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.status()), link::kLinkSshError);
  EXPECT_NE(r.status().message().find("-17"), std::string::npos) << r.status().message();
}

TEST_F(LinkTest, UnknownOrChangedHostKeyIsRefused) {
  REQUIRE_HOSTS();
  // Unknown: an empty known_hosts. Changed: h1's address recorded with h2's key.
  std::string h2_key = Sh("ssh-keyscan -t ed25519 " + hosts[1].address + " 2>/dev/null");
  ASSERT_NE(h2_key.find("ssh-ed25519"), std::string::npos);
  std::string other = hosts[0].address + h2_key.substr(h2_key.find(' '));
  for (const std::string& known : {std::string(), other}) {
    BareHome(known);
    StartAgent(true);  // would authenticate: the refusal must come first
    auto r = Open(hosts[0]);
    ASSERT_FALSE(r.ok()) << known;
    EXPECT_NE(r.status().message().find("host key verification failed for '" + hosts[0].address + "'"),
              std::string::npos)
        << r.status().message();
    Sh("kill " + std::to_string(agent_pid_));
    agent_pid_ = 0;
  }
}

// Users record hosts by the names they reach them by: a key recorded for the
// host's name (plain, as "[name]:port", or hashed) is as good as one for its
// address; a name recorded with another key is still refused.
TEST_F(LinkTest, HostKeyRecordedByNameIsAccepted) {
  REQUIRE_HOSTS();
  auto key_of = [](const qvtestbed::Host& h) {
    // " ssh-ed25519 AAAA…\n", from the one line that is not a comment.
    std::string k = Sh("ssh-keyscan -t ed25519 " + h.address + " 2>/dev/null | grep -v '^#'");
    return k.substr(k.find(' '));
  };
  const std::string mine = key_of(hosts[0]), other = key_of(hosts[1]);
  ASSERT_NE(mine.find("ssh-ed25519"), std::string::npos);
  const std::string name = hosts[0].name;
  struct Case {
    std::string known;
    bool hashed, ok;
  } cases[] = {
      {name + mine, false, true},
      {"[" + name + "]:22" + mine, false, true},
      {name + mine, true, true},
      {name + other + hosts[0].address + mine, false, false},
  };
  auto addr = SocketAddr::Parse(hosts[0].address, 22);
  ASSERT_TRUE(addr.ok());
  for (const auto& c : cases) {
    std::string home = BareHome(c.known);
    if (c.hashed) {
      auto hashed = test::RunShell("ssh-keygen -H -f " + home + "/.ssh/known_hosts");
      ASSERT_EQ(hashed.status, 0) << hashed.output;
    }
    StartAgent(true);
    auto r = open_ssh_link(name, *addr, std::string("qvadmin"), std::nullopt);
    EXPECT_EQ(r.ok(), c.ok) << c.known << (r.ok() ? "" : r.status().message());
    if (!c.ok && !r.ok())
      EXPECT_NE(r.status().message().find("host key verification failed for '" + name + "'"), std::string::npos);
    Sh("kill " + std::to_string(agent_pid_));
    agent_pid_ = 0;
    fs::remove_all(home);
  }
}

TEST_F(LinkTest, FileOperations) {
  REQUIRE_HOSTS();
  auto h1 = Open(hosts[0]);
  auto h2 = Open(hosts[1]);
  ASSERT_TRUE(h1.ok() && h2.ok());
  const std::string dir = "/tmp/qvpkg-link-test";
  fs::remove_all(hosts[0].tmp + "/qvpkg-link-test");
  fs::remove_all(hosts[1].tmp + "/qvpkg-link-test");
  auto made = (*h1)->file_set_symlink(dir + "/mk/link", "target");  // parents made 0755
  ASSERT_TRUE(made.ok()) << DebugForm(made);
  struct stat st{};
  ASSERT_EQ(lstat((hosts[0].tmp + "/qvpkg-link-test/mk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::string body = "payload\n";
  StringReader r1(body);
  ASSERT_TRUE((*h1)->copy_file(r1, dir + "/f").ok());
  ASSERT_EQ(stat((hosts[0].tmp + "/qvpkg-link-test/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = (*h1)->read_file(dir + "/f");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, body);
  // A leftover regular file of the login user is replaced ...
  std::string body2 = "second";
  StringReader r2(body2);
  ASSERT_TRUE((*h1)->copy_file(r2, dir + "/f").ok());
  EXPECT_EQ(*(*h1)->read_file(dir + "/f"), body2);
  // ... a symbolic link or another user's file is not.
  ASSERT_TRUE((*h1)->file_set_symlink(dir + "/l", dir + "/f").ok());
  StringReader r3(body);
  EXPECT_FALSE((*h1)->copy_file(r3, dir + "/l").ok());
  EXPECT_EQ(*(*h1)->read_file(dir + "/f"), body2);
  std::ofstream(hosts[0].tmp + "/qvpkg-link-test/rootfile") << "root's";
  chmod((hosts[0].tmp + "/qvpkg-link-test/rootfile").c_str(), 0644);
  StringReader r4(body);
  EXPECT_FALSE((*h1)->copy_file(r4, dir + "/rootfile").ok());
  EXPECT_EQ(*(*h1)->read_file(dir + "/rootfile"), "root's");

  EXPECT_EQ(*(*h1)->file_is_existed(dir + "/f"), true);
  EXPECT_EQ(*(*h1)->file_is_existed(dir + "/none"), false);
  EXPECT_EQ(*(*h1)->file_is_existed(dir + "/mk/link"), false);  // dangling
  EXPECT_EQ(*(*h1)->file_is_writable(dir + "/none"), true);
  EXPECT_EQ(*(*h1)->file_is_writable(dir + "/f"), true);
  EXPECT_EQ(*(*h1)->file_is_writable(dir + "/rootfile"), false);
  EXPECT_EQ(*(*h1)->file_read_symlink(dir + "/l"), std::optional<std::string>(dir + "/f"));
  EXPECT_EQ(*(*h1)->file_read_symlink(dir + "/f"), std::nullopt);
  // A link replaces a regular file.
  ASSERT_TRUE((*h1)->file_set_symlink(dir + "/f", "elsewhere").ok());
  EXPECT_EQ(*(*h1)->file_read_symlink(dir + "/f"), std::optional<std::string>("elsewhere"));

  StringReader r5(body);
  ASSERT_TRUE((*h1)->copy_file(r5, dir + "/src").ok());
  ASSERT_TRUE((*h1)->file_set_attr(dir + "/src", 0750).ok());
  size_t copied = 0;
  EXPECT_FALSE((*h2)->file_copy_from(dir + "/missing", **h1, true, [&](size_t n) { copied += n; }).ok());
  ASSERT_TRUE((*h2)->file_copy_from(dir + "/src", **h1, true, [&](size_t n) { copied += n; }).ok());
  EXPECT_EQ(copied, body.size());
  ASSERT_EQ(stat((hosts[1].tmp + "/qvpkg-link-test/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(*(*h2)->read_file(dir + "/src"), body);

  ASSERT_TRUE((*h1)->delete_file(dir + "/src").ok());
  EXPECT_EQ(*(*h1)->file_is_existed(dir + "/src"), false);
  auto gone = (*h1)->delete_file(dir + "/src");
  EXPECT_EQ(gone.message(), "failed to delete file at '" + hosts[0].address + ":" + dir + "/src'");
  fs::remove_all(hosts[0].tmp + "/qvpkg-link-test");
  fs::remove_all(hosts[1].tmp + "/qvpkg-link-test");
}

// A fake program in the host's /tmp answers -V with `version` and then
// echoes every input line, logging each to standard error.
std::string PlaceFake(const qvtestbed::Host& h, const std::string& name, const std::string& version) {
  std::string path = h.tmp + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = -V ]; then printf '%s' '" << version << "'; exit 0; fi\n"
                      << "printf '{\"argc\":%d,\"last\":\"%s\"}\\n' $# \"$(eval echo \\${$#})\"\n"
                      << "while IFS= read -r l; do\n"
                      << "  printf '[2026-01-01T00:00:00Z INFO  fake] got line\\n' >&2\n"
                      << "  printf '%s\\n' \"$l\"\n"
                      << "done\n";
  chmod(path.c_str(), 0755);
  return "/tmp/" + name;
}

TEST_F(LinkTest, BootupChecksTheVersionByItsFirstElevenBytes) {
  REQUIRE_HOSTS();
  struct Case {
    std::string version;
    bool ok;
    std::string shown;
  };
  const std::vector<Case> cases = {{"qvpkg 2.2.10\n", true, ""},
                                   {"qvpkg 2.2.1", true, ""},
                                   {"qvpkg 2.2.0\n", false, "qvpkg 2.2.0"},
                                   {" qvpkg 2.2.1\n", false, "qvpkg 2.2.1"},
                                   {"qvpkg 2.2.", false, "qvpkg 2.2."}};
  for (const auto& c : cases) {
    auto link = Open(hosts[0]);
    ASSERT_TRUE(link.ok());
    std::string prog = PlaceFake(hosts[0], "fake-qvpkg", c.version);
    auto r = (*link)->bootup(prog, "remoteworker query");
    EXPECT_EQ(r.ok(), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(r.status().message(), "qvpkg binary version not matched: [" + hosts[0].address +
                                          "] remote version string: '" + c.shown + "'");
    } else {
      EXPECT_TRUE(r->first.send(link::LinkCommand::Finish()) == std::nullopt);
      EXPECT_TRUE((*link)->join().ok());
    }
  }
  auto link = Open(hosts[0]);
  auto r = (*link)->bootup("/tmp/no such program", "remoteworker query");
  EXPECT_EQ(r.status().message(),
            "qvpkg binary version not matched: [" + hosts[0].address + "] remote version string: ''");
}

TEST_F(LinkTest, StartedLinkCarriesLinesBothWaysAndKeepsFileOperations) {
  REQUIRE_HOSTS();
  auto link = Open(hosts[1]);
  ASSERT_TRUE(link.ok());
  std::string prog = PlaceFake(hosts[1], "fake qvpkg's", "qvpkg 2.2.1\n");
  auto started = (*link)->bootup(prog, "remoteworker query --query-string " + link::shell_quote("a b $(id)"));
  ASSERT_TRUE(started.ok()) << DebugForm(started.status());
  auto& [sender, results] = *started;
  link::LinkResult res;
  ASSERT_EQ(results->recv(res), tui::Rendezvous<link::LinkResult>::RecvStatus::kOk);
  EXPECT_EQ(res.json, R"x({"argc":4,"last":"a b $(id)"})x");
  for (int i = 0; i < 20; ++i) {
    std::string cmd = R"({"Query":)" + std::to_string(i) + "}";
    ASSERT_EQ(sender.send(link::LinkCommand{false, cmd}), std::nullopt);
    ASSERT_EQ(results->recv(res), tui::Rendezvous<link::LinkResult>::RecvStatus::kOk);
    EXPECT_EQ(res.json, cmd);
  }
  // SFTP on the second session while the I/O thread owns the first.
  auto exists = (*link)->file_is_existed("/tmp/fake qvpkg's");
  ASSERT_TRUE(exists.ok()) << DebugForm(exists.status());
  EXPECT_TRUE(*exists);
  // A line that is not JSON ends the thread with a decode error, whose
  // text is the results' last word.
  ASSERT_EQ(sender.send(link::LinkCommand{false, "not json"}), std::nullopt);
  ASSERT_EQ(results->recv(res), tui::Rendezvous<link::LinkResult>::RecvStatus::kOk);
  ASSERT_TRUE(res.lost.has_value());
  EXPECT_NE(res.lost->find("failed to decode json 'not json'"), std::string::npos) << *res.lost;
  EXPECT_EQ(results->recv(res), tui::Rendezvous<link::LinkResult>::RecvStatus::kClosed);
  auto joined = (*link)->join();
  EXPECT_EQ(joined.message(), "[" + hosts[1].address + "] failed to decode json 'not json'");
  EXPECT_NE(sender.send(link::LinkCommand{false, "{}"}), std::nullopt);
}

// The threads of this process whose name shows they are the I/O thread of
// a link to `address`.
int LinkThreads(const std::string& address) {
  const std::string prefix = ("[" + address + "] ssh").substr(0, 15);
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name == prefix;
  }
  return n;
}

// A link dropped without join (a run that ends on an error or an interrupt)
// while its worker never answers nor ends (it waits for its host's lock, say)
// leaves no I/O thread behind to run into the program's exit.
TEST_F(LinkTest, DroppedLinkEndsItsThreadWhileTheWorkerNeverAnswers) {
  REQUIRE_HOSTS();
  const qvtestbed::Host& h = hosts[0];
  std::string path = h.tmp + "/silent-qvpkg";
  // Silent on its output until the connection is gone (then its next line
  // to standard error ends it).
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = -V ]; then printf 'qvpkg 2.2.1'; exit 0; fi\n"
                      << "while sleep 1; do echo waiting >&2 || exit 0; done\n";
  chmod(path.c_str(), 0755);
  ASSERT_EQ(LinkThreads(h.address), 0);
  {
    auto link = Open(h);
    ASSERT_TRUE(link.ok()) << DebugForm(link.status());
    auto started = (*link)->bootup("/tmp/silent-qvpkg", "remoteworker query");
    ASSERT_TRUE(started.ok()) << DebugForm(started.status());
    // The thread names itself when it starts.
    for (int i = 0; i < 100 && LinkThreads(h.address) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LinkThreads(h.address), 1);
  }
  EXPECT_EQ(LinkThreads(h.address), 0);
  fs::remove(path);
}

TEST(CatalogDiscovery, ListsTheHostsClusterInQueryOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
  auto cluster = qvtestbed::LoadCluster(qvtestbed::HostsClusterDir());
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  const auto& c = *cluster;
  setenv("PGPASSFILE", c.passfile.c_str(), 1);
  const qvtestbed::Instance* coordinator = nullptr;
  for (const auto& i : c.instances)
    if (i.content == -1 && !i.mirror) coordinator = &i;
  ASSERT_NE(coordinator, nullptr);
  auto hosts = info::HostInfo::from_catalog(coordinator->address, static_cast<uint16_t>(coordinator->port), c.user);
  ASSERT_TRUE(hosts.ok()) << hosts.status().message();
  ASSERT_EQ(hosts->size(), 4u);
  EXPECT_EQ((*hosts)[0].content, -1);
  auto test_hosts = qvtestbed::Hosts();
  ASSERT_TRUE(test_hosts.ok()) << test_hosts.status().message();
  EXPECT_EQ((*hosts)[0].address, (*test_hosts)[0].address);
  for (size_t i = 1; i < hosts->size(); ++i) EXPECT_EQ((*hosts)[i].content, static_cast<int16_t>(i - 1));
  auto refused = info::HostInfo::from_catalog("127.0.0.1", 1, std::string("nobody"));
  EXPECT_EQ(KindOf(refused.status()), info::kHostIoError);
  EXPECT_EQ(refused.status().message(),
            "failed to create libpg connection to 'nobody@127.0.0.1:1' (is Qorvane running?)");
}

}  // namespace
}  // namespace qvpkg::cluster
