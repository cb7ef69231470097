// The cluster query's consistency rules over the hosts' answers.
#include <gtest/gtest.h>

#include "qvpkg/src/cluster/query_executer.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/query.h"

namespace qvpkg::cluster::query_executer {
namespace {

// Feeds hand-built host answers to check_consistency and compares both the kind and the full text
// of the status it returns. Each answer pairs a host name with that host's package list, built
// from a few shared records that differ in name, version or files. The table holds all the
// variation, and one loop runs the same two checks on every row.
metadata::PackageMeta Meta(const std::string& name, const std::string& version) {
  metadata::PackageMeta m;
  m.basic.pkgname = name;
  m.basic.version = version;
  return m;
}

TEST(QueryConsistency, Cases) {
  using Answers = std::vector<std::pair<std::string, std::vector<metadata::PackageMeta>>>;
  auto a = Meta("a", "1.0"), b = Meta("b", "1.0"), c = Meta("c", "1.0");
  auto a2 = Meta("a", "2.0");
  auto a_sum = a;
  // One default file entry sets a_sum apart from a while name and version stay equal, so that row
  // depends on the file lists being compared too.
  a_sum.files.push_back({});
  struct Case {
    Answers answers;
    int kind;  // 0: consistent
    std::string text;
  };
  // With one host against one, the later host is the one reported. With two against one, the
  // minority is reported wherever it stands. A host with no packages gets the missing list, but
  // when no host has a package the result is not found.
  const std::vector<Case> cases = {
      {{{"h1", {a}}}, 0, ""},
      {{{"h1", {a, b}}, {"h2", {a, b}}}, 0, ""},
      {{{"h1", {a}}, {"h2", {a2}}}, ::qvpkg::executer::query::kQueryInConsistentClusterStatus,
       "InConsistentClusterStatus: package 'a:2.0' installed on 'h2' is inconsistent in the cluster: 1 other host "
       "has 'a:1.0'.\n"},
      {{{"h1", {a}}, {"h2", {a_sum}}}, ::qvpkg::executer::query::kQueryInConsistentClusterStatus,
       "InConsistentClusterStatus: package 'a:1.0' installed on 'h2' is inconsistent in the cluster: 1 other host "
       "has 'a:1.0' with other files.\n"},
      {{{"h1", {a, b}}, {"h2", {a, c}}}, ::qvpkg::executer::query::kQueryInConsistentClusterStatus,
       "InConsistentClusterStatus: package 'c:1.0' installed on 'h2' is inconsistent in the cluster: 1 other host "
       "has 'b:1.0'.\n"},
      // The odd host is named, also when it answers first.
      {{{"h1", {a2}}, {"h2", {a}}, {"h3", {a}}}, ::qvpkg::executer::query::kQueryInConsistentClusterStatus,
       "InConsistentClusterStatus: package 'a:2.0' installed on 'h1' is inconsistent in the cluster: 2 other hosts "
       "have 'a:1.0'.\n"},
      {{{"h1", {a, b}}, {"h2", {a, b}}, {"h3", {}}}, ::qvpkg::executer::query::kQueryInConsistentClusterStatus,
       "InConsistentClusterStatus: server 'h3' missing package: a, b\n"},
      {{{"h1", {}}, {"h2", {}}}, ::qvpkg::executer::query::kQueryPackageNotFound,
       "PackageNotFound: package not found by the given search parameters"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto st = MultiRemoteQueryExecuter::check_consistency(cases[i].answers);
    // Rows have no names, so a failure prints the zero-based index: 3 is the row with a_sum.
    EXPECT_EQ(KindOf(st), cases[i].kind) << i;
    EXPECT_EQ(st.message(), cases[i].text) << i;
  }
}

}  // namespace
}  // namespace qvpkg::cluster::query_executer
