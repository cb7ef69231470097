// The worker's end of the link over real pipes: commands in, results out,
// dialog answers to the controller, and the orderly end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"

namespace qvpkg::cluster::command {
namespace {

// Plays the controller's side of a worker link over two pipes, one for input to the worker and one
// for its output. A test writes JSON lines into the first pipe, takes decoded commands from the
// command queue and dialog answers from the ui, and reads results back from the second. Shutdown
// goes either through remote_worker_cleanup after a Finish, or by hand, by dropping the sending
// ends and joining the threads. The last test leaves the pipes out and times the remote ui over
// in-memory queues.
struct Pipes {
  int in[2], out[2];
  Pipes() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
  }
  // A short write counts as a failure. The ASSERT returns from Write only, so the calling test
  // carries on.
  void Write(const std::string& s) { ASSERT_EQ(write(in[1], s.data(), s.size()), (ssize_t)s.size()); }
  // Reads byte by byte so that nothing after the newline is consumed and the next call starts at
  // the next line. It blocks until a line arrives; end of input or a read error returns what has
  // been gathered so far.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

TEST(WorkerLink, CarriesCommandsResultsAndAnswersThenEndsOnFinish) {
  Pipes p;
  auto w = bootup_thread(std::make_shared<SshLinkDownside>(p.in[0], p.out[1]));
  p.Write("{\"StartQuery\":\"Query\"}\n{\"UserAction\":{\"DialogConfirm\":{\"result\":\"Approval\"}}}\n");
  Command c;
  ASSERT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kOk);
  EXPECT_EQ(c.kind, Command::Kind::StartQuery);
  EXPECT_EQ(c.query, QueryStep::Query);
  // The answer goes to the controller, not to the command loop.
  EXPECT_EQ(w.ui->recv(), tui::TuiDialogConfirmResult::Approval);
  // Sending runs on its own thread so that this one is free to read the pipe. The result is sent
  // before the prompt, which fixes the order of the two lines expected below.
  std::thread answer([&] {
    CommandResult r;
    r.kind = CommandResult::Kind::ResultMessageText;
    ASSERT_TRUE((*w.result_queue)->send(r));
    w.ui->prompt_show({tui::TuiText{"hi", tui::TuiTextStyle::Normal}});
  });
  EXPECT_EQ(p.ReadLine(), R"({"ResultMessageText":{"ExecuteResult":{"Ok":null}}})");
  EXPECT_NE(p.ReadLine().find(R"({"TuiMessage":{"PromptShow":)"), std::string::npos);
  answer.join();
  // Finish also arrives through the command queue, and is taken from there before the cleanup.
  p.Write("\"Finish\"\n");
  ASSERT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kOk);
  EXPECT_EQ(c.kind, Command::Kind::Finish);
  EXPECT_TRUE(remote_worker_cleanup(std::move(w)).ok());
}

TEST(WorkerLink, EndOfInputClosesTheCommandQueueAndDialogsAreRejected) {
  Pipes p;
  auto w = bootup_thread(std::make_shared<SshLinkDownside>(p.in[0], p.out[1]));
  close(p.in[1]);
  // Marks the descriptor as closed so that the destructor skips it; a second close could hit an
  // unrelated descriptor that had been given the same number.
  p.in[1] = -1;
  Command c;
  EXPECT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kClosed);
  EXPECT_EQ(w.ui->recv(), tui::TuiDialogConfirmResult::Reject);
  // Joining first guarantees that the read thread is done with read_outcome before it is looked
  // at.
  w.read_thread.join();
  EXPECT_EQ(KindOf(*w.read_outcome), link::kLinkDecoedError);
  // The write thread ends once every sending end is gone.
  w.result_queue.reset();
  w.ui.reset();
  w.write_thread.join();
}

TEST(WorkerLink, ABadLineEndsTheReadThreadWithItsDecodeError) {
  Pipes p;
  auto w = bootup_thread(std::make_shared<SshLinkDownside>(p.in[0], p.out[1]));
  // The line is well-formed JSON but names an unknown step, so the failure comes from decoding the
  // command and no command is delivered.
  p.Write("{\"StartInstall\":\"Nope\"}\n");
  Command c;
  EXPECT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kClosed);
  w.read_thread.join();
  EXPECT_NE(w.read_outcome->message().find("json decode error: unknown variant `Nope`"), std::string::npos)
      << w.read_outcome->message();
  w.result_queue.reset();
  w.ui.reset();
  w.write_thread.join();
}

// A step that arrives while a dialog waits must not hold up its answer.
TEST(WorkerLink, AnAnswerBehindACommandStillReachesTheDialog) {
  Pipes p;
  auto w = bootup_thread(std::make_shared<SshLinkDownside>(p.in[0], p.out[1]));
  p.Write("{\"StartUninstall\":\"CleanUp\"}\n{\"UserAction\":{\"DialogConfirm\":{\"result\":\"Approval\"}}}\n");
  // The answer is taken before the command although it was written second. Receiving the command
  // first would free the reader and hide the blocking this test looks for.
  EXPECT_EQ(w.ui->recv(), tui::TuiDialogConfirmResult::Approval);
  Command c;
  ASSERT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kOk);
  EXPECT_EQ(c.kind, Command::Kind::StartUninstall);
  p.Write("\"Finish\"\n");
  ASSERT_EQ((*w.command_queue)->recv(c), tui::Rendezvous<Command>::RecvStatus::kOk);
  EXPECT_TRUE(remote_worker_cleanup(std::move(w)).ok());
}

TEST(RemoteUi, ShortTasksStayVisibleForHalfASecond) {
  auto results = std::make_shared<tui::Rendezvous<CommandResult>>();
  auto actions = std::make_shared<tui::Rendezvous<tui::TuiAction>>();
  tui::Receiver<CommandResult> rx(results);
  // The controller's sender exists before the drain starts: a drain that
  // found no sender yet would end at once and leave the sends waiting.
  auto ui_owner = std::make_unique<machineui::RemoteUiController>(tui::Sender<CommandResult>{results},
                                                                   tui::Receiver<tui::TuiAction>{actions});
  std::thread drain([&] {
    CommandResult r;
    while (rx->recv(r) == tui::Rendezvous<CommandResult>::RecvStatus::kOk) {}
  });
  {
    machineui::RemoteUiController& ui = *ui_owner;
    auto t0 = std::chrono::steady_clock::now();
    ui.task_start("short");
    (void)ui.task_finish_result("short", qv::Status());
    // The bound sits 50 ms below the half second, which leaves room for timing slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
    auto t1 = std::chrono::steady_clock::now();
    (void)ui.task_finish_result("never started", qv::Status());
    // A copy has no start times of its own.
    machineui::RemoteUiController copy(ui);
    (void)copy.task_finish_result("short", qv::Status());
    // Two finishes without a recorded start, an unknown name and one on a copy, must together stay
    // under the bound, so neither may wait the half second.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(450));
  }
  // Gives up the last sender, the copy having gone with its block. Only then does the drain's recv
  // stop returning kOk, so the join has to come after this.
  ui_owner.reset();
  drain.join();
}

}  // namespace
}  // namespace qvpkg::cluster::command
