/*
 * Brings the installed packages of several hosts into agreement, and holds both the coordinator's
 * and the worker's end of that exchange. On the coordinator, the hosts' check answers become a
 * Checks list, from which generate_sync_plan derives SyncPlan items that are shown, tested against
 * the targets and carried out over the hosts' links. The public methods do not call one another in
 * sequence, so the caller must run check, plan, confirmation, feasibility test and execution in
 * that order. Hosts are known by their position throughout, so the host list must not be reordered
 * in between. On a worker, as_remote_sync serves the Verify step and returns its result in the
 * JSON form that the coordinator parses.
 */
#include "qvpkg/src/cluster/sync_executer.h"

#include <map>
#include <mutex>
#include <set>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/executer/migrate.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/qvhome.h"

namespace qvpkg::cluster::sync_executer {
namespace {

namespace ps = ::qvpkg::executer::sync;
namespace pq = ::qvpkg::executer::query;
using command::ClusterSyncStep;
using command::Command;
using command::CommandResult;
using command::CommandResultMessage;
using metadata::PackageMetaFileTypes;
using ojson = nlohmann::ordered_json;
constexpr const char* kTarget = "qvpkg::cluster::sync_executer";
// The two titles also identify their progress tasks: start, report and finish must pass the same
// text.
constexpr const char* kFeasibilityTask = "Checking plan feasibility";
constexpr const char* kExecuteTask = "Executing plan";

bool Corrupted(const FileVerifyResult& r) { return r.reason != pq::FileCorruptReason::NotCorrupted; }

// The record of an installed package. The name becomes part of a path here, so it must be a single
// segment; CheckName enforces that for names reported by hosts.
std::string MetaFile(const std::string& dir, const std::string& pkg) {
  return dir + "/usr/local/qvpkg/" + pkg + ".ini";
}

// Walks the non-directory entries of two recorded file lists together, in
// path order: `both`, `only_new` and `only_old` get each path once.
template <typename F>
qv::Status WalkOldNew(const PackageMeta& old_meta, const PackageMeta& new_meta, F&& visit) {
  auto skip = [](const std::vector<metadata::PackageMetaFile>& v, size_t& i) {
    while (i < v.size() && v[i].file_type == PackageMetaFileTypes::Dir) ++i;
  };
  // The merge compares only the two front entries, so both lists must already be in
  // file_path_compare order; otherwise a path present in both could be visited once as old and
  // once as new.
  const auto& o = old_meta.files;
  const auto& n = new_meta.files;
  size_t i = 0, j = 0;
  for (;;) {
    skip(o, i);
    skip(n, j);
    if (i >= o.size() && j >= n.size()) return qv::Status();
    // An exhausted list always yields to the other one. With old {bin/a, bin/c} and new {bin/b,
    // bin/c} in alphabetical order, the visits are 'o' bin/a, 'n' bin/b, 'b' bin/c.
    int c = i >= o.size() ? 1 : j >= n.size() ? -1 : file_path_compare(o[i].path, n[j].path);
    qv::Status s;
    if (c == 0) {
      // For a shared path the visitor gets the new list's entry, so any metadata it reads is that
      // of the new version.
      s = visit('b', n[j]);
      ++i, ++j;
    } else if (c > 0) {
      s = visit('n', n[j]);
      ++j;
    } else {
      s = visit('o', o[i]);
      ++i;
    }
    // The first failing visit ends the walk, and the remaining paths are not visited.
    if (!s.ok()) return s;
  }
}

qv::Status SyncErr(int kind, std::string msg, const qv::Status& cause = qv::Status()) {
  return Chain(kind, std::move(msg), cause);
}

// The debug form a sync worker reports.
std::string WorkerText(const qv::Status& s) {
  switch (KindOf(s)) {
    case ps::kSyncLinkError: return "LinkError(" + s.message() + ")";
    case ps::kSyncRemoteError: return "RemoteError(" + s.message() + ")";
    case ps::kSyncUserReject: return "UserReject";
    default: return "QueryError(" + s.message() + ")";
  }
}

// Whether a path text is absolute and lexically clean ("/a/b", not "/a//b",
// "/a/./b", "/a/../b" or "/a/").
bool CleanAbsolute(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  // The root is the one accepted path that ends in a slash, so it has to pass before the next
  // test.
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // Takes the segments one by one. For "/a//b" the first is "a" (1 to 2), then start and end are
  // both 3, and the empty segment rejects the path.
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view part(p.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // A NUL inside the string would cut the path short wherever it is handed on as a C string.
  return p.find('\0') == std::string::npos;
}

// Requires a reported package name to be one plain path segment, because MetaFile splices it into
// a path: a name such as "../x" would point outside the record directory.
qv::Status CheckName(const std::string& host, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Error(kErrUnsafePath, "segment '" + host + "' reports the unsafe package name '" + name + "'");
  return qv::Status();
}

}  // namespace

const char* Name(SyncPlan::Kind k) {
  switch (k) {
    case SyncPlan::Kind::CopyUpgrade: return "CopyUpgrade";
    case SyncPlan::Kind::CopyInstall: return "CopyInstall";
    case SyncPlan::Kind::Create: return "Create";
    case SyncPlan::Kind::Overwrite: return "Overwrite";
    case SyncPlan::Kind::SetAttr: return "SetAttr";
    case SyncPlan::Kind::SetSymlink: return "SetSymlink";
  }
  // The switch has no default case, so a compiler that checks enum switches can point out a kind
  // added later without a name.
  return "";
}

// Writes {"Empty":[]} or {"VerifyResult":[product path, packages, reports]}.
// ClusterSyncResultFromJson reads by position, so the order of the three elements must change in
// both functions together.
ojson ToJson(const ClusterSyncResult& r) {
  if (r.empty) return ojson{{"Empty", ojson::array()}};
  ojson metas = ojson::array(), reports = ojson::array();
  for (const auto& m : r.check.packages) metas.push_back(metadata::ToJson(m));
  for (const auto& f : r.check.reports) reports.push_back(pq::ToJson(f));
  return ojson{{"VerifyResult", ojson::array({r.check.product_path, metas, reports})}};
}

// The inverse of ToJson above. It takes exactly one key and the exact element count, and one
// package or report that fails to parse fails the whole answer.
qv::Result<ClusterSyncResult> ClusterSyncResultFromJson(const nlohmann::json& j) {
  auto err = [](std::string m) { return Error(kErrFormat, std::move(m)); };
  if (!j.is_object() || j.size() != 1) return err("invalid type: expected enum ClusterSyncResult");
  // The key and value of the object itself: an items() proxy ends with its statement.
  const std::string& name = j.begin().key();
  const nlohmann::json& payload = j.begin().value();
  ClusterSyncResult r;
  if (name == "Empty") {
    // A payload that is not an array is reported as length 1.
    if (!payload.is_array() || !payload.empty())
      return err("invalid length " + std::to_string(payload.is_array() ? payload.size() : 1) +
                 ", expected tuple variant ClusterSyncResult::Empty");
    return r;
  }
  if (name != "VerifyResult") return err("unknown variant `" + name + "`, expected `Empty` or `VerifyResult`");
  if (!payload.is_array() || payload.size() != 3)
    return err("invalid length " + std::to_string(payload.is_array() ? payload.size() : 1) +
               ", expected tuple variant ClusterSyncResult::VerifyResult with 3 elements");
  if (!payload[0].is_string() || !payload[1].is_array() || !payload[2].is_array())
    return err("invalid type: expected tuple variant ClusterSyncResult::VerifyResult");
  r.empty = false;
  r.check.product_path = payload[0].get<std::string>();
  for (const auto& m : payload[1]) {
    QV_ASSIGN_OR_RETURN(PackageMeta meta, metadata::PackageMetaFromJson(m));
    r.check.packages.push_back(std::move(meta));
  }
  for (const auto& f : payload[2]) {
    QV_ASSIGN_OR_RETURN(FileVerifyResult report, pq::FileVerifyResultFromJson(f));
    r.check.reports.push_back(std::move(report));
  }
  return r;
}

// Checks everything in a host's answer that later becomes part of a path or a link target, and
// stops at the first violation. The coordinator joins these strings into paths it writes and
// deletes, so this must run before any plan is made.
qv::Status check_reported_paths(const std::string& host, const ClusterCheckResult& check) {
  auto unsafe = [&](const qv::Status& s) {
    return Chain(kErrUnsafePath, "segment '" + host + "' reports an unsafe path", s);
  };
  if (!CleanAbsolute(check.install_dir))
    return Error(kErrUnsafePath, "segment '" + host + "' reports the installation root '" + check.install_dir +
                                     "', which is not an absolute clean path");
  for (const auto& m : check.packages) {
    QV_RETURN_IF_ERROR(CheckName(host, m.basic.pkgname));
    for (const auto& f : m.files) {
      if (auto s = check_relative_path(f.path); !s.ok()) return unsafe(s);
      if (f.file_type == PackageMetaFileTypes::Symlink)
        if (auto s = check_link_target(f.path, f.link); !s.ok()) return unsafe(s);
    }
    // Needs the complete file list, since whether a path runs through a link depends on the other
    // entries and cannot be seen from one path alone.
    if (auto s = metadata::check_link_traversal(m.files); !s.ok()) return unsafe(s);
  }
  // The file reports are checked apart from the package lists because the plan takes the path and
  // link target of a repair directly from them.
  for (const auto& r : check.files) {
    QV_RETURN_IF_ERROR(CheckName(host, r.package));
    if (auto s = check_relative_path(r.filepath); !s.ok()) return unsafe(s);
    if (r.link_path)
      if (auto s = check_link_target(r.filepath, *r.link_path); !s.ok()) return unsafe(s);
  }
  return qv::Status();
}

// Chooses one template copy per package, then compares each host with the templates. If host 0 has
// version 1.0, host 1 has 2.0 and host 2 lacks the package, all undamaged, host 1 becomes the
// template; the plan is CopyUpgrade on host 0 and CopyInstall on host 2, both from host 1.
qv::Result<std::vector<SyncPlan>> generate_sync_plan(const Checks& checks, const std::vector<std::string>& names,
                                                     std::vector<qv::Status>* unfixable) {
  auto name = [&](size_t h) { return h < names.size() ? names[h] : std::to_string(h); };
  std::map<size_t, const ClusterCheckResult*> by_host;
  for (const auto& [h, c] : checks) {
    size_t corrupted = 0;
    for (const auto& f : c.files) corrupted += Corrupted(f);
    QVPKG_INFO(kTarget, "segment '{}' has {} package installed, {} are corrupted", name(h), c.packages.size(),
               corrupted);
    for (const auto& f : c.files)
      if (Corrupted(f)) QVPKG_INFO(kTarget, "on segment '{}' '{}' {}", name(h), f.filepath, pq::Name(f.reason));
    // Points into checks, which outlives the map, so nothing is copied.
    by_host[h] = &c;
  }
  // The template of every package: a higher version always takes over;
  // otherwise the last host without a corrupted file of the package.
  std::map<std::string, std::pair<size_t, PackageMeta>> templates;
  for (const auto& [h, c] : checks) {
    for (const auto& p : c.packages) {
      auto it = templates.find(p.basic.pkgname);
      // The first host seen with a package provides its template even if that copy is damaged; a
      // later host can still replace it.
      if (it == templates.end()) {
        templates.emplace(p.basic.pkgname, std::make_pair(h, p));
        continue;
      }
      if (::qvpkg::executer::migrate::version_less(it->second.second.basic.version, p.basic.version)) {
        it->second = {h, p};
        continue;
      }
      // Any damaged file counts here, configuration files included. With the same version on hosts
      // 0, 1 and 2 and damage only on host 1, the template goes from 0 to 2 and host 1 is passed
      // over.
      bool has_corrupted = false;
      for (const auto& f : c.files) has_corrupted |= Corrupted(f) && f.package == p.basic.pkgname;
      if (!has_corrupted) it->second = {h, p};
    }
  }
  for (const auto& [n, t] : templates)
    QVPKG_INFO(kTarget, "will sync '{}' to '{}' using '{}' as the template at cluster level", t.second.basic.pkgname,
               t.second.basic.version, name(t.first));
  // A package whose every copy is damaged has no template: it is left out
  // of the plan, and the others are still planned.
  std::set<std::string> skipped;
  for (const auto& [n, t] : templates) {
    for (const auto& f : by_host[t.first]->files) {
      // Only damage on the chosen template host matters, and a damaged configuration file does not
      // rule the package out.
      if (f.package == n && Corrupted(f) && !f.is_config_file) {
        qv::Status e = Error(kErrIo, "in package '" + f.package + "' file '" + f.filepath +
                                         "' corrupted on all hosts, can not fix this status. please download the "
                                         "package file and try qvpkg install -f");
        // Without a place to collect errors, the first such package ends planning. With one, each
        // package adds a single error, because the loop over its files stops at the first hit.
        if (!unfixable) return e;
        QVPKG_WARN(kTarget, "{}", e.message());
        unfixable->push_back(e);
        skipped.insert(n);
        break;
      }
    }
  }
  // Erased only now, since removing an entry inside the range loop above would invalidate its
  // iterator. The names stay in skipped because the steps below must still recognise these
  // packages.
  for (const auto& n : skipped) templates.erase(n);
  std::vector<SyncPlan> plan;
  for (const auto& [target, c] : checks) {
    const std::string& dir = c.install_dir;
    for (const auto& p : c.packages) {
      if (skipped.count(p.basic.pkgname)) continue;
      // at() cannot throw here: every reported package received a template above, and those whose
      // template was erased have just been skipped.
      const auto& [h, m] = templates.at(p.basic.pkgname);
      // Only inequality is tested, so any difference in version leads to CopyUpgrade.
      if (p.basic.version == m.basic.version) continue;
      SyncPlan item;
      item.kind = SyncPlan::Kind::CopyUpgrade;
      item.template_host = h;
      item.target_host = target;
      item.install_dir = dir;
      item.meta = m;
      // The target's own file list is kept so that files found only in its present version can be
      // deleted.
      item.old_meta = p;
      plan.push_back(std::move(item));
    }
    for (const auto& [n, t] : templates) {
      bool has = false;
      for (const auto& p : c.packages) has |= p.basic.pkgname == n;
      if (has) continue;
      SyncPlan item;
      item.kind = SyncPlan::Kind::CopyInstall;
      item.template_host = t.first;
      item.target_host = target;
      item.install_dir = dir;
      item.meta = t.second;
      plan.push_back(std::move(item));
    }
    for (const auto& f : c.files) {
      // Reports also cover undamaged files, which need no repair.
      if (!Corrupted(f) || skipped.count(f.package)) continue;
      SyncPlan item;
      item.target_host = target;
      item.package = f.package;
      item.path = dir + "/" + f.filepath;
      auto t = templates.find(f.package);
      item.template_host = t == templates.end() ? target : t->second.first;
      switch (f.reason) {
        case pq::FileCorruptReason::ChecksumMismatch: item.kind = SyncPlan::Kind::Overwrite; break;
        case pq::FileCorruptReason::NotExisted:
          item.kind = SyncPlan::Kind::Create;
          // A missing entry has no type on disk, so the type comes from the target's recorded
          // list. It decides whether execute_plan makes a directory or copies a file.
          for (const auto& p : c.packages)
            if (p.basic.pkgname == f.package)
              for (const auto& e : p.files)
                if (e.path == f.filepath) item.is_dir = e.file_type == PackageMetaFileTypes::Dir;
          break;
        case pq::FileCorruptReason::AttrIncorrect:
          item.kind = SyncPlan::Kind::SetAttr;
          item.permission = f.permission;
          break;
        case pq::FileCorruptReason::SymlinkIncorrect:
          item.kind = SyncPlan::Kind::SetSymlink;
          item.link_target = f.link_path.value_or("");
          break;
        // Already filtered out at the top of the loop. The continue acts on the loop over files,
        // not on the switch, so no item would be added.
        case pq::FileCorruptReason::NotCorrupted: continue;
      }
      plan.push_back(std::move(item));
    }
  }
  return plan;
}

qv::Status MultiRemoteSyncExecuter::ToSyncError(const qv::Status& s) {
  return executer::AsOperationError(
      s, {ps::kSyncRemoteError, ps::kSyncLinkError, ps::kSyncLinkError, ps::kSyncUserReject});
}

qv::Result<MultiRemoteSyncExecuter> MultiRemoteSyncExecuter::from_clusterinfo(
    std::shared_ptr<tui::TuiController> ui, const std::vector<info::HostInfo>& instances, bool force, bool dryrun) {
  // The controller is dereferenced here, before the shared pointer is moved into the executer
  // below.
  auto hosts = executer::connect_to_remote(*ui, instances);
  if (!hosts.ok()) return hosts.status();
  return MultiRemoteSyncExecuter(executer::MultiRemoteExecuterInner(std::move(ui), std::move(*hosts)), force, dryrun);
}

std::vector<std::string> MultiRemoteSyncExecuter::names() {
  std::vector<std::string> out;
  for (const auto& h : inner_.hosts()) out.push_back(h->name());
  return out;
}

// Unblocks the Verify step on the hosts, then starts it and collects the answers. One unusable
// answer fails the whole check, so a plan is never based on only some of the hosts.
qv::Result<Checks> MultiRemoteSyncExecuter::verify_on_remote() {
  Command c;
  c.kind = Command::Kind::UnblockSync;
  c.sync = ClusterSyncStep::Verify;
  QV_RETURN_IF_ERROR(ToSyncError(inner_.unblock_on_multi_remote_host(c)));
  // Only the kind changes; the step stays Verify, so the start names the same step that was just
  // unblocked.
  c.kind = Command::Kind::StartSync;
  auto answers = inner_.execute_on_multi_remote_host(c);
  if (!answers.ok()) return ToSyncError(answers.status());
  Checks out;
  for (size_t i = 0; i < answers->size(); ++i) {
    const auto& [host, m] = (*answers)[i];
    if (m.kind != CommandResultMessage::Kind::SyncResult)
      return SyncErr(ps::kSyncRemoteError, "from " + host + ": unexpected answer to the check");
    auto r = ClusterSyncResultFromJson(m.payload);
    if (!r.ok()) return SyncErr(ps::kSyncLinkError, link::DecoedError(r.status().message()).message(), r.status());
    // A worker answers Empty for any step other than Verify, so it cannot be a valid answer here.
    if (r->empty) return SyncErr(ps::kSyncRemoteError, "from " + host + ": the check answered nothing");
    ClusterCheckResult check{r->check.product_path, std::move(r->check.packages), std::move(r->check.reports)};
    // Nothing reported by a host may lead a later write outside its root.
    QV_RETURN_IF_ERROR(check_reported_paths(host, check));
    // The answer's position becomes the host index used by names() and link_of(), so answers must
    // come in host order.
    out.emplace_back(i, std::move(check));
  }
  return out;
}

qv::Result<std::vector<SyncPlan>> MultiRemoteSyncExecuter::generate_sync_plan(const Checks& checks) {
  // Starts afresh, so that planning twice does not report the same packages twice.
  unfixable_.clear();
  return sync_executer::generate_sync_plan(checks, names(), &unfixable_);
}

// Joins the errors collected by the last planning, one per line, under the kind of the first; the
// result is ok when there were none.
qv::Status MultiRemoteSyncExecuter::unfixable() const {
  if (unfixable_.empty()) return qv::Status();
  std::string text;
  for (const auto& e : unfixable_) text += (text.empty() ? "" : "\n") + e.message();
  return Error(KindOf(unfixable_.front()), text);
}

qv::Status MultiRemoteSyncExecuter::prompt_plan_confirm(const std::vector<SyncPlan>& plan) {
  auto& ui = inner_.ui();
  // Nothing to do counts as agreement, so no question is asked.
  if (plan.empty()) {
    ui.prompt_show({tui::TuiText::green("All packages are consistent across the cluster")});
    return qv::Status();
  }
  std::vector<tui::TuiText> texts{tui::TuiText::green("Sync plan:\n")};
  for (const auto& item : plan) {
    bool by_package = item.kind == SyncPlan::Kind::CopyUpgrade || item.kind == SyncPlan::Kind::CopyInstall;
    texts.push_back(tui::TuiText::normal("\t"));
    texts.push_back(tui::TuiText::green(Name(item.kind)));
    texts.push_back(tui::TuiText::normal(" " + (by_package ? item.meta.basic.pkgname : item.path) + " on " +
                                         name_of(item.target_host) + "\n"));
  }
  // A dry run only shows what it would do: there is nothing to agree to.
  if (dryrun_) {
    texts.push_back(tui::TuiText::yellow("Dry run: the plan above would be carried out; nothing is changed."));
    ui.prompt_show(std::move(texts));
    return qv::Status();
  }
  texts.push_back(tui::TuiText::yellow("Continue? [y/N] "));
  if (ui.dialog_show(std::move(texts)) == tui::TuiDialogConfirmResult::Approval) return qv::Status();
  // Any reply other than approval is a rejection. The message is empty because the kind alone
  // tells the caller what happened.
  return Error(ps::kSyncUserReject, "");
}

// With force_ an unwritable file is only logged. A failure of the link itself is still returned,
// because it leaves no answer to override.
qv::Status MultiRemoteSyncExecuter::_verify_plan_file_writable(size_t host, const std::string& path) {
  QV_ASSIGN_OR_RETURN(bool writable, link_of(host).file_is_writable(path));
  if (writable) return qv::Status();
  std::string text = "file '" + path + "' is not writable on segment '" + name_of(host) + "'";
  QVPKG_WARN(kTarget, "{}", text);
  return force_ ? qv::Status() : Error(kErrIo, text);
}

// The counterpart for paths about to be created: an existing file is an error unless force_ is
// set, and is logged either way.
qv::Status MultiRemoteSyncExecuter::_verify_plan_file_not_exist(size_t host, const std::string& path) {
  QV_ASSIGN_OR_RETURN(bool exists, link_of(host).file_is_existed(path));
  if (!exists) return qv::Status();
  std::string text = "file '" + path + "' exists on segment '" + name_of(host) + "'";
  QVPKG_WARN(kTarget, "{}", text);
  return force_ ? qv::Status() : Error(kErrIo, text);
}

// Asks the target hosts whether the plan can be carried out, without changing anything on them. It
// stops at the first objection, so later items may remain unchecked.
qv::Status MultiRemoteSyncExecuter::verify_plan(const std::vector<SyncPlan>& plan) {
  auto& ui = inner_.ui();
  uint64_t total = 0;
  for (const auto& item : plan) {
    bool by_package = item.kind == SyncPlan::Kind::CopyUpgrade || item.kind == SyncPlan::Kind::CopyInstall;
    total += by_package ? item.meta.files.size() : 1;
  }
  ui.task_start_piece(kFeasibilityTask, total);
  auto tick = [&] { ui.task_report(kFeasibilityTask, 1); };
  // Wrapped in a lambda so that every early return still passes through task_finish_result, which
  // closes the progress task.
  auto run = [&]() -> qv::Status {
    for (const auto& item : plan) {
      size_t t = item.target_host;
      const std::string& dir = item.install_dir;
      switch (item.kind) {
        case SyncPlan::Kind::CopyInstall:
          for (const auto& f : item.meta.files) {
            tick();
            // A directory may already exist, for instance when other packages share it, so only
            // files and links must be absent.
            if (f.file_type != PackageMetaFileTypes::Dir)
              QV_RETURN_IF_ERROR(_verify_plan_file_not_exist(t, dir + "/" + f.path));
          }
          QV_RETURN_IF_ERROR(_verify_plan_file_not_exist(t, MetaFile(dir, item.meta.basic.pkgname)));
          break;
        case SyncPlan::Kind::CopyUpgrade:
          QV_RETURN_IF_ERROR(WalkOldNew(item.old_meta, item.meta, [&](char side, const metadata::PackageMetaFile& f) {
            tick();
            std::string p = dir + "/" + f.path;
            // Files new to the target must be absent. Shared and old-only files must be writable,
            // since the first are replaced and the second deleted.
            return side == 'n' ? _verify_plan_file_not_exist(t, p) : _verify_plan_file_writable(t, p);
          }));
          // Unlike for an install, the record is already there and gets replaced, so it is tested
          // for writing rather than for absence.
          QV_RETURN_IF_ERROR(_verify_plan_file_writable(t, MetaFile(dir, item.meta.basic.pkgname)));
          break;
        case SyncPlan::Kind::Create:
          tick();
          QV_RETURN_IF_ERROR(_verify_plan_file_not_exist(t, item.path));
          break;
        case SyncPlan::Kind::Overwrite:
          tick();
          QV_RETURN_IF_ERROR(_verify_plan_file_writable(t, item.path));
          break;
        case SyncPlan::Kind::SetAttr:
        case SyncPlan::Kind::SetSymlink:
          tick();
          break;
      }
    }
    return qv::Status();
  };
  return ui.task_finish_result(kFeasibilityTask, run());
}

// The same absolute path, built from the target's root, is used on both hosts, so the template
// must hold the file under the same root.
qv::Status MultiRemoteSyncExecuter::_execute_plan_copy_new_file(size_t template_host, size_t target_host,
                                                                const std::string& path, bool truncate,
                                                                const std::function<void(size_t)>& progress) {
  if (dryrun_) return qv::Status();
  auto& target = link_of(target_host);
  QV_ASSIGN_OR_RETURN(bool exists, target.file_is_existed(path));
  // An existing file is removed whatever truncate says; the flag only reaches file_copy_from.
  if (exists) QV_RETURN_IF_ERROR(target.delete_file(path));
  // A link on the template is recreated as a link instead of copying the content it points to.
  QV_ASSIGN_OR_RETURN(std::optional<std::string> link, link_of(template_host).file_read_symlink(path));
  if (link) return target.file_set_symlink(path, *link);
  return target.file_copy_from(path, link_of(template_host), truncate, progress);
}

// Carries out the items in plan order and stops at the first error; changes already made are not
// rolled back. In a dry run it goes through the same items without calling any host.
qv::Status MultiRemoteSyncExecuter::execute_plan(const std::vector<SyncPlan>& plan) {
  auto& ui = inner_.ui();
  uint64_t total = 0;
  for (const auto& item : plan) {
    if (item.kind == SyncPlan::Kind::CopyUpgrade || item.kind == SyncPlan::Kind::CopyInstall) {
      // A package weighs the sum of its recorded file sizes and any other item weighs 1, so files
      // of 100 and 50 bytes plus one SetAttr give 151 before doubling.
      for (const auto& f : item.meta.files) total += f.size;
    } else {
      total += 1;
    }
  }
  ui.task_start_bytes(kExecuteTask, 2 * total);
  auto progress = [&](size_t n) { ui.task_report(kExecuteTask, n); };
  auto run = [&]() -> qv::Status {
    for (const auto& item : plan) {
      size_t h = item.template_host, t = item.target_host;
      const std::string& dir = item.install_dir;
      switch (item.kind) {
        case SyncPlan::Kind::CopyInstall:
          for (const auto& f : item.meta.files) {
            // Directories too, empty ones included: files alone would not make them.
            if (f.file_type == PackageMetaFileTypes::Dir) {
              if (!dryrun_) QV_RETURN_IF_ERROR(link_of(t).file_make_dir(dir + "/" + f.path));
            } else {
              QV_RETURN_IF_ERROR(_execute_plan_copy_new_file(h, t, dir + "/" + f.path, force_, progress));
            }
          }
          // The record is copied after the files, so an install that fails halfway does not leave
          // a record claiming the package is present.
          QV_RETURN_IF_ERROR(_execute_plan_copy_new_file(h, t, MetaFile(dir, item.meta.basic.pkgname), true, progress));
          break;
        case SyncPlan::Kind::CopyUpgrade:
          QV_RETURN_IF_ERROR(WalkOldNew(item.old_meta, item.meta, [&](char side, const metadata::PackageMetaFile& f) {
            std::string p = dir + "/" + f.path;
            if (side == 'b') return _execute_plan_copy_new_file(h, t, p, true, progress);
            // verify_plan lets an existing file pass at a new path only with force_, and the same
            // flag is handed on as truncate.
            if (side == 'n') return _execute_plan_copy_new_file(h, t, p, force_, progress);
            return dryrun_ ? qv::Status() : link_of(t).delete_file(p);
          }));
          // As with an install, the record comes last: until every file is handled, the target
          // keeps the record of its former version.
          QV_RETURN_IF_ERROR(_execute_plan_copy_new_file(h, t, MetaFile(dir, item.meta.basic.pkgname), true, progress));
          break;
        case SyncPlan::Kind::Create:
          if (item.is_dir) {
            if (!dryrun_) QV_RETURN_IF_ERROR(link_of(t).file_make_dir(item.path));
            progress(1);
          } else {
            QV_RETURN_IF_ERROR(_execute_plan_copy_new_file(h, t, item.path, force_, progress));
          }
          break;
        case SyncPlan::Kind::Overwrite:
          QV_RETURN_IF_ERROR(_execute_plan_copy_new_file(h, t, item.path, true, progress));
          break;
        case SyncPlan::Kind::SetAttr:
          if (!dryrun_) QV_RETURN_IF_ERROR(link_of(t).file_set_attr(item.path, item.permission));
          progress(1);
          break;
        case SyncPlan::Kind::SetSymlink:
          if (!dryrun_) QV_RETURN_IF_ERROR(link_of(t).file_set_symlink(item.path, item.link_target));
          progress(1);
          break;
      }
    }
    return qv::Status();
  };
  return ui.task_finish_result(kExecuteTask, run());
}

namespace {

// Runs the worker's local check. The mutex makes the class neither copyable nor movable, so it
// must be constructed in place, and the controller it refers to must outlive it.
class LocalSyncExecuter {
 public:
  LocalSyncExecuter(ps::ClusterSync s, tui::TuiController& ui) : sync_(std::move(s)), ui_(ui) {}
  qv::Result<ClusterSyncResult> execute(ClusterSyncStep s) {
    std::lock_guard<std::mutex> lock(mu_);
    ClusterSyncResult r;
    // Steps other than Verify have no work here and return the empty result, which ToJson writes
    // as Empty.
    if (s != ClusterSyncStep::Verify) return r;
    QV_ASSIGN_OR_RETURN(r.check, sync_.verify(ui_));
    r.empty = false;
    return r;
  }

 private:
  std::mutex mu_;  // held for the whole of a step
  ps::ClusterSync sync_;
  tui::TuiController& ui_;
};

}  // namespace

// The worker's entry point. The link is started before the installation directory is looked up, so
// a failed lookup can be handed to serve_worker instead of ending the process unreported.
qv::Status as_remote_sync(const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                          const std::optional<std::string>& version) {
  auto link = command::bootup_thread();
  auto dir = qvhome::try_get_product_install_dir(prefix, product, version);
  std::optional<LocalSyncExecuter> local;
  // Declared after local, so it is destroyed first, while the executer it was built on still
  // exists.
  std::optional<::qvpkg::executer::local::BlockingExecuterImpl<ClusterSyncStep, qv::Result<ClusterSyncResult>,
                                                                LocalSyncExecuter>>
      gate;
  if (dir.ok()) {
    local.emplace(ps::ClusterSync(*dir), *link.ui);
    gate.emplace(*local, ClusterSyncStep::CleanUp);
  }
  command::WorkerSteps steps;
  steps.is_unblock = [](const Command& c) { return c.kind == Command::Kind::UnblockSync; };
  steps.is_start = [](const Command& c) { return c.kind == Command::Kind::StartSync; };
  // This step and the next dereference gate without a test, so they may run only if the directory
  // was found.
  steps.unblock = [&](const Command& c) { return gate->unblock(c.sync); };
  steps.execute = [&](const Command& c) {
    auto r = gate->execute(c.sync);
    // A failed check travels as text inside the step's answer; WorkerText keeps the error's kind
    // visible as a prefix such as "QueryError(...)".
    if (!r.ok()) return command::StepFailure(WorkerText(r.status()));
    CommandResult res;
    res.kind = CommandResult::Kind::SyncResult;
    res.message.kind = CommandResultMessage::Kind::SyncResult;
    res.message.payload = ToJson(*r);
    return res;
  };
  // The steps capture local variables by reference, so they are valid only during this call.
  return command::serve_worker(link, dir.ok() ? qv::Status() : dir.status(), steps);
}

}  // namespace qvpkg::cluster::sync_executer
