// Package hooks: shell scripts run before and after an install, upgrade or
// removal, chosen by the host's role, run by /bin/bash in the product
// directory with a filtered environment and the QVPKG_* variables.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::executer::hooks {

// The role of a host. A host that holds the coordinator (or its standby)
// and segments too has a role of both kinds: it runs the coordinator's
// scripts and then the segment's.
enum class HookExecutionRole { Coordinator, Standby, Primary, Mirror, CoordinatorSegment, StandbySegment };
enum class HookExecutionType { Install, Uninstall, Upgrade };
enum class HookExecutionStage { Pre, Post };

// "coordinator", "standby", "primary", "mirror", "coordinator+segment", "standby+segment"
const char* Name(HookExecutionRole r);
const char* Name(HookExecutionType t);   // "install", "uninstall", "upgrade"
const char* Name(HookExecutionStage s);  // "pre", "post"

// The role whose display text equals `s` exactly.
qv::Result<HookExecutionRole> HookExecutionRoleTryFrom(const std::string& s);

// Error kinds of the hook runner (status codes).
enum HookErrorKind : int { kHookFailedToExecute = 181, kHookIoError = 182 };

// The outcome of one script run.
struct ScriptOutput {
  std::optional<int> exit_code;  // none when ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

using Env = std::vector<std::pair<std::string, std::string>>;

class HookExecutor {
 public:
  static HookExecutor install(const metadata::PackageMeta& meta, HookExecutionRole role, std::string dir);
  static HookExecutor uninstall(const metadata::PackageMeta& meta, HookExecutionRole role, std::string dir);
  static HookExecutor upgrade(const metadata::PackageMeta& meta, HookExecutionRole role, std::string dir);

  // Runs one script: its text is written to the shell's standard input while
  // both outputs are read, so no pipe can fill up and stall either side.
  qv::Result<ScriptOutput> execute_hook_script(const std::string& script) const;

  // The scripts of a stage, role-specific first (the coordinator's before the
  // segment's on a host of both roles); empty when none.
  std::vector<std::string> scripts(HookExecutionStage stage) const;

  std::optional<std::string> pre_role, post_role, pre_all, post_all;
  // The segment's scripts on a host that holds the coordinator too.
  std::optional<std::string> pre_segment, post_segment;
  std::string dir;
  Env envs;
  HookExecutionType operation = HookExecutionType::Install;

 private:
  static HookExecutor build(const metadata::PackageMeta& meta, HookExecutionRole role, std::string dir,
                            HookExecutionType op);
};

// The inherited part of the environment: names beginning with "QV" and a few
// well-known ones (PWD, HOME, PATH, TERM, LANG, SHELL, LC_ALL, HOSTNAME, LANGUAGE).
Env hook_env_from_current_env();
// QVPKG_INSTALL_PREFIX, QVPKG_PACKAGE_VERSION, QVPKG_PACKAGE_NAME.
Env hook_env_from_pkgmeta(const metadata::PackageMeta& meta, const std::string& dir);

qv::Status run_hook_pre(tui::TuiController& ctl, const HookExecutor& ex);
qv::Status run_hook_post(tui::TuiController& ctl, const HookExecutor& ex);
qv::Status run_hook(const HookExecutor& ex, tui::TuiController& ctl, HookExecutionStage stage,
                    const std::vector<std::string>& scripts);

}  // namespace qvpkg::executer::hooks
