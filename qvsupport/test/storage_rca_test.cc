// storage_rca_collector against a private cluster with mirrors whose
// fixture holds a heap, an ao_row and an ao_column table: which dumps each
// instance gets, where they land in the archive, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "program_runner.h"
#include "qvsupport/tools/storagercacollector/storagercacollector.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

// Runs the collector against one cluster that is started once and shared by all tests through
// static members. Each test gets an output directory of its own, emptied before and after it.
// Collect() runs the tool and turns the archive's listing into a set of names, which a test
// compares with names built from Dbid() and Oid(). The tests cover the dumps per access method,
// two runs with one time stamp, and runs that must end without an archive.
class StorageRca : public testing::Test {
 protected:
  // A failed start is only recorded here: info_ stays null and error_ keeps the message, which
  // SetUp() reports for each test.
  static void SetUpTestSuite() {
    dir_ = std::string(QV_RUN_DIR) + "/testbed/storage_rca";
    std::string fixture = std::string(QV_RUN_DIR) + "/storage_rca_fixture.sql";
    // The directory must exist first, as ofstream creates the file but no parent directories.
    fs::create_directories(QV_RUN_DIR);
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before StartCluster() is given its path.
    std::ofstream(fixture) << "CREATE TABLE heap_t (a int, b text);\n"
                              "CREATE TABLE aor_t (a int, b text) USING ao_row;\n"
                              "CREATE TABLE aoc_t (a int, b text, c int) USING ao_column;\n";
    qvtestbed::ClusterOptions o;
    o.dir = dir_;
    // With mirrors a content has more than one instance, which is why Dbid() has to pick out the
    // primary.
    o.mirrors = true;
    o.fixture = fixture;
    auto c = qvtestbed::StartCluster(o);
    if (c.ok()) info_ = new qvtestbed::ClusterInfo(*c);
    else error_ = c.status().message();
  }
  // Also runs after a failed start: the stop result is ignored and deleting a null info_ does
  // nothing.
  static void TearDownTestSuite() {
    (void)qvtestbed::StopCluster(dir_);
    delete info_;
    info_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, so Env(), Dbid() and Oid() can dereference info_
    // unchecked.
    ASSERT_NE(info_, nullptr) << error_;
    // The process id keeps test processes running side by side out of each other's output. The
    // directory is only named and cleared here, not created, so the tool is handed a path that
    // does not exist yet.
    out_ = fs::path(QV_RUN_DIR) / "storage_rca_out" / std::to_string(getpid());
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"PGHOST", info_->host},   {"PGPORT", std::to_string(info_->port)}, {"PGUSER", info_->user},
            {"SSLMODE", "require"},    {"PGPASSFILE", info_->passfile},         {"PGDATABASE", "postgres"}};
  }
  // Content -1 is the coordinator. A result of -1 means that no primary was found; it would show
  // up as "postgres_-1" in the expected names and fail the comparison.
  int Dbid(int content) const {
    for (const auto& i : info_->instances)
      if (i.content == content && !i.mirror) return i.dbid;
    return -1;
  }
  // Runs the tool with a fixed time stamp and returns the archive's listing.
  std::set<std::string> Collect(std::vector<std::string> args, ProgramRun* run = nullptr) {
    args.insert(args.begin(), "storage_rca_collector");
    // -a answers the question in advance, the fixed stamp makes the archive name predictable, and
    // the tiny -free-space lets the run pass on a crowded disk.
    for (const char* a : {"-db", "postgres", "-a", "-timestamp", "T1", "-free-space", "0.001"}) args.push_back(a);
    args.push_back("-dir");
    args.push_back(out_.string());
    ProgramRun r = program_.Run(args, Env());
    // Copied before the status check, so the caller has the output even when the run failed.
    if (run) *run = r;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> files;
    std::string listing = Sh("tar tzf " + (out_ / "storage_rca_collection_T1.tgz").string());
    size_t start = 0;
    // Splits the listing into lines and drops directories, which tar ends with '/'. For
    // "./segment_0/\n./segment_0/x\n" the first line ends at 12 and is dropped, the second starts
    // at 13 and is kept. A last line without a newline is taken whole, as substr stops at the end
    // of the string.
    while (start < listing.size()) {
      size_t end = listing.find('\n', start);
      std::string f = listing.substr(start, end - start);
      if (!f.empty() && f.back() != '/') files.insert(f);
      start = end == std::string::npos ? listing.size() : end + 1;
    }
    EXPECT_FALSE(fs::exists(out_ / "storage_rca_collection_T1")) << "the run directory is removed";
    return files;
  }
  std::string Oid(const std::string& table) {
    // -Atq makes psql print the bare value; the first five characters then leave out the newline,
    // so "16390\n" gives "16390". This relies on the oid having five digits.
    return Sh("PGPASSFILE=" + info_->passfile + " psql -Atq '" + info_->ConnString("postgres") +
              "' -c \"select oid from pg_class where relname = '" + table + "'\"")
        .substr(0, 5);
  }

  // Static because gtest builds a new fixture object for each test, while the cluster must outlive
  // them all.
  static inline std::string dir_, error_;
  static inline qvtestbed::ClusterInfo* info_ = nullptr;
  Program program_;
  fs::path out_;
};

TEST_F(StorageRca, DumpsPerAccessMethodAndInstance) {
  // Dump names carry the dbid, so the prefixes are taken from the running cluster. The leading
  // "./" is how tar lists the entries.
  const std::string c = "./coordinator/postgres_" + std::to_string(Dbid(-1));
  const std::string s0 = "./segment_0/postgres_" + std::to_string(Dbid(0));
  const std::string s1 = "./segment_1/postgres_" + std::to_string(Dbid(1));
  // A heap table: pg_class on every instance, the last operations on the coordinator.
  EXPECT_EQ(Collect({"-t", "heap_t", "-c", "0,1"}),
            (std::set<std::string>{c + "_pg_class.out", c + "_pg_class_inv.out", c + "_pg_stat_last_operation.out",
                                   c + "_pg_stat_last_operation_inv.out", s0 + "_pg_class.out",
                                   s0 + "_pg_class_inv.out", s1 + "_pg_class.out", s1 + "_pg_class_inv.out"}));
  // Collect() reuses stamp T1. With the first archive still there, the next one would be named
  // with "_2" and Collect() would list the old one.
  fs::remove_all(out_);
  // Column storage with the logs, one primary.
  std::string oid = Oid("aoc_t");
  // Only content 0 is asked for, yet the coordinator's files are expected too. The comparison is
  // exact, so any file from segment 1 would fail it.
  auto aoc = Collect({"-t", "aoc_t", "-c", "0", "-translog"});
  std::set<std::string> want = {c + "_pg_class.out",
                                c + "_pg_class_inv.out",
                                c + "_pg_stat_last_operation.out",
                                c + "_pg_stat_last_operation_inv.out",
                                c + "_" + oid + "_qv_aocsseg.out",
                                c + "_" + oid + "_qv_toolkit_qv_aocsseg.out",
                                c + "_" + oid + "_qv_aocsseg_inv.out",
                                c + "_" + oid + "_qv_toolkit_qv_aocsseg_inv.out",
                                c + "_pg_appendonly.out",
                                c + "_pg_appendonly_inv.out",
                                c + "_qv_transaction_log",
                                c + "_qv_distributed_log"};
  // The segment has the same dumps as the coordinator except for the last operations.
  for (const char* f : {"_pg_class.out", "_pg_class_inv.out", "_pg_appendonly.out", "_pg_appendonly_inv.out",
                        "_qv_transaction_log", "_qv_distributed_log"})
    want.insert(s0 + f);
  for (const char* f : {"_qv_aocsseg.out", "_qv_toolkit_qv_aocsseg.out", "_qv_aocsseg_inv.out",
                        "_qv_toolkit_qv_aocsseg_inv.out"})
    want.insert(s0 + "_" + oid + f);
  EXPECT_EQ(aoc, want);
  // The segment-file dump as written: column names, then '|'-ended fields.
  Sh("cd " + out_.string() + " && tar xzf storage_rca_collection_T1.tgz");
  std::ifstream f(out_ / ("segment_0/postgres_" + std::to_string(Dbid(0)) + "_" + oid + "_qv_toolkit_qv_aocsseg.out"));
  std::string header, row;
  std::getline(f, header);
  std::getline(f, row);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(header.rfind("segment_id|segno|column_num|physical_segno|", 0), 0u) << header;
  // Read against the header: segment_id 0, segno 1, column_num 0, physical_segno 1.
  EXPECT_EQ(row.rfind("0|1|0|1|", 0), 0u) << row;
  fs::remove_all(out_);
  // Row storage; -1 names the coordinator, which is always collected.
  ProgramRun run;
  auto aor = Collect({"-t", "aor_t", "-c", "-1"}, &run);
  std::string aor_oid = Oid("aor_t");
  EXPECT_TRUE(aor.count(c + "_" + aor_oid + "_pg_aoseg.out")) << aor.size();
  EXPECT_TRUE(aor.count(c + "_" + aor_oid + "_pg_aoseg_inv.out"));
  for (const auto& name : aor) EXPECT_EQ(name.rfind("./coordinator/", 0), 0u) << name;
  // -1 must not be looked up among the segments and reported as missing.
  EXPECT_FALSE(Contains(run.out + run.err, "Content ID -1 not found"));
  EXPECT_TRUE(Contains(run.out, "\nProceed with collection? Yy|Nn (default=Y): y\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Created Tarfile " + (out_ / "storage_rca_collection_T1.tgz").string() + "\n"))
      << run.out;
}

// Two runs with one time stamp (as two runs in one second have): the second
// archive gets a name of its own, and both say what they wrote.
TEST_F(StorageRca, SecondRunOfTheSameStampKeepsTheFirstArchive) {
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    // Calls the program directly, because Collect() expects the archive name without a suffix.
    ProgramRun r = program_.Run({"storage_rca_collector", "-db", "postgres", "-t", "heap_t", "-a", "-timestamp", "T4",
                                 "-free-space", "0.001", "-dir", out_.string()},
                                Env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    names.push_back(i == 0 ? "storage_rca_collection_T4.tgz" : "storage_rca_collection_T4_2.tgz");
    EXPECT_TRUE(Contains(r.out, "Created Tarfile " + (out_ / names.back()).string() + "\n")) << r.out;
  }
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out_)) files.insert(e.path().filename().string());
  // Exact equality also shows that neither run left its run directory behind.
  EXPECT_EQ(files, std::set<std::string>(names.begin(), names.end()));
  for (const auto& n : names) EXPECT_FALSE(Sh("tar tzf " + (out_ / n).string()).empty()) << n;
}

TEST_F(StorageRca, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The first case is not quite an empty command line: the loop adds -dir to every case.
  const std::vector<Case> cases = {
      {{}, "run the tool with required options"},
      {{"-t", "heap_t"}, "database name is required"},
      {{"-db", "postgres"}, "table name is required"},
      {{"-db", "postgres", "-t", "heap_t", "-free-space", "101"}, "-free-space must be between 0 and 100"},
      {{"-db", "postgres", "-t", "heap_t", "-timestamp", "../x"}, "-timestamp \"../x\" may hold only letters, digits, \"_\" and \"-\""},
      // A subject that does not exist: nothing to collect, so no archive.
      {{"-db", "postgres", "-t", "nosuch", "-a"}, "table nosuch does not exist in database postgres"},
      {{"-db", "nodb", "-t", "heap_t", "-a"}, "could not connect to database nodb"},
      {{"-db", "postgres", "-t", "heap_t", "-c", "7", "-a"}, "no primary has content ID 7"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"storage_rca_collector"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-dir", out_.string()});
    ProgramRun r = program_.Run(args, Env());
    EXPECT_EQ(r.status, 1) << c.text << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, c.text)) << c.text << "\n" << r.out << r.err;
    // is_empty() throws on a missing path, so existence is tested first. The directory is not
    // cleared between cases, so a leftover file also fails the cases after it.
    EXPECT_TRUE(!fs::exists(out_) || fs::is_empty(out_)) << c.text << ": the run left files behind";
  }
  ProgramRun usage = program_.Run({"storage_rca_collector", "-t", "heap_t"}, Env());
  EXPECT_TRUE(Contains(usage.out, "USAGE:\n    " + program_.name() + " storage_rca_collector -db database -t table"))
      << usage.out;
  // A disk short of space stops the dumps with the free-space error.
  ProgramRun full = program_.Run({"storage_rca_collector", "-db", "postgres", "-t", "heap_t", "-a", "-timestamp", "T3",
                                  "-free-space", "99.99", "-dir", out_.string()},
                                 Env());
  EXPECT_NE(full.status, 0);
  EXPECT_TRUE(Contains(full.out + full.err, "There does not appear to be enough free space for collection")) << full.out;
  EXPECT_FALSE(fs::exists(out_ / "storage_rca_collection_T3.tgz"));
  // Declined: the empty run directory is removed and the status is 0.
  ProgramRun no = program_.Run({"storage_rca_collector", "-db", "postgres", "-t", "heap_t", "-timestamp", "T2", "-dir",
                                out_.string()},
                               Env(), "", std::string("n\n"));
  // Without -a the question is read from standard input, here "n". Declining counts as a normal
  // end, unlike the refusals above with status 1.
  EXPECT_EQ(no.status, 0) << no.out << no.err;
  EXPECT_FALSE(fs::exists(out_ / "storage_rca_collection_T2"));
  EXPECT_FALSE(fs::exists(out_ / "storage_rca_collection_T2.tgz"));
}

}  // namespace
}  // namespace qvsupport_test
