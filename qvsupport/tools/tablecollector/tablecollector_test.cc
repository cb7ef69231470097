// tablecollect without a cluster: the choice of instances, the option
// conversions, merging records into archives, their names and the manifest.
#include "qvsupport/tools/tablecollector/tablecollector.h"

#include <gtest/gtest.h>

#include <sstream>

#include "qvsupport/tools/tablecollector/tabwriter.h"

namespace tablecollector {
namespace {

// Role and preferred role are the same, so no instance looks switched over. The address differs
// from the host name, so grouping by the wrong one would show up in the expected text.
qvdbarray::Instance Inst(int content, int dbid, const std::string& role, const std::string& host) {
  qvdbarray::Instance i;
  i.Content = content;
  i.Dbid = dbid;
  i.Role = role;
  i.PRole = role;
  i.Hostname = host;
  i.Address = host + ".addr";
  i.SegDir = "/data/" + std::to_string(dbid);
  return i;
}

// Two contents, each with a primary on one host and its mirror on the other. The dbids 1 to 6 are
// unique, so a dbid alone identifies an instance in the expected strings.
qvdbarray::QVDBArray Array(bool standby) {
  qvdbarray::QVDBArray a;
  a.Coordinator = Inst(-1, 1, "p", "h1");
  if (standby) a.Standby = Inst(-1, 6, "m", "h2");
  a.Segments = {Inst(0, 2, "p", "h1"), Inst(1, 3, "p", "h2"), Inst(0, 4, "m", "h2"), Inst(1, 5, "m", "h1")};
  return a;
}

// "host:dbid,dbid host:dbid"
std::string Show(const HostMap& m) {
  std::string out;
  for (const auto& [h, insts] : m) {
    if (!out.empty()) out += " ";
    out += h + ":";
    // Dbids keep their order within a host, so the text also pins the order of the instances, not
    // just the choice.
    for (size_t i = 0; i < insts.size(); ++i) out += (i ? "," : "") + std::to_string(insts[i].Dbid);
  }
  return out;
}

// With ids 0,0 both passes of the function run twice: the first gathers each instance of content 0
// twice, the second lists both copies once per id, which makes four.
TEST(TableCollectorTest, ContentIdsChooseInstancesByHost) {
  struct Case {
    std::vector<int> ids;
    bool standby;
    std::string want;
  } cases[] = {
      {{-1}, true, "h1:1 h2:6"},
      {{-1}, false, "h1:1"},
      {{0, 5}, true, "h1:2 h2:4"},          // content 5 does not exist
      {{1, 0}, false, "h1:5,2 h2:3,4"},     // in the order of the ids
      {{0, 0}, false, "h1:2,2,2,2 h2:4,4,4,4"},  // a repeated id is not merged
      {{7}, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(generateContentHostMaps(Array(c.standby), c.ids)), c.want) << ::testing::PrintToString(c.ids);
  }
}

TEST(TableCollectorTest, OptionConversions) {
  EXPECT_EQ(*ParseContentList("-1,0,12"), (std::vector<int>{-1, 0, 12}));
  // In turn: a blank after the comma, an empty text, an empty last piece, a non-number, a fraction
  // and a value beyond 32 bits.
  for (const char* bad : {"0, 1", "", "0,", "x", "1.5", "99999999999"}) {
    EXPECT_FALSE(ParseContentList(bad).ok()) << bad;
  }
  // The largest 32-bit value and the one after it mark the border between accepted and out of
  // range.
  EXPECT_EQ(*ParseOid("4294967295"), 4294967295u);
  EXPECT_EQ(ParseOid("4294967296").status().message(), "strconv.ParseUint: parsing \"4294967296\": value out of range");
  for (const char* bad : {"", "-1", "+1", "12a", " 1"}) {
    EXPECT_EQ(ParseOid(bad).status().message(), std::string("strconv.ParseUint: parsing \"") + bad + "\": invalid syntax");
  }
  EXPECT_EQ(GlobQuote("/d[1]/a*b?\\"), "/d\\[1\\]/a\\*b\\?\\\\");
}

std::shared_ptr<FileLocation> Loc(const OidNode* n, const std::string& host, int dbid, int content,
                                  const std::string& role, const std::string& ts, std::vector<std::string> files) {
  // The record holds a plain pointer to its node, so the tree must outlive the records made for
  // it.
  auto l = std::make_shared<FileLocation>();
  l->Hostname = host;
  l->Dbid = dbid;
  l->Content = content;
  l->Role = role;
  l->TablespaceName = ts;
  l->Files = std::move(files);
  l->FileLoc = "/data/" + std::to_string(dbid) + "/";
  l->tableinfo = n;
  return l;
}

// A table with one index in another tablespace and a toast table, on a
// primary and its mirror.
std::unique_ptr<OidNode> Tree() {
  // Gives six records: one per instance for each of the three relations. The root's primary record
  // holds two files, so the tests can see that file order within a record is kept.
  auto root = std::make_unique<OidNode>();
  root->Oid = 16400;
  root->Relname = "t";
  auto toast = std::make_unique<OidNode>();
  toast->Oid = 16403;
  toast->Relname = "pg_toast_16400";
  toast->Parent = root.get();
  auto index = std::make_unique<OidNode>();
  index->Oid = 16405;
  index->Relname = "t_idx";
  index->Parent = root.get();
  root->nodeFiles = {Loc(root.get(), "h1", 2, 0, "p", "16384", {"base/16384/16400", "base/16384/16400.1"}),
                     Loc(root.get(), "h2", 4, 0, "m", "16384", {"base/16384/16400"})};
  toast->nodeFiles = {Loc(toast.get(), "h1", 2, 0, "p", "16384", {"base/16384/16403"}),
                      Loc(toast.get(), "h2", 4, 0, "m", "16384", {"base/16384/16403"})};
  index->nodeFiles = {Loc(index.get(), "h1", 2, 0, "p", "16500", {"pg_tblspc/16500/PG_15/16384/16405"}),
                      Loc(index.get(), "h2", 4, 0, "m", "16500", {"pg_tblspc/16500/PG_15/16384/16405"})};
  // Moving the unique_ptr leaves the node where it is, so the tableinfo pointers set above stay
  // valid.
  root->Children.push_back(std::move(toast));
  root->Children.push_back(std::move(index));
  return root;
}

TEST(TableCollectorTest, MergesByInstanceAndTablespace) {
  // The stamp lives in process-wide state that other tests change too, so each test that checks
  // names sets its own.
  SetTimestamp("261227001500");
  auto root = Tree();
  std::vector<FileLocation> merged = Files(*root);
  // The toast and root records share a key on each instance and the index has its own tablespace,
  // so six records become four: two tablespaces on two instances.
  ASSERT_EQ(merged.size(), 4u);
  // Children first, so the toast table opens the default tablespace's archives.
  EXPECT_EQ(merged[0].Files, (std::vector<std::string>{"base/16384/16403", "base/16384/16400", "base/16384/16400.1"}));
  EXPECT_EQ(GetArchiveName(merged[0]), "tableCollect-16384-p.2.0-261227001500");
  EXPECT_EQ(GetArchiveName(merged[1]), "tableCollect-16384-m.4.0-261227001500");
  EXPECT_EQ(GetArchiveName(merged[2]), "tableCollect-16500-p.2.0-261227001500");
  EXPECT_EQ(merged[3].Files, (std::vector<std::string>{"pg_tblspc/16500/PG_15/16384/16405"}));
  EXPECT_EQ(GetSCPPath(merged[1]), "/data/4/tableCollect-16384-m.4.0-261227001500.tgz");
}

TEST(TableCollectorTest, Manifest) {
  SetTimestamp("X");
  auto root = Tree();
  // The three removals drop the index and both mirror records. The table and its toast table
  // remain on the primary, and they share one archive.
  root->Children.pop_back();
  root->nodeFiles.pop_back();
  root->Children[0]->nodeFiles.pop_back();
  std::ostringstream out;
  PrintCollectInfo(*root, out);
  // The archive name has 30 characters and is padded by three to 33, right-aligned in the first
  // table. The second table is left-aligned and lists the table before its toast table, the
  // reverse of the merge order.
  EXPECT_EQ(out.str(),
            "   |   host|   content|   dbid|   tablespace|                     archive name|\n"
            "   |     h1|         0|      2|        16384|   tableCollect-16384-p.2.0-X.tgz|\n"
            "\n"
            "   |relname          |oid     |content   |preferred role   |filename                                        |\n"
            "   |t                |16400   |0         |p                |tableCollect-16384-p.2.0-X/base/16384/16400     |\n"
            "   |t                |16400   |0         |p                |tableCollect-16384-p.2.0-X/base/16384/16400.1   |\n"
            "   |pg_toast_16400   |16403   |0         |p                |tableCollect-16384-p.2.0-X/base/16384/16403     |\n");
}

}  // namespace
}  // namespace tablecollector
