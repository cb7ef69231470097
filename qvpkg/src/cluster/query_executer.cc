/*
 * Runs a package query across the cluster, checks that the hosts agree, then has each host verify
 * its files. query_and_verify drives the coordinator's side: an unblock and a start for Query, the
 * comparison in check_consistency, then the same pair for Verify, with CleanUp after a failure. On
 * a worker, as_remote_query puts LocalQueryExecuter behind a gate and answers those commands.
 * Package lists travel as metadata in the answers, and the coordinator hands back the first host's
 * list once all agree.
 */
#include "qvpkg/src/cluster/query_executer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/qvhome.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::query_executer {
namespace {

namespace pq = ::qvpkg::executer::query;
constexpr const char* kTarget = "qvpkg::cluster::query_executer";
using command::Command;
using command::CommandResult;
using command::CommandResultMessage;
using command::QueryStep;
using metadata::PackageMeta;
using Answers = std::vector<std::pair<std::string, std::vector<PackageMeta>>>;

Command Step(Command::Kind k, QueryStep s) {
  Command c;
  c.kind = k;
  c.query = s;
  return c;
}

// The lock-step execution of one step with each host's answer as packages.
// The verification is waited for on every host, so that every damaged host
// is named.
qv::Result<Answers> ExecuteAll(executer::MultiRemoteExecuterInner& inner, QueryStep s) {
  auto r = s == QueryStep::Verify ? inner.execute_on_every_remote_host(Step(Command::Kind::StartQuery, s))
                                  : inner.execute_on_multi_remote_host(Step(Command::Kind::StartQuery, s));
  if (!r.ok()) return MultiRemoteQueryExecuter::ToQueryError(r.status());
  Answers out;
  // An answer of another kind is kept as an empty list, so the host still takes part in the
  // comparison as one without packages.
  for (auto& [host, m] : *r) out.emplace_back(host, m.kind == CommandResultMessage::Kind::QueryResult ? m.metas
                                                                                                     : std::vector<PackageMeta>{});
  return out;
}

qv::Status UnblockAll(executer::MultiRemoteExecuterInner& inner, QueryStep s) {
  return MultiRemoteQueryExecuter::ToQueryError(
      inner.unblock_on_multi_remote_host(Step(Command::Kind::UnBlockQuery, s)));
}

// The worker's one-host executer behind the step gate.
class LocalQueryExecuter {
 public:
  LocalQueryExecuter(pq::PackageQuerier q, tui::TuiController& ui) : querier_(std::move(q)), ui_(ui) {}
  qv::Result<std::vector<PackageMeta>> execute(QueryStep s) {
    std::lock_guard<std::mutex> lock(mu_);
    switch (s) {
      case QueryStep::Query: return querier_.query(&ui_);
      case QueryStep::Verify: {
        // Only success or failure matters for this step; the packages were already delivered by
        // Query, so an empty list is returned.
        auto r = querier_.query_and_verify(ui_);
        if (!r.ok()) return r.status();
        return std::vector<PackageMeta>{};
      }
      default: return std::vector<PackageMeta>{};
    }
  }

 private:
  std::mutex mu_;  // held for the whole of a step
  pq::PackageQuerier querier_;
  tui::TuiController& ui_;
};

}  // namespace

qv::Status MultiRemoteQueryExecuter::ToQueryError(const qv::Status& s) {
  return executer::AsOperationError(s, {pq::kQueryRemoteError, pq::kQueryLinkError, pq::kQueryMetadataStoreError,
                                        pq::kQueryPackageNotFound, "RemoteError ", "LinkError: "});
}

qv::Result<MultiRemoteQueryExecuter> MultiRemoteQueryExecuter::from_clusterinfo(
    std::shared_ptr<tui::TuiController> ui, const std::vector<info::HostInfo>& instances) {
  auto hosts = executer::connect_to_remote(*ui, instances);
  if (!hosts.ok()) return ToQueryError(hosts.status());
  return MultiRemoteQueryExecuter(executer::MultiRemoteExecuterInner(std::move(ui), std::move(*hosts)));
}

// Works in two ways. If all hosts list the same number of packages, the lists are compared
// position by position; if the counts differ, the shorter hosts are reported with the names they
// lack.
qv::Status MultiRemoteQueryExecuter::check_consistency(const Answers& answers) {
  bool any = false;
  // Not found is reported only if no host has a match. When some have one, the empty hosts are
  // named as missing packages instead. This also turns away an empty answer list, which makes
  // front() valid below.
  for (const auto& a : answers) any |= !a.second.empty();
  if (!any) return pq::PackageNotFound();
  std::map<size_t, std::set<std::string>> by_count;
  for (const auto& [host, metas] : answers) {
    // The first host with a given count supplies the names for that count.
    if (by_count.count(metas.size())) continue;
    auto& names = by_count[metas.size()];
    for (const auto& m : metas) names.insert(m.basic.pkgname);
  }
  std::string lines;
  if (by_count.size() == 1) {
    // Per package, the hosts that differ from the version most hosts have
    // are the odd ones (on a tie, those that differ from the first such group).
    auto label = [](const PackageMeta& m) { return m.basic.pkgname + ":" + m.basic.version; };
    // The counts are equal here, so index i exists on every host; the comparison assumes that the
    // hosts list their packages in the same order.
    for (size_t i = 0; i < answers.front().second.size(); ++i) {
      std::vector<std::pair<const PackageMeta*, std::vector<std::string>>> groups;
      for (const auto& [host, metas] : answers) {
        const PackageMeta& meta = metas[i];
        // Grouping uses full equality, not name and version, so two hosts with a:1.0 but different
        // metadata fall into separate groups and get the "with other files" ending.
        auto g = std::find_if(groups.begin(), groups.end(), [&meta](const auto& e) { return *e.first == meta; });
        if (g == groups.end()) groups.push_back({&metas[i], {host}});
        else g->second.push_back(host);
      }
      // With versions 1.0, 1.0 and 1.1 on three hosts there are two groups, and only the third
      // host gets a line; with a single group all agree.
      if (groups.size() == 1) continue;
      auto common = std::max_element(groups.begin(), groups.end(),
                                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
      for (auto g = groups.begin(); g != groups.end(); ++g) {
        if (g == common) continue;
        for (const auto& host : g->second)
          lines += "package '" + label(*g->first) + "' installed on '" + host +
                   "' is inconsistent in the cluster: " + auto_plural(common->second.size(), "other host has", "other hosts have") +
                   " '" + label(*common->first) + "'" +
                   (label(*g->first) == label(*common->first) ? " with other files" : "") + ".\n";
      }
    }
    if (lines.empty()) return qv::Status();
  } else {
    // The map is ordered by count, so its last entry holds the names of the fullest host. If that
    // host has a and b and another has only a, the other is reported as missing b.
    size_t largest = by_count.rbegin()->first;
    const auto& ref = by_count.rbegin()->second;
    for (const auto& [host, metas] : answers) {
      if (metas.size() == largest) continue;
      std::set<std::string> have;
      for (const auto& m : metas) have.insert(m.basic.pkgname);
      std::string missing;
      for (const auto& n : ref)
        if (!have.count(n)) missing += (missing.empty() ? "" : ", ") + n;
      lines += "server '" + host + "' missing package: " + missing + "\n";
    }
  }
  return Error(pq::kQueryInConsistentClusterStatus, "InConsistentClusterStatus: " + lines);
}

// Verification starts only after the lists agree, so a cluster that differs is reported without
// the file check.
qv::Result<std::vector<PackageMeta>> MultiRemoteQueryExecuter::query_and_verify() {
  std::vector<PackageMeta> result;
  auto run = [&]() -> qv::Status {
    QV_RETURN_IF_ERROR(UnblockAll(inner_, QueryStep::Query));
    QV_ASSIGN_OR_RETURN(Answers answers, ExecuteAll(inner_, QueryStep::Query));
    if (answers.empty()) return pq::PackageNotFound();
    QV_RETURN_IF_ERROR(check_consistency(answers));
    QV_RETURN_IF_ERROR(UnblockAll(inner_, QueryStep::Verify));
    QV_RETURN_IF_ERROR(ExecuteAll(inner_, QueryStep::Verify).status());
    // Any host's list would do after the consistency check; the first is taken.
    result = answers.front().second;
    return qv::Status();
  };
  qv::Status st = run();
  if (st.ok()) return result;
  // CleanUp is sent only after a failure, whichever step failed. If it fails too, its error is
  // returned in place of the first one.
  auto cleanup = ExecuteAll(inner_, QueryStep::CleanUp);
  if (!cleanup.ok()) return cleanup.status();
  return st;
}

// Answers query steps for one installation directory. A failed directory lookup is passed to
// serve_worker, not returned at once, and leaves local and gate empty, so the step functions may
// run only if the lookup succeeded.
qv::Status as_remote_query(const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                           const std::optional<std::string>& version, const std::string& query_string, bool exact,
                           bool verify) {
  auto link = command::bootup_thread();
  auto dir = qvhome::try_get_product_install_dir(prefix, product, version);
  std::optional<LocalQueryExecuter> local;
  std::optional<::qvpkg::executer::local::BlockingExecuterImpl<QueryStep, qv::Result<std::vector<PackageMeta>>,
                                                                LocalQueryExecuter>>
      gate;
  if (dir.ok()) {
    // The querier's flag has the opposite sense of exact, hence the negation.
    local.emplace(pq::PackageQuerier(*dir, query_string, !exact, verify), *link.ui);
    gate.emplace(*local, QueryStep::CleanUp);
  }
  command::WorkerSteps steps;
  steps.is_unblock = [](const Command& c) { return c.kind == Command::Kind::UnBlockQuery; };
  steps.is_start = [](const Command& c) { return c.kind == Command::Kind::StartQuery; };
  steps.unblock = [&](const Command& c) { return gate->unblock(c.query); };
  steps.execute = [&](const Command& c) {
    auto r = gate->execute(c.query);
    // The query worker reports a failure's display form.
    if (!r.ok()) return command::StepFailure(r.status().message());
    CommandResult res;
    res.kind = CommandResult::Kind::QueryResult;
    res.message.kind = CommandResultMessage::Kind::QueryResult;
    // The coordinator's ExecuteAll takes the packages from this field, and only for the
    // QueryResult kind.
    res.message.metas = std::move(*r);
    return res;
  };
  return command::serve_worker(link, dir.ok() ? qv::Status() : dir.status(), steps);
}

}  // namespace qvpkg::cluster::query_executer
