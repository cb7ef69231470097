// The statement forms and the endpoint registry of the remote-cluster mode.
#include "remote_cluster.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qvproxy {
namespace {

TEST(RemoteStatements, ParallelRetrieveCursor) {
  auto c = ParseParallelRetrieve("DECLARE c7 PARALLEL RETRIEVE CURSOR FOR\nSELECT a FROM t WHERE b = 'x'");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "c7");
  EXPECT_EQ(c->declare, "DECLARE c7 CURSOR FOR SELECT a FROM t WHERE b = 'x'");
  EXPECT_FALSE(ParseParallelRetrieve("DECLARE c7 CURSOR FOR SELECT 1").has_value());
  EXPECT_FALSE(ParseParallelRetrieve("SELECT 'DECLARE c PARALLEL RETRIEVE CURSOR FOR x'").has_value());

  EXPECT_EQ(ParseClose("CLOSE c7;"), std::optional<std::string>("c7"));
  EXPECT_EQ(ParseClose("close all"), std::optional<std::string>(""));
  EXPECT_FALSE(ParseClose("CLOSE").has_value());

  struct Case {
    std::string sql;
    bool ok;
    int64_t count;
    std::string endpoint;
  };
  for (const auto& c : std::vector<Case>{{"RETRIEVE 10 FROM ENDPOINT ep_1", true, 10, "ep_1"},
                                         {"retrieve all from endpoint ep_2;", true, -1, "ep_2"},
                                         {"RETRIEVE -1 FROM ENDPOINT ep", false, 0, ""},
                                         {"RETRIEVE 10 FROM ep", false, 0, ""},
                                         {"SELECT 1", false, 0, ""}}) {
    auto r = ParseRetrieve(c.sql);
    ASSERT_EQ(r.has_value(), c.ok) << c.sql;
    if (!c.ok) continue;
    EXPECT_EQ(r->count, c.count) << c.sql;
    EXPECT_EQ(r->endpoint, c.endpoint) << c.sql;
  }
}

TEST(RemoteStatements, SessionIdAndEndpointCatalog) {
  EXPECT_EQ(RewriteForRemote("SHOW qv_session_id", 42, "(x)"), "SELECT '42'::text AS qv_session_id");
  EXPECT_EQ(RewriteForRemote("SELECT port FROM pg_catalog.qv_endpoints WHERE sessionid = 1", 1, "(E) AS e"),
            "SELECT port FROM (E) AS e WHERE sessionid = 1");
  EXPECT_EQ(RewriteForRemote("select * from qv_endpoints", 1, "(E)"), "select * from (E)");
  // The cluster's version text and its planner switch.
  EXPECT_NE(RewriteForRemote("SELECT version()", 1, "(E)").find("(Qorvane Database 7.2.0 build testbed)"),
            std::string::npos);
  EXPECT_EQ(RewriteForRemote("SET optimizer=off", 1, "(E)"), "SET qvproxy.optimizer=off");
  // The segment catalog, when a row source for it is given.
  const std::string count = "SELECT count(DISTINCT content) FROM pg_catalog.qv_segment_configuration WHERE content >= 0";
  EXPECT_EQ(RewriteForRemote(count, 1, "(E)", "(S) AS s"), "SELECT count(DISTINCT content) FROM (S) AS s WHERE content >= 0");
  EXPECT_EQ(RewriteForRemote(count, 1, "(E)"), count);
  EndpointRegistry::Options o;
  o.segments = 3;
  EXPECT_NE(EndpointRegistry(o).SegmentConfigurationSql().find("generate_series(-1, 2)"), std::string::npos);
  // Strings, other schemas and other names stay.
  for (const std::string sql : {"SELECT 'qv_endpoints'", "SELECT * FROM other.qv_endpoints", "SHOW work_mem"}) {
    EXPECT_EQ(RewriteForRemote(sql, 1, "(E)"), sql);
  }
}

std::vector<uint8_t> Row(int i) {
  std::string s = "D" + std::to_string(i);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(EndpointRegistry, DealsEveryRowOnceAndChecksTokens) {
  EndpointRegistry::Options o;
  o.endpoints = 3;
  o.ports = {1001, 1002, 1003};
  EndpointRegistry r(o);
  std::vector<std::vector<uint8_t>> rows;
  for (int i = 0; i < 300; i++) rows.push_back(Row(i));
  r.Declare(7, "alice", "c1", {'T'}, rows);
  std::string sql = r.EndpointsSql(7);
  EXPECT_EQ(r.EndpointsSql(8).find("VALUES"), std::string::npos);

  // Tokens are 64 hex digits; each one opens exactly its endpoint, for its user.
  std::set<std::string> seen;
  size_t total = 0;
  for (int i = 0; i < 3; i++) {
    size_t at = sql.find("::text, 100" + std::to_string(i + 1) + ", '");
    ASSERT_NE(at, std::string::npos) << sql;
    std::string token = sql.substr(at + 15, 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    auto ep = r.Authenticate(i, "alice", token);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->index, i);
    EXPECT_EQ(r.Authenticate(i, "bob", token), nullptr);
    EXPECT_EQ(r.Authenticate((i + 1) % 3, "alice", token), nullptr);
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(r.Authenticate(i, "alice", wrong), nullptr);
    for (const auto& row : ep->rows) seen.insert(std::string(row.begin(), row.end()));
    total += ep->rows.size();
  }
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(seen.size(), 300u);

  auto ep = r.Authenticate(0, "alice", sql.substr(sql.find("::text, 1001, '") + 15, 64));
  ASSERT_NE(ep, nullptr);
  r.Drop(7, "c1");
  EXPECT_TRUE(ep->gone);
  EXPECT_EQ(r.EndpointsSql(7).find("VALUES"), std::string::npos);
}

TEST(EndpointRegistry, TestSwitches) {
  EndpointRegistry::Options o;
  o.endpoints = 1;
  o.ports = {1001};
  o.long_names = true;
  EndpointRegistry r(o);
  r.Declare(1, "u", "c", {}, {});
  std::string sql = r.EndpointsSql(1);
  EXPECT_NE(sql.find(std::string(40, 'x')), std::string::npos) << sql;
  o.long_names = false;
  o.no_rows = true;
  EndpointRegistry none(o);
  none.Declare(1, "u", "c", {}, {});
  EXPECT_EQ(none.EndpointsSql(1).find("VALUES"), std::string::npos);
}

}  // namespace
}  // namespace qvproxy
