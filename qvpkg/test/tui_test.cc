// The user-interface contract, its JSON form and the terminal renderer.
#include <pty.h>
#include <termios.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/tui/controller.h"
#include "qvpkg/src/tui/tui.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg::tui {
namespace {

// Checks the user-interface layer from the messages up to the screen. The contract tests use a
// controller that records messages and answers dialogs from a prepared list, and they compare
// messages with their exact JSON text. The renderer tests start the real renderer with its thread,
// feed it through pipes or a pseudo-terminal and examine what it wrote. They share an order at the
// end: send Exit, join the renderer thread, and only then close the descriptors it uses. The last
// test runs the helper program as a child on a terminal of its own and types the answers.
TEST(TuiContract, ProvidedOperationsBuildMessages) {
  test::LogCapture logs;
  RecordingController ctl;
  ctl.answer(TuiDialogConfirmResult::Approval);
  EXPECT_EQ(ctl.dialog_show({TuiText::yellow("q")}), TuiDialogConfirmResult::Approval);
  TuiControllerContext c;
  c.lines_after_dialog = 3;
  c.lines_after_prompt = 1;
  ctl.set_context(c);
  // One answer was prepared and the first dialog used it up; with none left the recorder returns
  // Reject.
  EXPECT_EQ(ctl.dialog_show_dedup({TuiText::yellow("q")}, "id"), TuiDialogConfirmResult::Reject);
  ctl.prompt_show({TuiText::normal("p")});
  ctl.task_start("t");
  ctl.task_start_bytes("b", 2048);
  ctl.task_start_piece("p", 3);
  qv::Status err = Error(kErrIo, "boom");
  EXPECT_TRUE(ctl.task_finish_result("t", err) == err);
  EXPECT_TRUE(ctl.task_finish_result("t", qv::Status::OK()).ok());
  auto m = ctl.messages();
  // Two dialogs, one prompt, three starts and two finishes make eight. The indexes below follow
  // the order of the calls.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(std::get<DialogShow>(m[0]).lines_after_dialog, -1);
  // A dialog carries one line less than the context says: 3 becomes 2, and the first dialog, sent
  // before a context was set, has -1. The prompt below keeps its value of 1 unchanged.
  EXPECT_EQ(std::get<DialogShow>(m[1]).lines_after_dialog, 2);
  EXPECT_EQ(*std::get<DialogShow>(m[1]).identity, "id");
  EXPECT_EQ(ToJson(m[2]), "{\"PromptShow\":{\"prompt\":[{\"s\":\"p\",\"style\":\"Normal\"}],\"identity\":null,"
                          "\"lines_before_prompt\":0,\"lines_after_prompt\":1,\"indent_spaces\":0}}");
  EXPECT_EQ(ToJson(m[3]), "{\"TaskStart\":{\"name\":\"t\",\"size\":null,\"lines_before_task\":0,\"lines_after_task\":0}}");
  EXPECT_EQ(ToJson(m[4]), "{\"TaskStart\":{\"name\":\"b\",\"size\":{\"size\":2048,\"units\":\"Byte\"},\"lines_before_task\":0,\"lines_after_task\":0}}");
  EXPECT_EQ(std::get<TaskStart>(m[5]).size->units, TuiUnits::Piece);
  EXPECT_EQ(ToJson(m[6]), "{\"TaskFinish\":{\"name\":\"t\",\"status\":\"Error\"}}");
  EXPECT_EQ(std::get<TaskFinish>(m[7]).status, TuiTaskStatus::Fine);
  EXPECT_TRUE(logs.Contains("WARN  qvpkg::tui] task 't' error due to 'boom'"));
}

TEST(TuiContract, JsonReaderFreedoms) {
  EXPECT_EQ(ToJson(TuiMessage(Exit{})), "\"Exit\"");
  EXPECT_TRUE(std::holds_alternative<Exit>(*MessageFromJsonText("\"Exit\"")));
  // Fields may come in any order, the unknown "x" is ignored and the absent optional size reads as
  // none.
  auto ts = MessageFromJsonText("{\"TaskStart\":{\"lines_after_task\":1,\"name\":\"n\",\"lines_before_task\":0,\"x\":5}}");
  ASSERT_TRUE(ts.ok()) << ts.status().message();
  EXPECT_FALSE(std::get<TaskStart>(*ts).size);
  // A struct may also be given as an array in field order: text, no identity, 0 lines before, -2
  // after and an indent of 4. Written out again it takes the form with names.
  auto arr = MessageFromJsonText("{\"PromptShow\":[[[\"hi\",\"Green\"]],null,0,-2,4]}");
  ASSERT_TRUE(arr.ok()) << arr.status().message();
  EXPECT_EQ(std::get<PromptShow>(*arr).lines_after_prompt, -2);
  EXPECT_EQ(ToJson(*arr), "{\"PromptShow\":{\"prompt\":[{\"s\":\"hi\",\"style\":\"Green\"}],\"identity\":null,"
                          "\"lines_before_prompt\":0,\"lines_after_prompt\":-2,\"indent_spaces\":4}}");
  auto three = MessageFromJsonText("{\"PromptShow\":[[[\"hi\",\"Green\",1]],null,0,0,0]}");
  ASSERT_FALSE(three.ok());
  EXPECT_NE(three.status().message().find("struct TuiText with 2 elements"), std::string::npos);
  // A repeated field is an error, and so is the missing increment below, which unlike the size of
  // a task is not optional.
  EXPECT_FALSE(MessageFromJsonText("{\"TaskReport\":{\"name\":\"a\",\"name\":\"b\",\"increment\":1}}").ok());
  EXPECT_FALSE(MessageFromJsonText("{\"TaskReport\":{\"name\":\"a\"}}").ok());
  // A status without data is accepted as an object with a null value as well as a plain string.
  auto st = MessageFromJsonText("{\"TaskFinish\":{\"name\":\"a\",\"status\":{\"Partial\":null}}}");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(std::get<TaskFinish>(*st).status, TuiTaskStatus::Partial);
  auto a = ActionFromJsonText(ToJson(TuiAction{TuiDialogConfirmResult::Approval}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(ToJson(*a), "{\"DialogConfirm\":{\"result\":\"Approval\"}}");
}

TEST(TuiRenderer, SizesBarsAndTimes) {
  // The larger unit starts above 1024, not at it: 1024 stays in bytes and 1025 becomes 1.0KiB. GiB
  // values get two decimals. Pieces count in thousands, so 1500000 is 1.5M.
  EXPECT_EQ((TuiSize{1024, TuiUnits::Byte}).Display(), "1024.0B");
  EXPECT_EQ((TuiSize{1025, TuiUnits::Byte}).Display(), "1.0KiB");
  EXPECT_EQ((TuiSize{3565158, TuiUnits::Byte}).Display(), "3.4MiB");
  EXPECT_EQ((TuiSize{3ull << 30, TuiUnits::Byte}).Display(), "3.00GiB");
  EXPECT_EQ((TuiSize{1000, TuiUnits::Piece}).Display(), "1000.0");
  EXPECT_EQ((TuiSize{1500000, TuiUnits::Piece}).Display(), "1.5M");
  EXPECT_EQ(FormatRemaining(45), "45s");
  // 90 seconds are 1.5 minutes and 7200 are 2.0 hours; 200000 divided by 86400 gives 2.31 days,
  // the one unit here with two decimals.
  EXPECT_EQ(FormatRemaining(90), "1.5m");
  EXPECT_EQ(FormatRemaining(7200), "2.0h");
  EXPECT_EQ(FormatRemaining(200000), "2.31d");
  auto strip = [](std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\x1b') {
        while (i < s.size() && s[i] != 'm') ++i;
        // `i` stands on the 'm' here and the loop's own step moves past it. Ending at the next 'm'
        // is enough for colour sequences, but it would swallow text after other ones.
        continue;
      }
      out.push_back(s[i]);
    }
    return out;
  };
  // A finished task fills the bar even at 1 of 5, while the failed one below stops at its progress
  // and marks the spot with X.
  EXPECT_EQ(strip(ProgressBar(10, TuiTaskStatus::Fine, 5, 1, false)), "[==========]");
  // 5 of 10 fills five of the ten cells, and the last filled cell is the arrow head. Progress
  // beyond the total, 50 of 10, is cut to a full bar.
  EXPECT_EQ(strip(ProgressBar(10, std::nullopt, 10, 5, false)), "[====>     ]");
  EXPECT_EQ(strip(ProgressBar(10, std::nullopt, 10, 50, false)), "[=========>]");
  EXPECT_EQ(strip(ProgressBar(10, TuiTaskStatus::Error, 10, 3, false)), "[==X       ]");
  // A total of zero must not be divided by: no progress shows an empty bar, and progress of 1 a
  // full one.
  EXPECT_EQ(strip(ProgressBar(4, std::nullopt, 0, 0, false)), "[    ]");
  EXPECT_EQ(strip(ProgressBar(4, std::nullopt, 0, 1, false)), "[===>]");
  EXPECT_EQ(strip(ProgressBar(11, std::nullopt, std::nullopt, 0, false)), "[   unknown  ]");
}

// Drives a renderer over pipes: dialogs read their answers from a pipe.
TEST(TuiRenderer, DialogsDedupAndAnswers) {
  test::LogCapture logs;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto [ctl, ui] = TuiControllerImpl::New(false, false, TerminalIo{out[1], in[0]});
  // Both lines are in the pipe before the first dialog asks. Blanks around the word and its case
  // do not matter, as the log line for 'yes' confirms.
  std::string answers = "  Yes \nn\n";
  ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  EXPECT_EQ(ctl->dialog_show_dedup({TuiText::yellow("A? ")}, "k"), TuiDialogConfirmResult::Approval);
  // The same identity returns the remembered answer without reading input. Had it read a line, it
  // would have taken the "n" meant for B.
  EXPECT_EQ(ctl->dialog_show_dedup({TuiText::yellow("A? ")}, "k"), TuiDialogConfirmResult::Approval);
  EXPECT_EQ(ctl->dialog_show({TuiText::yellow("B? ")}), TuiDialogConfirmResult::Reject);
  ctl->prompt_show_dedup({TuiText::normal("once")}, "p");
  ctl->prompt_show_dedup({TuiText::normal("once")}, "p");
  // Prompts and dialogs share their identities: "p" was shown as a prompt, so this dialog is
  // approved without appearing on the screen.
  EXPECT_EQ(ctl->dialog_show_dedup({TuiText::yellow("C? ")}, "p"), TuiDialogConfirmResult::Approval);
  close(in[1]);  // input ends: the next dialog is answered Reject
  EXPECT_EQ(ctl->dialog_show({TuiText::yellow("D? ")}), TuiDialogConfirmResult::Reject);
  ctl->send(Exit{});
  ui.join();
  // The write end must be closed before the output is read, since a pipe reports its end only when
  // no writer is left.
  close(out[1]);
  std::string shown = test::ReadFile("/dev/fd/" + std::to_string(out[0]));
  close(out[0]);
  close(in[0]);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 'A'), 1) << shown;
  size_t first = shown.find("once");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(shown.find("once", first + 1), std::string::npos);
  EXPECT_EQ(shown.find("C? "), std::string::npos);
  EXPECT_TRUE(logs.Contains("receive user input 'yes'. It is treated as Approval"));
  EXPECT_TRUE(logs.Contains("dialog 'k' already shows from other host, return 'Approval' immediately"));
  EXPECT_TRUE(logs.Contains("skip prompt 'p'. already shows from other hosts"));
}

// Removes colour sequences but keeps other control sequences, which the layout test looks for:
// "\x1b[32mok\x1b[0A" becomes "ok\x1b[0A".
std::string StripSgr(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Runs over the parameters to the letter that ends the sequence. Only an 'm' is dropped;
      // otherwise the escape character is copied and the rest follows as normal text.
      size_t j = i + 2;
      while (j < s.size() && !std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Runs a few tasks through a renderer writing to a terminal of 80 columns
// (`tty`) or to a pipe; returns what was written.
std::string RenderTasks(bool tty) {
  int master = -1, writer = -1, reader = -1;
  if (tty) {
    struct winsize ws = {24, 80, 0, 0};
    EXPECT_EQ(openpty(&master, &writer, nullptr, nullptr, &ws), 0);
    struct termios raw;
    tcgetattr(writer, &raw);
    // Raw mode stops the terminal from turning "\n" into "\r\n", so the tests see the bytes as the
    // renderer wrote them.
    cfmakeraw(&raw);
    tcsetattr(writer, TCSANOW, &raw);
    reader = master;
  } else {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    reader = p[0];
    writer = p[1];
  }
  std::string shown;
  // The output is read while the renderer runs, because pipes and terminals buffer a limited
  // amount and a full one would block the renderer.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(reader, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  });
  auto [ctl, ui] = TuiControllerImpl::New(false, false, TerminalIo{writer, -1});
  ctl->task_start_bytes("Copy", 100);
  ctl->task_report("Copy", 50);
  ctl->task_start_bytes("Copy", 100);  // a second start of one name grows the task
  ctl->task_start_piece(std::string(40, 'n'), 4);
  ctl->prompt_show({TuiText::green("a prompt")});
  (void)ctl->task_finish_result("Copy", qv::Status::OK());
  (void)ctl->task_finish_result(std::string(40, 'n'), Error(kErrIo, "x"));
  ctl->send(Exit{});
  ui.join();
  close(writer);  // the pipe ends; the terminal's reader ends with EIO
  // `shown` belongs to the drain thread until this join, so it must not be read or returned
  // earlier.
  drain.join();
  close(reader);
  return shown;
}

// On a terminal the width is 80: a 31-column name part, the bar, the status.
TEST(TuiRenderer, TaskLineLayout) {
  std::string shown = StripSgr(RenderTasks(true));
  EXPECT_NE(shown.find("\x1b[0A\nCopy:" + std::string(26, ' ') + "["), std::string::npos) << shown;
  // The line fills the 80 columns: 31 for the name part ("Copy:" and 26 blanks), 44 for the bar
  // with its brackets and 5 for " [OK]".
  EXPECT_NE(shown.find("Copy:" + std::string(26, ' ') + "[" + std::string(42, '=') + "] [OK]\r"), std::string::npos) << shown;
  // The longer status shortens the bar: 31 + 41 + 8 is again 80. The 40-character name is cut to
  // 30 to leave room for the colon.
  EXPECT_NE(shown.find(std::string(30, 'n') + ":[" + std::string(39, ' ') + "] [ERROR]\r"), std::string::npos) << shown;
  EXPECT_NE(shown.find("50.0B"), std::string::npos);
}

// Into a pipe: no control sequence at all, each task one line once it ended.
TEST(TuiRenderer, PipeGetsPlainLines) {
  std::string shown = RenderTasks(false);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
  // Without a terminal width to keep to, the name appears in full. The lines come in the order in
  // which the tasks finished.
  EXPECT_NE(shown.find("a prompt\nCopy: [OK]\n" + std::string(40, 'n') + ": [ERROR]\n"), std::string::npos) << shown;
}

TEST(TuiRenderer, AcceptAllAnswersWithoutInput) {
  test::LogCapture logs;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // There is no input descriptor, so the approval can come from nowhere but the flags. The log
  // shows that the 'y' is judged like a typed answer.
  auto [ctl, ui] = TuiControllerImpl::New(true, true, TerminalIo{out[1], -1});
  EXPECT_EQ(ctl->dialog_show({TuiText::yellow("A? ")}), TuiDialogConfirmResult::Approval);
  ctl->send(Exit{});
  ui.join();
  close(out[1]);
  close(out[0]);
  EXPECT_TRUE(logs.Contains("write y into stdin, due to '--accept' is set"));
  EXPECT_TRUE(logs.Contains("receive user input 'y'. It is treated as Approval"));
}

// The renderer on a real pseudo-terminal: progress, dedup and y/N answers.
TEST(TuiRenderer, OnPseudoTerminal) {
  int master = -1;
  struct winsize ws = {24, 120, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QVPKG_ALWAYS_SHOW_COLOR", "1", 1);
    std::string tool = test::BinDir() + "/qvpkg_testtool";
    execl(tool.c_str(), tool.c_str(), "tui", nullptr);
    // Reached only if execl fails. _exit keeps the child from running the exit handlers and
    // flushing the buffers it copied from the test process.
    _exit(127);
  }
  std::string screen;
  // `screen` gathers the output across calls, so text that arrived with an earlier read is found
  // at once. poll waits at most 200 ms at a time, so the deadline of 30 seconds is looked at again
  // even when nothing arrives.
  auto read_until = [&](const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
      }
    }
    return screen.find(what) != std::string::npos;
  };
  ASSERT_TRUE(read_until("First? [y/N] ")) << screen;
  ASSERT_EQ(write(master, "y\n", 2), 2);
  ASSERT_TRUE(read_until("Second? [y/N] ")) << screen;
  // An empty line counts as no, matching the capital N of the question.
  ASSERT_EQ(write(master, "\n", 1), 1);
  // Three results from two typed lines: the second dialog has the identity of the first and
  // repeats its approval.
  ASSERT_TRUE(read_until("answers Approval Approval Reject")) << screen;
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(screen.find("Copying"), std::string::npos);
  EXPECT_NE(screen.find("[OK]"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[32m"), std::string::npos);  // colour forced on
  EXPECT_NE(screen.find("\x1b[0A"), std::string::npos);   // first pass moves up by 0
  size_t p = screen.find("hello prompt");
  ASSERT_NE(p, std::string::npos);
  EXPECT_EQ(screen.find("hello prompt", p + 1), std::string::npos);
  // The first and the last occurrence are the same, so the question was drawn once although it was
  // asked twice.
  EXPECT_EQ(screen.find("First?"), screen.rfind("First?"));
}

}  // namespace
}  // namespace qvpkg::tui
