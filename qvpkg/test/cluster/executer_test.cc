// The remote execution framework against the real SSH hosts: topology
// detection, lock-step steps over workers, forwarded messages and dialogs,
// and the orderly end. The workers are a small shell stand-in that speaks
// the wire protocol.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/util.h"
#include "qvpkg/test/cluster/shell.h"
#include "qvtestbed/testbed.h"

namespace qvpkg::cluster::executer {
namespace {

namespace fs = std::filesystem;

class ExecuterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    auto h = qvtestbed::Hosts();
    ASSERT_TRUE(h.ok()) << h.status().message();
    hosts_ = *h;
    const passwd* pw = getpwnam("qvadmin");
    ASSERT_NE(pw, nullptr);
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    setenv("HOME", pw->pw_dir, 1);
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }
  static qv::Result<std::unique_ptr<RemoteExecuterInnerSsh>> OpenAsAdmin(const info::HostInfo& h) {
    auto addr = link::SocketAddr::Parse(h.address, 22);
    if (!addr.ok()) return addr.status();
    auto l = link::open_ssh_link(h.address, *addr, std::string("qvadmin"), std::nullopt);
    if (!l.ok()) return l.status();
    return std::make_unique<RemoteExecuterInnerSsh>(std::move(*l), h);
  }
  info::HostInfo Instance(int host, int16_t content) {
    auto h = info::HostInfo::from_ip(hosts_[host].address);
    h.content = content;
    h.role = h.preferred_role = info::HostRole::Primary;
    return h;
  }
  std::vector<qvtestbed::Host> hosts_;
  std::optional<std::string> saved_home_;
};

std::string PromptText(const tui::TuiMessage& m) {
  auto* p = std::get_if<tui::PromptShow>(&m);
  return p && !p->prompt.empty() ? p->prompt[0].s : "";
}

TEST_F(ExecuterTest, DetectionKeepsEachMachinesLastInstance) {
  tui::RecordingController ui;
  auto kept = connect_to_remote(ui, {Instance(0, -1), Instance(1, 0), Instance(0, 1)}, &OpenAsAdmin);
  ASSERT_TRUE(kept.ok()) << DebugForm(kept.status());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0]->name(), hosts_[1].address);
  EXPECT_EQ((*kept)[1]->name(), hosts_[0].address);
  EXPECT_EQ((*kept)[1]->hostinfo().content, 1);  // the machine's last instance decides its role
  auto messages = ui.messages();
  ASSERT_FALSE(messages.empty());
  auto* start = std::get_if<tui::TaskStart>(&messages.front());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->name, "Detecting network topology");
  EXPECT_EQ(start->size->size, 9u);
  uint64_t reported = 0;
  for (const auto& m : messages)
    if (auto* r = std::get_if<tui::TaskReport>(&m)) reported += r->increment;
  EXPECT_EQ(reported, 9u);
  EXPECT_EQ(PromptText(messages.back()), "1 coordinator and 2 segment instances are detected on 2 unique hosts.");
  // The detection file is gone from both machines.
  std::string name = fs::path(RemoteExecuterInnerSsh::detect_path()).filename();
  EXPECT_FALSE(fs::exists(hosts_[0].tmp + "/" + name));
  EXPECT_FALSE(fs::exists(hosts_[1].tmp + "/" + name));

  tui::RecordingController one;
  auto alone = connect_to_remote(one, {Instance(2, -1)}, &OpenAsAdmin);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(PromptText(one.messages().back()), "1 coordinator and 0 segment instance are detected on 1 unique host.");
}

TEST_F(ExecuterTest, DetectionFailsOnAnUnresolvableHostAndABadIdFile) {
  tui::RecordingController ui;
  auto bad = info::HostInfo::from_ip("no-such-host.invalid");
  auto r = connect_to_remote(ui, {bad, Instance(0, -1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "unable to resolve domain 'no-such-host.invalid:22'");
  auto messages = ui.messages();
  auto* finish = std::get_if<tui::TaskFinish>(&messages.back());
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->status, tui::TuiTaskStatus::Error);

  auto one = OpenAsAdmin(Instance(0, -1));
  ASSERT_TRUE(one.ok());
  std::string text = "7 ";
  StringReader reader(text);
  ASSERT_TRUE((*one)->cluster_link().copy_file(reader, RemoteExecuterInnerSsh::detect_path()).ok());
  EXPECT_FALSE((*one)->read_id().ok());
  EXPECT_TRUE((*one)->delete_id().ok());
}

// Answers every step with success and a task report; with /tmp/fail-step
// present it fails the step, with /tmp/ask-step it asks first and reports
// the answer as its error.
std::string PlaceWorker(const qvtestbed::Host& h, const std::string& dialog_json) {
  std::string path = h.tmp + "/qvpkg-fake-worker";
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$1\" = -V ]; then echo 'qvpkg 2.2.1'; exit 0; fi\n"
                         "printf '[2026-01-01T00:00:00Z INFO  fake] started with %s\\n' \"$*\" >&2\n"
                         "while IFS= read -r l; do\n"
                         "  case \"$l\" in\n"
                         "  *Approval*) echo '{\"ResultMessageText\":{\"ExecuteResult\":{\"Err\":\"approved\"}}}' ;;\n"
                         "  *Reject*) echo '{\"ResultMessageText\":{\"ExecuteResult\":{\"Err\":\"rejected\"}}}' ;;\n"
                         "  *) if [ -e /tmp/fail-step ]; then\n"
                         "       echo '{\"ResultMessageText\":{\"ExecuteResult\":{\"Err\":\"boom\"}}}'\n"
                         "     elif [ -e /tmp/ask-step ]; then\n"
                         "       echo '{\"TuiMessage\":"
                      << dialog_json
                      << "}'\n"
                         "     else\n"
                         "       echo '{\"TuiMessage\":{\"TaskReport\":{\"name\":\"step\",\"increment\":1}}}'\n"
                         "       echo '{\"ResultMessageText\":{\"ExecuteResult\":{\"Ok\":null}}}'\n"
                         "     fi ;;\n"
                         "  esac\n"
                         "done\n";
  chmod(path.c_str(), 0755);
  return "/tmp/qvpkg-fake-worker";
}

TEST_F(ExecuterTest, LockStepForwardingAndJoin) {
  tui::DialogShow dialog{{tui::TuiText{"go on?", tui::TuiTextStyle::Normal}}, std::string("same"), 0, 0, 0};
  std::string dialog_json = tui::ToJson(tui::TuiMessage(dialog));
  std::string prog;
  for (int i = 0; i < 2; ++i) {
    prog = PlaceWorker(hosts_[i], dialog_json);
    fs::remove(hosts_[i].tmp + "/fail-step");
    fs::remove(hosts_[i].tmp + "/ask-step");
  }
  auto recording = std::make_shared<tui::RecordingController>();
  auto kept = connect_to_remote(*recording, {Instance(0, -1), Instance(1, 0)}, &OpenAsAdmin);
  ASSERT_TRUE(kept.ok()) << DebugForm(kept.status());
  MultiRemoteExecuterInner inner(recording, std::move(*kept));
  ASSERT_TRUE(inner.bootup("remoteworker query", prog).ok());

  command::Command step;
  step.kind = command::Command::Kind::StartQuery;
  step.query = command::QueryStep::Query;
  auto ok = inner.execute_on_multi_remote_host(step);
  ASSERT_TRUE(ok.ok()) << DebugForm(ok.status());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].first, hosts_[0].address);
  EXPECT_EQ((*ok)[1].first, hosts_[1].address);

  std::ofstream(hosts_[1].tmp + "/fail-step") << "";
  auto failed = inner.execute_on_multi_remote_host(step);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "from " + hosts_[1].address + ": boom");
  fs::remove(hosts_[1].tmp + "/fail-step");

  // Both hosts ask; the controller approves the dialog that reaches it
  // first and rejects the other (no scripted answer left); each answer goes
  // back to its own host, whichever host asked first.
  recording->answer(tui::TuiDialogConfirmResult::Approval);
  std::ofstream(hosts_[0].tmp + "/ask-step") << "";
  std::ofstream(hosts_[1].tmp + "/ask-step") << "";
  auto asked = inner.execute_on_multi_remote_host(step);
  ASSERT_FALSE(asked.ok());
  const std::string prefix = "from " + hosts_[0].address + ": ";
  ASSERT_EQ(asked.status().message().rfind(prefix, 0), 0u) << asked.status().message();
  std::string first_answer = asked.status().message().substr(prefix.size());
  auto second = inner.hosts()[1]->wait();  // the uncollected answer comes next
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->error.has_value());
  std::set<std::string> answers{first_answer, *second->error};
  EXPECT_EQ(answers, (std::set<std::string>{"approved", "rejected"}));
  fs::remove(hosts_[0].tmp + "/ask-step");
  fs::remove(hosts_[1].tmp + "/ask-step");

  ASSERT_TRUE(inner.join().ok());
  int dialogs = 0, reports = 0;
  bool cleanup_fine = false;
  for (const auto& m : recording->messages()) {
    dialogs += std::holds_alternative<tui::DialogShow>(m);
    if (auto* r = std::get_if<tui::TaskReport>(&m)) reports += r->name == "step";
    if (auto* f = std::get_if<tui::TaskFinish>(&m)) cleanup_fine |= f->name == "Clean Up" && f->status == tui::TuiTaskStatus::Fine;
  }
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(reports, 3);  // both hosts on the first step, the first host on the second
  EXPECT_TRUE(cleanup_fine);
}

TEST_F(ExecuterTest, BootupWithoutHostsIsRefused) {
  MultiRemoteExecuterInner inner(std::make_shared<tui::RecordingController>(), {});
  EXPECT_FALSE(inner.bootup("remoteworker query", "/bin/true").ok());
}

}  // namespace
}  // namespace qvpkg::cluster::executer

namespace qvpkg::cluster::executer {
namespace {

// An interrupt while a host is silent is noticed at the link's next event,
// here the next command handed to it, and fails that host's step.
TEST_F(ExecuterTest, InterruptFailsTheWaitingStep) {
  tui::DialogShow none{{}, std::nullopt, 0, 0, 0};
  std::string prog = PlaceWorker(hosts_[0], tui::ToJson(tui::TuiMessage(none)));
  fs::remove(hosts_[0].tmp + "/fail-step");
  fs::remove(hosts_[0].tmp + "/ask-step");
  auto recording = std::make_shared<tui::RecordingController>();
  auto kept = connect_to_remote(*recording, {Instance(0, -1)}, &OpenAsAdmin);
  ASSERT_TRUE(kept.ok()) << DebugForm(kept.status());
  MultiRemoteExecuterInner inner(recording, std::move(*kept));
  ASSERT_TRUE(inner.bootup("remoteworker query", prog).ok());
  command::Command step;
  step.kind = command::Command::Kind::StartQuery;
  step.query = command::QueryStep::Query;
  USER_STOP = true;
  auto r = inner.execute_on_multi_remote_host(step);
  USER_STOP = false;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "from " + hosts_[0].address + ": \nexited due to SIGINT");
  EXPECT_TRUE(inner.join().ok());
}

}  // namespace
}  // namespace qvpkg::cluster::executer

namespace qvpkg::cluster::executer {
namespace {

// Two addresses of one machine (h1 also listening on its alias address)
// are one host; the hosts are put back as the fixture left them.
TEST_F(ExecuterTest, AnAliasAddressIsTheSameHost) {
  std::string qvhosts = std::string(QV_SOURCE_DIR) + "/testbed/qvhosts";
  std::string dir = " --dir " + qvtestbed::HostsDir();
  auto alias = test::RunShell(qvhosts + " start" + dir + " --hosts 3 --alias");
  ASSERT_EQ(alias.status, 0) << alias.output;
  auto set = qvtestbed::HostsSet();
  ASSERT_TRUE(set.ok()) << set.status().message();
  ASSERT_FALSE(set->alias.empty());
  tui::RecordingController ui;
  auto by_alias = Instance(0, 0);
  by_alias.address = by_alias.hostname = set->alias;
  auto kept = connect_to_remote(ui, {Instance(0, -1), by_alias}, &OpenAsAdmin);
  auto restore = test::RunShell(qvhosts + " start" + dir + " --hosts 3");
  ASSERT_TRUE(kept.ok()) << DebugForm(kept.status());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]->name(), set->alias);
  EXPECT_EQ(PromptText(ui.messages().back()), "1 coordinator and 1 segment instance are detected on 1 unique host.");
  EXPECT_EQ(restore.status, 0) << restore.output;
}

}  // namespace
}  // namespace qvpkg::cluster::executer
