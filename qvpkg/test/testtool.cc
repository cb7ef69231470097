// A helper process for the package manager's tests: it holds the worker
// lock, drives the terminal renderer on a real terminal, or runs one
// operation as whatever user started it, and reports on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/sync.h"
#include "qvpkg/src/executer/uninstall.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/tui/controller.h"
#include "qvpkg/src/util.h"

using namespace qvpkg;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  logger::Init(logger::Level::Info, [](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });

  if (mode == "lock" && argc == 3) {
    // Takes the lock, says so, and holds it until standard input ends.
    auto lock = FileLock::lock(argv[2]);
    if (!lock.ok()) {
      printf("error %s\n", lock.status().message().c_str());
      return 1;
    }
    printf("locked %d\n", getpid());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }

  if (mode == "dirlock" && argc == 3) {
    // Takes the product directory's lock, says so, and holds it until standard input ends.
    auto lock = DirLock::lock(argv[2]);
    if (!lock.ok()) {
      printf("error %s\n", lock.status().message().c_str());
      return 1;
    }
    printf("locked\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }

  if (mode == "sigint") {
    // Waits for interrupts: the first sets the flag, the second ends us with 255.
    if (!InstallInterruptHandler().ok()) return 3;
    printf("ready\n");
    fflush(stdout);
    for (;;) {
      if (USER_STOP.load()) {
        printf("stop seen\n");
        fflush(stdout);
        break;
      }
      usleep(1000);
    }
    for (;;) pause();
  }

  if (mode == "tui") {
    // A task with progress, a prompt, two dialogs of one identity and a plain one.
    auto [ctl, ui] = tui::TuiControllerImpl::New(false, false);
    ctl->task_start_bytes("Copying", 4096);
    for (int i = 0; i < 4; ++i) ctl->task_report("Copying", 1024);
    (void)ctl->task_finish_result("Copying", qv::Status::OK());
    ctl->prompt_show_dedup({tui::TuiText::green("hello prompt")}, "p1");
    ctl->prompt_show_dedup({tui::TuiText::green("hello prompt")}, "p1");
    auto a1 = ctl->dialog_show_dedup({tui::TuiText::yellow("First? [y/N] ")}, "d1");
    auto a2 = ctl->dialog_show_dedup({tui::TuiText::yellow("First? [y/N] ")}, "d1");
    auto a3 = ctl->dialog_show({tui::TuiText::yellow("Second? [y/N] ")});
    ctl->prompt_show({tui::TuiText::normal(std::string("answers ") + tui::Name(a1) + " " + tui::Name(a2) + " " +
                                           tui::Name(a3))});
    ctl->send(tui::Exit{});
    ui.join();
    return 0;
  }

  if (mode == "sync-check" && argc == 3) {
    tui::RecordingController ctl;
    auto r = executer::sync::ClusterSync(argv[2]).verify(ctl);
    if (!r.ok()) {
      printf("error %s\n", r.status().message().c_str());
      return 1;
    }
    printf("ok %zu\n", r->reports.size());
    return 0;
  }

  if (mode == "install" && argc == 4) {
    tui::RecordingController ctl;
    ctl.answer(tui::TuiDialogConfirmResult::Approval);
    auto inst = executer::install::PackageInstaller::from_simple_prefix(
        argv[3], false, false, executer::hooks::HookExecutionRole::Coordinator,
        {executer::install::InstallSource::PackageFile(argv[2])});
    qv::Status s = executer::install::simple_install_local(inst, ctl);
    if (!s.ok()) {
      printf("error %s\n", s.message().c_str());
      for (qv::Status c = s.Unwrap(); !c.ok(); c = c.Unwrap()) fprintf(stderr, "caused by: %s\n", c.message().c_str());
      return 1;
    }
    printf("ok\n");
    return 0;
  }
  if (mode == "build" && argc == 6) {
    // Builds argv[4] from the spec argv[2] and the payload argv[3] on argv[5] threads.
    tui::RecordingController ctl;
    auto b = package::PackageBuilder::from_path(argv[2], argv[3], std::string(argv[4]), false, 6, false);
    qv::Status s = b.ok() ? qv::Status::OK() : b.status();
    if (s.ok()) {
      b->set_threads(static_cast<unsigned>(std::stoul(argv[5])));
      s = b->write_package(ctl);
    }
    if (!s.ok()) {
      printf("error %s\n", s.message().c_str());
      return 1;
    }
    printf("ok\n");
    return 0;
  }

  if (mode == "remove" && argc == 4) {
    // Removes the package named argv[3] from the product directory argv[2], as the worker's two steps do.
    tui::RecordingController ctl;
    ctl.answer(tui::TuiDialogConfirmResult::Approval);
    executer::uninstall::PackageUninstaller rm(argv[2], argv[3], executer::hooks::HookExecutionRole::Coordinator,
                                               false, false);
    qv::Status s = rm.verify(ctl);
    if (s.ok()) s = rm.remove(ctl);
    if (!s.ok()) {
      printf("error %s\n", s.message().c_str());
      for (qv::Status c = s.Unwrap(); !c.ok(); c = c.Unwrap()) fprintf(stderr, "caused by: %s\n", c.message().c_str());
      return 1;
    }
    printf("ok\n");
    return 0;
  }
  return 2;
}
