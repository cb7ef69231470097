#include "qvpkg/src/cluster/command.h"

#include <array>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/cluster/link/link_error.h"

namespace qvpkg::cluster::command {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<const char*, 9> kInstall = {"CleanUp",   "DecodePackage",      "CheckDependence",
                                                 "VerifyPackage", "PerformBeforeHooks", "AllocDisk",
                                                 "CopyFiles", "PerformAfterHooks",  "Finish"};
constexpr std::array<const char*, 8> kUninstall = {"CleanUp",     "CreateUninstaller",  "CheckDependence",
                                                   "VerifyPackage", "PerformBeforeHooks", "RemoveFiles",
                                                   "PerformAfterHooks", "Finish"};
constexpr std::array<const char*, 4> kQuery = {"CleanUp", "Query", "Verify", "Finish"};
constexpr std::array<const char*, 2> kSync = {"CleanUp", "Verify"};
constexpr std::array<const char*, 5> kMigrate = {"CleanUp", "Query", "Verify", "ExecutePlan", "Finish"};
constexpr std::array<const char*, 12> kCommand = {
    "Finish",       "UserAction",     "StartInstall", "UnBlockInstall", "StartUninstall", "UnBlockUninstall",
    "StartQuery",   "UnBlockQuery",   "StartMigrate", "UnBlockMigrate", "StartSync",      "UnblockSync"};
constexpr std::array<const char*, 7> kResult = {"Finish",        "UserStop",       "TuiMessage", "ResultMessageText",
                                                "QueryResult",   "MigraterResult", "SyncResult"};
constexpr std::array<const char*, 4> kMessage = {"QueryResult", "MigraterResult", "SyncResult", "ExecuteResult"};

qv::Status DecodeError(std::string text) { return link::DecoedError(text); }

template <size_t N>
qv::Status UnknownVariant(const std::string& name, const std::array<const char*, N>& names) {
  std::string expected;
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return DecodeError("unknown variant `" + name + "`, expected one of " + expected);
}

// The tag and payload of an externally tagged value; a bare string has none.
struct Tagged {
  std::string name;
  const json* payload = nullptr;  // null for a bare string or {"X":null}
};
qv::Result<Tagged> Untag(const json& j, const std::string& type) {
  if (j.is_string()) return Tagged{j.get<std::string>(), nullptr};
  if (!j.is_object() || j.size() != 1) return DecodeError("invalid type: expected enum " + type);
  Tagged t{j.begin().key(), &j.begin().value()};
  if (t.payload->is_null()) t.payload = nullptr;
  return t;
}

template <size_t N>
qv::Result<int> Index(const std::string& name, const std::array<const char*, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<int>(i);
  return UnknownVariant(name, names);
}

// A unit-only enumeration.
template <typename E, size_t N>
qv::Result<E> UnitFromJson(const json* j, const std::array<const char*, N>& names, const std::string& type) {
  if (!j) return DecodeError("invalid type: null, expected enum " + type);
  QV_ASSIGN_OR_RETURN(Tagged t, Untag(*j, type));
  QV_ASSIGN_OR_RETURN(int i, Index(t.name, names));
  if (t.payload) return DecodeError("invalid type: expected unit variant " + type + "::" + t.name);
  return static_cast<E>(i);
}

qv::Result<MigrateStep> MigrateFromJson(const json* j) {
  if (!j) return DecodeError("invalid type: null, expected enum MigrateStep");
  QV_ASSIGN_OR_RETURN(Tagged t, Untag(*j, "MigrateStep"));
  QV_ASSIGN_OR_RETURN(int i, Index(t.name, kMigrate));
  MigrateStep s;
  s.kind = static_cast<MigrateStep::Kind>(i);
  bool needs = s.kind == MigrateStep::Kind::Query || s.kind == MigrateStep::Kind::ExecutePlan;
  if (needs && !t.payload) return DecodeError("invalid type: unit variant, expected newtype variant");
  if (!needs && t.payload) return DecodeError("invalid type: expected unit variant MigrateStep::" + t.name);
  if (s.kind == MigrateStep::Kind::Query) {
    if (!t.payload->is_string()) return DecodeError("invalid type: expected a string");
    s.keyword = t.payload->get<std::string>();
  } else if (s.kind == MigrateStep::Kind::ExecutePlan) {
    if (!t.payload->is_array()) return DecodeError("invalid type: expected a sequence");
    s.plan = ojson::parse(t.payload->dump());
  }
  return s;
}

ojson MigrateToJson(const MigrateStep& s) {
  switch (s.kind) {
    case MigrateStep::Kind::Query: return ojson{{"Query", s.keyword}};
    case MigrateStep::Kind::ExecutePlan: return ojson{{"ExecutePlan", s.plan}};
    default: return ojson(kMigrate[static_cast<int>(s.kind)]);
  }
}

ojson StepValue(const Command& c) {
  using K = Command::Kind;
  switch (c.kind) {
    case K::StartInstall: case K::UnBlockInstall: return ojson(kInstall[static_cast<int>(c.install)]);
    case K::StartUninstall: case K::UnBlockUninstall: return ojson(kUninstall[static_cast<int>(c.uninstall)]);
    case K::StartQuery: case K::UnBlockQuery: return ojson(kQuery[static_cast<int>(c.query)]);
    case K::StartMigrate: case K::UnBlockMigrate: return MigrateToJson(c.migrate);
    case K::StartSync: case K::UnblockSync: return ojson(kSync[static_cast<int>(c.sync)]);
    default: return ojson();
  }
}

ojson MessageValue(const CommandResultMessage& m) {
  using K = CommandResultMessage::Kind;
  switch (m.kind) {
    case K::QueryResult: {
      ojson list = ojson::array();
      for (const auto& meta : m.metas) list.push_back(metadata::ToJson(meta));
      return ojson{{"QueryResult", list}};
    }
    case K::MigraterResult: return ojson{{"MigraterResult", m.payload}};
    case K::SyncResult: return ojson{{"SyncResult", m.payload}};
    case K::ExecuteResult:
      if (m.error) return ojson{{"ExecuteResult", ojson{{"Err", *m.error}}}};
      return ojson{{"ExecuteResult", ojson{{"Ok", nullptr}}}};
  }
  return ojson();
}

qv::Result<CommandResultMessage> MessageFromTag(int kind, const json* payload) {
  CommandResultMessage m;
  m.kind = static_cast<CommandResultMessage::Kind>(kind);
  if (!payload) return DecodeError("invalid type: unit variant, expected newtype variant");
  switch (m.kind) {
    case CommandResultMessage::Kind::QueryResult:
      if (!payload->is_array()) return DecodeError("invalid type: expected a sequence");
      for (const auto& e : *payload) {
        auto meta = metadata::PackageMetaFromJson(e);
        if (!meta.ok()) return DecodeError(meta.status().message());
        m.metas.push_back(std::move(*meta));
      }
      break;
    case CommandResultMessage::Kind::MigraterResult:
    case CommandResultMessage::Kind::SyncResult:
      m.payload = ojson::parse(payload->dump());
      break;
    case CommandResultMessage::Kind::ExecuteResult: {
      if (!payload->is_object() || payload->size() != 1) return DecodeError("invalid type: expected enum Result");
      const std::string& k = payload->begin().key();
      const json& v = payload->begin().value();
      if (k == "Ok") {
        if (!v.is_null()) return DecodeError("invalid type: expected unit");
      } else if (k == "Err") {
        if (!v.is_string()) return DecodeError("invalid type: expected a string");
        m.error = v.get<std::string>();
      } else {
        return DecodeError("unknown variant `" + k + "`, expected `Ok` or `Err`");
      }
      break;
    }
  }
  return m;
}

// A strict parse whose failures are decode errors of the link.
qv::Result<json> Parse(std::string_view text) {
  auto j = tui::ParseStrict(text);
  if (!j.ok()) return DecodeError(j.status().message());
  return std::move(*j);
}

// One line of the wire: the variant's index among `names` and its payload
// (none for a bare name or a null payload).
struct Envelope {
  int index = 0;
  std::optional<json> payload;
};
template <size_t N>
qv::Result<Envelope> ReadEnvelope(std::string_view text, const std::string& type,
                                  const std::array<const char*, N>& names) {
  QV_ASSIGN_OR_RETURN(json j, Parse(text));
  QV_ASSIGN_OR_RETURN(Tagged t, Untag(j, type));
  QV_ASSIGN_OR_RETURN(int i, Index(t.name, names));
  Envelope e{i, std::nullopt};
  if (t.payload) e.payload = *t.payload;
  return e;
}

}  // namespace

std::string StepName(UninstallStep s) { return kUninstall[static_cast<int>(s)]; }
std::string StepName(QueryStep s) { return kQuery[static_cast<int>(s)]; }
std::string StepName(ClusterSyncStep s) { return kSync[static_cast<int>(s)]; }
std::string StepName(const MigrateStep& s) { return kMigrate[static_cast<int>(s.kind)]; }

bool MigrateStep::operator<(const MigrateStep& o) const {
  if (kind != o.kind) return kind < o.kind;
  if (keyword != o.keyword) return keyword < o.keyword;
  return plan.dump(-1, ' ', false, json::error_handler_t::replace) < o.plan.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string DisplayForm(const Command& c) { return kCommand[static_cast<int>(c.kind)]; }

std::string DebugForm(const Command& c) {
  using K = Command::Kind;
  std::string name = DisplayForm(c);
  switch (c.kind) {
    case K::Finish: return name;
    case K::UserAction:
      return name + "(DialogConfirm(" +
             (c.action.result == tui::TuiDialogConfirmResult::Approval ? "Approval" : "Reject") + "))";
    case K::StartMigrate:
    case K::UnBlockMigrate:
      if (c.migrate.kind == MigrateStep::Kind::Query) return name + "(Query(" + ojson(c.migrate.keyword).dump(-1, ' ', false, json::error_handler_t::replace) + "))";
      if (c.migrate.kind == MigrateStep::Kind::ExecutePlan) return name + "(ExecutePlan(" + c.migrate.plan.dump(-1, ' ', false, json::error_handler_t::replace) + "))";
      return name + "(" + StepName(c.migrate) + ")";
    default: return name + "(" + StepValue(c).get<std::string>() + ")";
  }
}

std::string ToJson(const Command& c) {
  using K = Command::Kind;
  std::string name = DisplayForm(c);
  if (c.kind == K::Finish) return ojson(name).dump(-1, ' ', false, json::error_handler_t::replace);
  if (c.kind == K::UserAction) return ojson{{name, ojson::parse(tui::ToJson(c.action))}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return ojson{{name, StepValue(c)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ToJson(const CommandResultMessage& m) { return MessageValue(m).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ToJson(const CommandResult& r) {
  using K = CommandResult::Kind;
  switch (r.kind) {
    case K::Finish: return "\"Finish\"";
    case K::UserStop: return "\"UserStop\"";
    case K::TuiMessage: return ojson{{"TuiMessage", ojson::parse(tui::ToJson(r.ui))}}.dump(-1, ' ', false, json::error_handler_t::replace);
    case K::ResultMessageText: return ojson{{"ResultMessageText", MessageValue(r.message)}}.dump(-1, ' ', false, json::error_handler_t::replace);
    default: return MessageValue(r.message).dump(-1, ' ', false, json::error_handler_t::replace);  // the direct results carry the same tag
  }
}

qv::Result<Command> CommandFromJson(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(text, "Command", kCommand));
  const json* payload = e.payload ? &*e.payload : nullptr;
  Command c;
  using K = Command::Kind;
  c.kind = static_cast<K>(e.index);
  if (c.kind == K::Finish) {
    if (payload) return DecodeError("invalid type: expected unit variant Command::Finish");
    return c;
  }
  if (!payload) return DecodeError("invalid type: unit variant, expected newtype variant");
  switch (c.kind) {
    case K::UserAction: {
      auto a = tui::ActionFromJson(*payload);
      if (!a.ok()) return DecodeError(a.status().message());
      c.action = *a;
      break;
    }
    case K::StartInstall: case K::UnBlockInstall: {
      QV_ASSIGN_OR_RETURN(c.install, (UnitFromJson<InstallStep>(payload, kInstall, "InstallStep")));
      break;
    }
    case K::StartUninstall: case K::UnBlockUninstall: {
      QV_ASSIGN_OR_RETURN(c.uninstall, (UnitFromJson<UninstallStep>(payload, kUninstall, "UninstallStep")));
      break;
    }
    case K::StartQuery: case K::UnBlockQuery: {
      QV_ASSIGN_OR_RETURN(c.query, (UnitFromJson<QueryStep>(payload, kQuery, "QueryStep")));
      break;
    }
    case K::StartMigrate: case K::UnBlockMigrate: {
      QV_ASSIGN_OR_RETURN(c.migrate, MigrateFromJson(payload));
      break;
    }
    case K::StartSync: case K::UnblockSync: {
      QV_ASSIGN_OR_RETURN(c.sync, (UnitFromJson<ClusterSyncStep>(payload, kSync, "ClusterSyncStep")));
      break;
    }
    default: break;
  }
  return c;
}

qv::Result<CommandResult> CommandResultFromJson(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(text, "CommandResult", kResult));
  const json* payload = e.payload ? &*e.payload : nullptr;
  std::string name = kResult[e.index];
  CommandResult r;
  using K = CommandResult::Kind;
  r.kind = static_cast<K>(e.index);
  if (r.kind == K::Finish || r.kind == K::UserStop) {
    if (payload) return DecodeError("invalid type: expected unit variant CommandResult::" + name);
    return r;
  }
  if (!payload) return DecodeError("invalid type: unit variant, expected newtype variant");
  if (r.kind == K::TuiMessage) {
    auto m = tui::MessageFromJson(*payload);
    if (!m.ok()) return DecodeError(m.status().message());
    r.ui = std::move(*m);
    return r;
  }
  if (r.kind == K::ResultMessageText) {
    QV_ASSIGN_OR_RETURN(Tagged inner, Untag(*payload, "CommandResultMessage"));
    QV_ASSIGN_OR_RETURN(int k, Index(inner.name, kMessage));
    QV_ASSIGN_OR_RETURN(r.message, MessageFromTag(k, inner.payload));
    return r;
  }
  // The direct results: QueryResult, MigraterResult, SyncResult.
  QV_ASSIGN_OR_RETURN(r.message, MessageFromTag(e.index - 4, payload));
  return r;
}

}  // namespace qvpkg::cluster::command
