// qvpkg: the Qorvane package manager's command line.
//
// Start-up installs the interrupt handler, parses the command line, makes
// path arguments absolute, sets up logging and the temporary directory,
// starts the terminal interface and runs one command. Only main turns an
// error into output ("Error: ...", causes below "Caused by:") and a status.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/tui/controller.h"
#include "qvpkg/src/util.h"

namespace {

constexpr const char* kVersion = "2.2.1";
constexpr const char* kTarget = "qvpkg";

struct Shared {
  bool dryrun = false;
  bool accept = false;
  int verbose = 0;
  bool force = false;
  std::optional<std::string> tempdir;
};

// The canonical path when it exists; else an absolute path unchanged; else
// the current directory, "/" and the path.
std::string cli_path_normalize(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return qvpkg::lossy_utf8(buf);
  if (!path.empty() && path[0] == '/') return path;
  if (getcwd(buf, sizeof buf) == nullptr) {
    fprintf(stderr, "internal error: can not get current directory: %s\n", strerror(errno));
    _exit(101);
  }
  return std::string(buf) + "/" + path;
}

void AddShared(CLI::App* app, Shared& s, bool root, bool with_tmpdir) {
  app->add_flag("-d,--dryrun", s.dryrun, "Run a simulate for the action without any modification")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (root) {
    app->add_flag("-v,--verbose", s.verbose, "Increase the logging level");
    app->add_flag("-a,--accept", s.accept, "Do not prompt the user for confirmation")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  } else {
    app->add_flag("-a,--accept", s.accept, "Do not prompt the user for confirmation")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app->add_flag("-v,--verbose", s.verbose, "Increase the logging level");
  }
  app->add_flag("-f,--force", s.force,
                root ? "Skip all requirement check and overwrite file if file exists" : "Overwrite the output file")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (with_tmpdir) app->add_option("--tmpdir", s.tempdir, "Set temporary directory")->type_name("TEMPDIR");
}

void PrintError(const qv::Status& s) {
  std::string out = "Error: " + s.message() + "\n";
  std::vector<std::string> causes;
  for (qv::Status c = s.Unwrap(); !c.ok(); c = c.Unwrap()) causes.push_back(c.message());
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (size_t i = 0; i < causes.size(); ++i)
      out += "    " + (causes.size() > 1 ? std::to_string(i) + ": " : std::string()) + causes[i] + "\n";
  }
  fputs(out.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (qv::Status s = qvpkg::InstallInterruptHandler(); !s.ok()) {
    fprintf(stderr, "internal error: unreachable: can not set signal handler. %s\n", s.message().c_str());
    return 101;
  }

  CLI::App app{"Qorvane package management system", "qvpkg"};
  app.require_subcommand(1);
  bool short_version = false;
  bool long_version = false;
  app.add_flag("-V", short_version, "Print version");
  app.add_flag("--version", long_version, "Print version");
  Shared root;
  AddShared(&app, root, true, true);

  Shared build_shared;
  std::string input, config;
  std::optional<std::string> output;
  std::vector<uint32_t> levels;
  CLI::App* build = app.add_subcommand("build", "Build a QVPKG package");
  build->add_option("-i,--input", input, "The input directory")->required()->type_name("INPUT");
  build->add_option("-c,--config", config, "The specfile for package")->required()->type_name("CONFIG");
  build->add_option("-o,--output", output, "The output file name")->type_name("OUTPUT");
  CLI::Option* level_opt =
      build->add_option("-l,--level", levels, "Set the compression level, higher the value, higher the compression quality")
          ->expected(0, 9)
          ->type_name("COMPRESSION_LEVEL")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  AddShared(build, build_shared, false, false);

  if (argc == 1) {
    std::cerr << app.help();
    return 2;
  }
  // -V and --version are answered before the subcommand rule applies.
  if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
    printf("qvpkg %s\n", kVersion);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    printf("qvpkg %s\n\nCompiled from (git hash): %s\n", kVersion, QVPKG_GIT_HASH);
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    return 2;
  }
  if (short_version || long_version) {
    std::cerr << "error: -V and --version go alone\n";
    return 2;
  }
  bool level_without_value = level_opt->count() > 0 &&
                             (levels.empty() || (level_opt->results().size() == 1 && level_opt->results()[0].empty()));
  if (level_without_value) {
    std::cerr << "error: The following required argument was not provided: compression_level\n";
    return 2;
  }
  uint32_t level = levels.empty() ? 3 : levels.front();

  // Effective shared values of build: counts add up, flags from either side,
  // the temporary directory from the root only.
  Shared eff;
  eff.verbose = root.verbose + build_shared.verbose;
  eff.dryrun = root.dryrun || build_shared.dryrun;
  eff.accept = root.accept || build_shared.accept;
  eff.force = root.force || build_shared.force;
  eff.tempdir = root.tempdir;
  input = cli_path_normalize(input);
  config = cli_path_normalize(config);
  if (output) output = cli_path_normalize(*output);

  using qvpkg::logger::Level;
  Level lvl = eff.verbose >= 3 ? Level::Trace : eff.verbose == 2 ? Level::Debug : Level::Info;
  static qvpkg::logger::LogTarget log_file;
  if (eff.verbose == 0) {
    log_file = qvpkg::logger::LogTarget::New();
    qvpkg::logger::Init(lvl, [](std::string_view line) { (void)log_file.Write(line); });
  } else {
    qvpkg::logger::Init(lvl, [](std::string_view line) {
      flockfile(stderr);
      fwrite(line.data(), 1, line.size(), stderr);
      funlockfile(stderr);
    });
  }
  if (eff.tempdir) setenv("TMPDIR", cli_path_normalize(*eff.tempdir).c_str(), 1);
  QVPKG_INFO(kTarget, "launching qvpkg with log level {}", qvpkg::logger::LevelName(lvl));

  auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(eff.verbose >= 1, eff.accept);
  qv::Status result;
  {
    QVPKG_INFO(kTarget, "launching PackageBuilder with input '{}' config '{}' output '{}'", input, config,
               output.value_or(""));
    auto builder = qvpkg::package::PackageBuilder::from_path(config, input, output, eff.force, level, eff.dryrun);
    if (!builder.ok()) {
      result = builder.status();
    } else {
      result = builder->write_package(*ctl);
      if (result.ok())
        ctl->prompt_show({qvpkg::tui::TuiText::normal("Build result:\n"),
                          qvpkg::tui::TuiText::green("\t " + builder->out_path() + " created")});
    }
  }
  ctl->send(qvpkg::tui::Exit{});
  ui.join();
  ctl.reset();
  if (!result.ok()) {
    PrintError(result);
    return 1;
  }
  return 0;
}
