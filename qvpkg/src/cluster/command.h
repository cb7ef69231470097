// The messages between a coordinator and its remote workers: Command (to a
// worker), CommandResult (from a worker) and CommandResultMessage (a step's
// result as an operation receives it), with their one-line JSON forms.
//
// The JSON form is compact, keys in declaration order, externally tagged: a
// variant without payload is the string of its name (a reader also takes
// {"Name":null}), one with payload an object whose only key is the name.
// Readers refuse unknown names, missing payloads, extra keys and keys given
// twice. Install, removal, query and migrate write "UnBlock..." with a
// capital B, sync writes "UnblockSync".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/executer/install_step.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::cluster::command {

using InstallStep = ::qvpkg::executer::install::InstallStep;
enum class UninstallStep {
  CleanUp, CreateUninstaller, CheckDependence, VerifyPackage, PerformBeforeHooks, RemoveFiles,
  PerformAfterHooks, Finish
};
enum class QueryStep { CleanUp, Query, Verify, Finish };
enum class ClusterSyncStep { CleanUp, Verify };

// The display form (and JSON name) of a step.
using ::qvpkg::executer::install::StepName;
std::string StepName(UninstallStep s);
std::string StepName(QueryStep s);
std::string StepName(ClusterSyncStep s);

// A migrate step; Query carries the package-name keyword and ExecutePlan the
// plan items (in their JSON form; the migrate operation reads them).
struct MigrateStep {
  enum class Kind { CleanUp, Query, Verify, ExecutePlan, Finish };
  Kind kind = Kind::CleanUp;
  std::string keyword;
  nlohmann::ordered_json plan = nlohmann::ordered_json::array();
  // Ordered by kind, then by payload.
  bool operator<(const MigrateStep& o) const;
  bool operator==(const MigrateStep& o) const = default;
};
std::string StepName(const MigrateStep& s);

struct Command {
  enum class Kind {
    Finish, UserAction, StartInstall, UnBlockInstall, StartUninstall, UnBlockUninstall, StartQuery,
    UnBlockQuery, StartMigrate, UnBlockMigrate, StartSync, UnblockSync
  };
  Kind kind = Kind::Finish;
  tui::TuiAction action;  // UserAction
  InstallStep install = InstallStep::CleanUp;
  UninstallStep uninstall = UninstallStep::CleanUp;
  QueryStep query = QueryStep::CleanUp;
  MigrateStep migrate;
  ClusterSyncStep sync = ClusterSyncStep::CleanUp;

  static Command Finish() { return Command{}; }
  static Command User(tui::TuiAction a) { Command c; c.kind = Kind::UserAction; c.action = a; return c; }
  bool operator==(const Command& o) const = default;
};

// The bare variant name ("StartInstall", "UnblockSync").
std::string DisplayForm(const Command& c);
// "Finish", "StartInstall(DecodePackage)", "StartMigrate(Query(\"kw\"))".
std::string DebugForm(const Command& c);

struct CommandResultMessage {
  enum class Kind { QueryResult, MigraterResult, SyncResult, ExecuteResult };
  Kind kind = Kind::ExecuteResult;
  std::vector<metadata::PackageMeta> metas;                 // QueryResult
  nlohmann::ordered_json payload;                           // MigraterResult, SyncResult
  std::optional<std::string> error;                         // ExecuteResult: none is success

  static CommandResultMessage Ok() { return CommandResultMessage{}; }
  static CommandResultMessage Err(std::string text) {
    CommandResultMessage m;
    m.error = std::move(text);
    return m;
  }
};

struct CommandResult {
  enum class Kind { Finish, UserStop, TuiMessage, ResultMessageText, QueryResult, MigraterResult, SyncResult };
  Kind kind = Kind::Finish;
  tui::TuiMessage ui = tui::Exit{};  // TuiMessage
  CommandResultMessage message;      // ResultMessageText and the three direct results
};

std::string ToJson(const Command& c);
std::string ToJson(const CommandResultMessage& m);
std::string ToJson(const CommandResult& r);
qv::Result<Command> CommandFromJson(std::string_view text);
qv::Result<CommandResult> CommandResultFromJson(std::string_view text);

}  // namespace qvpkg::cluster::command
