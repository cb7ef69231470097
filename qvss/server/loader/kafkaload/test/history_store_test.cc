// The offset history store against the testbed cluster (through the proxy,
// whose statement log shows the exact texts sent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "qvss/server/loader/kafkaload/errors.h"
#include "qvss/server/loader/kafkaload/history_store.h"
#include "qvss/server/loader/kafkaload/test/job_files.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/quote.h"
#include "qvtestbed/testbed.h"

namespace qvss::kafkaload {
namespace {

using testing::JobFile;

// Gives each test a fresh database with the schemas meta and sales. Stores are built from job
// files over their own sessions, while admin_ is a separate session for preparing tables and
// checking results, so it sees only what the store's session has committed.
class HistoryStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = new qvtestbed::ClusterInfo(*c);
    // libpq takes its default SSL mode from this variable; removing it keeps the caller's
    // environment from deciding how the sessions connect.
    unsetenv("PGSSLMODE");
  }

  // MigratesOlderTables also calls this by hand for every case, so it must stay repeatable on one
  // object: it replaces db_ and admin_ and assumes nothing about their old values.
  void SetUp() override {
    auto db = qvtestbed::FreshDatabase("kafkahist");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    admin_ = Connect();
    ASSERT_TRUE(admin_);
    Exec("CREATE SCHEMA meta");
    Exec("CREATE SCHEMA sales");
  }

  std::shared_ptr<db::QVDBConnection> Connect() {
    auto dsn = db::NewDataSourceName(db_, info_->user, info_->password, info_->host, info_->port, "kafkaload-test");
    auto c = db::OpenDBConn(qv::Context::Background(), dsn);
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and reported as a
    // null pointer that the caller has to check.
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }

  void Exec(const std::string& sql) {
    auto r = admin_->Exec(sql);
    // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with its
    // next statement.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    db::ResultSet rs;
    qv::Status s = admin_->Select(&rs, sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.message();
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rs.rows) {
      std::vector<std::string> row;
      // All values are compared as text, so a count is "0" and SQL NULL becomes the word NULL.
      for (const auto& v : r) row.push_back(v.value_or("NULL"));
      out.push_back(row);
    }
    return out;
  }

  std::vector<std::string> Tables(const std::string& schema) {
    std::vector<std::string> out;
    for (const auto& r : Rows("SELECT tablename FROM pg_tables WHERE schemaname = '" + schema + "' ORDER BY 1"))
      out.push_back(r[0]);
    return out;
  }

  // The connection fields stay at their defaults because stores built from this job get an open
  // connection from the test. ToolJob fills them in for the separate program.
  JobFile Job() {
    JobFile j;
    j.database = db_;
    j.topic = "orders_topic";
    return j;
  }

  std::unique_ptr<KafkaHistoryStore> Store(const JobFile& j, std::shared_ptr<db::QVDBConnection> conn = nullptr) {
    auto cfg = j.Parse();
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    if (!cfg.ok()) return nullptr;
    // Building a store already acts on the database: it creates missing history tables and
    // migrates older ones. Pass conn when the test must control the store's transaction or keep
    // hold of its session; otherwise each store gets a session of its own.
    auto s = KafkaHistoryStore::NewKafkaMetaStore(*cfg, conn ? conn : Connect());
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Statement texts of this test's database sessions that contain `needle`.
  std::vector<std::string> Logged(const std::string& needle) {
    auto log = qvtestbed::ReadStatementLog(info_->statement_log);
    EXPECT_TRUE(log.ok());
    std::vector<std::string> out;
    for (const auto& s : log.value_or(std::vector<std::string>{})) {
      if (s.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  // Serves two purposes: tests run it to make tables by hand, and they search the statement log
  // for it. It therefore has to match the store's statement character for character, spaces and
  // letter case included.
  static std::string HistoryDDL(const std::string& quoted) {
    return "CREATE TABLE " + quoted +
           " (startTime timestamptz, endTime timestamptz, beginOffset bigint, endOffset bigint, partitionID int, "
           "topic text, version text) distributed by(endTime, partitionID)";
  }

  static qvtestbed::ClusterInfo* info_;
  std::string db_;
  std::shared_ptr<db::QVDBConnection> admin_;
};

qvtestbed::ClusterInfo* HistoryStoreTest::info_ = nullptr;

TEST_F(HistoryStoreTest, CreatesTablesAndLoadsTheLatestEndTime) {
  JobFile j = Job();
  j.outputs = {{"sales", "orders"}, {"sales", "audit"}};
  auto cfg = j.Parse();
  ASSERT_TRUE(cfg.ok());
  auto tables = KafkaGetTargetHistoryTables(**cfg);
  ASSERT_EQ(tables.size(), 2u);
  const std::string orders = tables.at("\"sales\".\"orders\"");
  auto store = Store(j);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->TargetHistoryTables(), tables);
  EXPECT_EQ(Logged(HistoryDDL(orders)).size(), 1u);

  // Partition 0 ends at 10, 30 and 40 with end times :02, :09 and :05. The latest end time
  // decides, not the largest offset, so 30 must be loaded. Partition 1 has a single row and gives
  // 7.
  Exec("INSERT INTO " + orders + " VALUES "
       "('2024-01-01 00:00:01+00', '2024-01-01 00:00:02+00', 0, 10, 0, 't', 'v'),"
       "('2024-01-01 00:00:03+00', '2024-01-01 00:00:09+00', 10, 30, 0, 't', 'v'),"
       "('2024-01-01 00:00:03+00', '2024-01-01 00:00:05+00', 30, 40, 0, 't', 'v'),"
       "('2024-01-01 00:00:03+00', '2024-01-01 00:00:04+00', 0, 7, 1, 't', 'v')");
  auto loaded = store->LoadHistory(qv::Context::Background());
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  ASSERT_EQ(loaded->size(), 2u);
  for (const auto& t : *loaded) {
    if (t.table == "\"sales\".\"orders\"") {
      EXPECT_EQ(t.offsets, (std::map<int32_t, int64_t>{{0, 30}, {1, 7}}));
    } else {
      // A target whose history table has no rows is still listed, with an empty map.
      EXPECT_TRUE(t.offsets.empty()) << t.table;
    }
  }
  std::string want = "SELECT partitionId AS Partition, endOffset AS Offset\n\tFROM (\n\t\tSELECT *, RANK() OVER(PARTITION "
                     "BY partitionId ORDER BY endTime DESC) AS rank FROM  " + orders + "\n\t) AS temp\n\tWHERE temp.rank = 1\n\t";
  EXPECT_EQ(Logged(want).size(), 1u);

  // A second preparation finds the tables and creates nothing.
  ASSERT_TRUE(Store(j));
  EXPECT_EQ(Logged(HistoryDDL(orders)).size(), 1u);
}

TEST_F(HistoryStoreTest, MigratesOlderTables) {
  struct Case {
    std::string name;
    // The numbers do not follow age: as the case names show, v130 is the oldest generation, v126
    // the middle one and v132 the current one.
    bool v130, v126, v132;
    std::vector<std::string> want;  // tables of the meta schema afterwards: "v130" "v126" "v132" "dep130" "dep126"
    int64_t rows;                   // rows of the current table
  };
  // A table with no newer one beside it ends up under the current name and leaves nothing behind.
  // One that meets a newer table has its rows merged and stays under its deprecated name. With
  // oldest and middle, only dep130 remains next to v132, which holds both rows.
  const std::vector<Case> cases = {
      {"oldest only", true, false, false, {"v132"}, 1},
      {"middle and current", false, true, true, {"dep126", "v132"}, 2},
      {"oldest and middle", true, true, false, {"dep130", "v132"}, 2},
      {"all three", true, true, true, {"dep126", "dep130", "v132"}, 3},
  };
  for (const auto& c : cases) {
    // Each case needs an empty meta schema, so it gets a new database in place of the one before.
    SetUp();
    JobFile j = Job();
    auto cfg = j.Parse();
    ASSERT_TRUE(cfg.ok());
    auto& k = **cfg;
    std::map<std::string, std::string> names = {
        {"v130", k.NewV130HistoryTableProvider()->GetHistoryTable()},
        {"v126", k.NewV126HistoryTableProvider()->GetHistoryTable()},
        {"v132", k.NewV132HistoryTableProvider()->GetHistoryTable()},
        {"dep130", k.NewV130HistoryTableProvider()->GetDeprecatedHistoryTable()},
        {"dep126", k.NewV126HistoryTableProvider()->GetDeprecatedHistoryTable()},
    };
    int n = 0;
    for (const char* gen : {"v130", "v126", "v132"}) {
      bool make = std::string(gen) == "v130" ? c.v130 : std::string(gen) == "v126" ? c.v126 : c.v132;
      if (!make) continue;
      std::string q = db::GetQuotedSchemaTable("meta", names[gen]);
      Exec(HistoryDDL(q));
      // Each table made gets exactly one row, so the final count tells how many tables were
      // merged. The growing end offset keeps the rows distinct.
      Exec("INSERT INTO " + q + " VALUES (now(), now(), 0, " + std::to_string(++n) + ", 0, 't', 'v')");
    }
    ASSERT_TRUE(Store(j)) << c.name;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(names[w]);
    // Tables returns real names in sorted order, and the labels in the case need not sort the same
    // way as the names they stand for.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tables("meta"), want) << c.name;
    auto rows = Rows("SELECT count(*) FROM " + db::GetQuotedSchemaTable("meta", names["v132"]));
    EXPECT_EQ(rows.at(0).at(0), std::to_string(c.rows)) << c.name;
  }
}

TEST_F(HistoryStoreTest, NothingToMigrateWhenTargetSchemaIsTheMetadataSchema) {
  JobFile j = Job();
  j.outputs = {{"meta", "orders"}};
  auto cfg = j.Parse();
  ASSERT_TRUE(cfg.ok());
  // The oldest and the current name are one name here.
  EXPECT_EQ((*cfg)->NewV130HistoryTableProvider()->GetHistoryTable(),
            (*cfg)->NewV132HistoryTableProvider()->GetHistoryTable());
  std::string current = db::GetQuotedSchemaTable("meta", (*cfg)->NewV132HistoryTableProvider()->GetHistoryTable());
  Exec(HistoryDDL(current));
  // This row shows that the table is used in place: partition 3 must come back with 42.
  Exec("INSERT INTO " + current + " VALUES (now(), now(), 0, 42, 3, 't', 'v')");
  auto store = Store(j);
  ASSERT_TRUE(store);
  auto loaded = store->LoadHistory(qv::Context::Background());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at(0).offsets, (std::map<int32_t, int64_t>{{3, 42}}));
  // With both names equal, a migration would work on the table it is meant to fill. The log must
  // hold no ALTER TABLE statement for it.
  EXPECT_TRUE(Logged("ALTER TABLE " + current).empty());
}

TEST_F(HistoryStoreTest, FailingMergeLeavesEveryTableAsItWas) {
  JobFile j = Job();
  auto cfg = j.Parse();
  ASSERT_TRUE(cfg.ok());
  std::string v130 = (*cfg)->NewV130HistoryTableProvider()->GetHistoryTable();
  std::string v126 = (*cfg)->NewV126HistoryTableProvider()->GetHistoryTable();
  std::string v132 = (*cfg)->NewV132HistoryTableProvider()->GetHistoryTable();
  // The oldest table is renamed to the middle name, then the middle table
  // cannot be merged into a current table of another shape.
  Exec(HistoryDDL(db::GetQuotedSchemaTable("meta", v130)));
  Exec("INSERT INTO " + db::GetQuotedSchemaTable("meta", v130) + " VALUES (now(), now(), 0, 1, 0, 't', 'v')");
  // With a single column, this table cannot take the seven-column rows of the older one.
  Exec("CREATE TABLE " + db::GetQuotedSchemaTable("meta", v132) + " (endOffset bigint)");
  auto before = Tables("meta");
  auto s = KafkaHistoryStore::NewKafkaMetaStore(*cfg, Connect());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message().rfind("meta table migration failed: ", 0), 0u) << s.status().message();
  // The failure comes after the first rename, so equal lists mean that the rename was undone as
  // well. The last check confirms that the middle name was absent from the start, and hence is
  // absent now.
  EXPECT_EQ(Tables("meta"), before);
  EXPECT_EQ(Rows("SELECT count(*) FROM " + db::GetQuotedSchemaTable("meta", v130)).at(0).at(0), "1");
  EXPECT_TRUE(std::find(before.begin(), before.end(), v126) == before.end());
}

TEST_F(HistoryStoreTest, LockValueOfAllFKeyAndRefusal) {
  // The key has 32 hexadecimal digits, 128 bits, but a lock value has 64. For this key all 64 bits
  // are set.
  auto v = LockValue(std::string(32, 'f'));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, ~uint64_t{0});
  EXPECT_EQ(LockValue("xyz").status().message(), "fail to convert xyz: invalid hexadecimal number");

  // PostgreSQL advisory locks belong to a session, and a session can take its own lock again. The
  // two stores therefore need separate connections, or the second attempt would not be refused.
  auto holder = Connect();
  auto a = Store(Job(), holder);
  ASSERT_TRUE(a);
  const std::string key = std::string(32, 'f');
  ASSERT_TRUE(a->LockHistory({key}).ok());
  // The lock function takes a signed bigint, so the value with all bits set is sent as -1, while
  // the error message below prints the same value as unsigned hexadecimal.
  EXPECT_EQ(Logged("SELECT pg_try_advisory_lock(-1)").size(), 1u);
  auto b = Store(Job());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->LockHistory({key}).message(), "fail to get advisory lock ffffffffffffffff");
  ASSERT_TRUE(a->UnlockHistory().ok());
  EXPECT_TRUE(b->LockHistory({key}).ok());
  EXPECT_TRUE(b->UnlockHistory().ok());
}

TEST_F(HistoryStoreTest, PartitionListsLockWhatTheyRead) {
  struct Case {
    std::string name, first, second;  // PARTITIONS of two jobs of one key; "" for the whole topic
    bool both;
  };
  // Two jobs may run together only if they share no partition. (0...1) and (2, 3) do not meet;
  // (0...2) includes 2 and so collides with (2, 3). A job without a list covers the whole topic
  // and excludes any other, whichever comes first.
  const std::vector<Case> cases = {
      {"disjoint", "(0...1)", "(2, 3)", true},
      {"overlapping", "(0...2)", "(2, 3)", false},
      {"whole then part", "", "(4)", false},
      {"part then whole", "(4)", "", false},
      {"whole twice", "", "", false},
  };
  for (const auto& c : cases) {
    JobFile j1 = Job(), j2 = Job();
    j1.partitions = c.first;
    j2.partitions = c.second;
    auto a = Store(j1);
    auto b = Store(j2);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->LockHistory().ok()) << c.name;
    auto cfg = j2.Parse();
    // Here LockHistory takes its keys from the job's configuration, and a refusal names the lock
    // value of the second job's first key.
    auto value = LockValue((*cfg)->GetConfigKeys().at(0));
    qv::Status s = b->LockHistory();
    if (c.both) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), qv::Sprintf("fail to get advisory lock %x", *value)) << c.name;
    }
    // Both unlocks must succeed, also for the store that was refused. The cases share one database
    // and topic, so a lock left behind would upset the next case.
    EXPECT_TRUE(a->UnlockHistory().ok());
    EXPECT_TRUE(b->UnlockHistory().ok());
  }
}

TEST_F(HistoryStoreTest, SaveHistoryRowsPerTargetInsideTheCallersTransaction) {
  JobFile j = Job();
  // The quote in the topic makes the test cover escaping: the statement must carry 'it''s' and the
  // stored row must read it's.
  j.topic = "it's";
  j.outputs = {{"sales", "behind"}, {"sales", "ahead"}};
  // The store shares this connection, so Begin, Commit and Rollback below enclose what SaveHistory
  // writes.
  auto conn = Connect();
  auto store = Store(j, conn);
  ASSERT_TRUE(store);
  // Target "ahead" already holds partition 2 up to 250; the reader starts at 100.
  ASSERT_TRUE(store
                  ->SetPartitionOffsets({{{{0, 0}, {2, 100}}, "\"sales\".\"behind\""},
                                         {{{0, 0}, {2, 250}}, "\"sales\".\"ahead\""}})
                  .ok());
  EXPECT_EQ(store->GetPartitionOffsets().at(2), (std::vector<int64_t>{100, 250}));
  store->Init({{0, 0}, {2, 100}});
  store->Reset();
  // One item of partition 2 with three messages of sizes 10, 20 and 30, ending at offset 180: the
  // size adds up to 60 and the count to 3.
  store->ProcessMetadata({{10, 20, 30}, 180, 2, "", false});
  EXPECT_EQ(store->PartitionMsgSize().at(2), 60);
  EXPECT_EQ(store->PartitionMsgCount().at(2), 3);
  // 180 lies beyond the 100 where "behind" starts but below the 250 that "ahead" already holds, so
  // only "behind" takes the item.
  EXPECT_EQ(store->GetTargetByOffsets({{}, 180, 2, "", false}), (std::vector<std::string>{"\"sales\".\"behind\""}));

  // SaveHistory must not commit by itself: after the rollback, admin_ finds no rows in either
  // history table.
  ASSERT_TRUE(conn->Begin().ok());
  ASSERT_TRUE(store->SaveHistory("2024-01-01 00:00:00+00", "2024-01-01 00:00:01+00").ok());
  ASSERT_TRUE(conn->Rollback().ok());
  for (const auto& [target, history] : store->TargetHistoryTables()) {
    EXPECT_EQ(Rows("SELECT count(*) FROM " + history).at(0).at(0), "0") << target;
  }

  // The rollback leaves the store's counters as they were, so saving again writes the same rows.
  // That is why the log check further down expects the same INSERT twice.
  ASSERT_TRUE(conn->Begin().ok());
  ASSERT_TRUE(store->SaveHistory("2024-01-01 00:00:00+00", "2024-01-01 00:00:01+00").ok());
  ASSERT_TRUE(conn->Commit().ok());
  const auto& tables = store->TargetHistoryTables();
  // Partition 0 got nothing: a row from 0 to 0. Partition 2: the target
  // behind moves to 180; the one ahead stays at 250.
  EXPECT_EQ(Rows("SELECT partitionid, beginoffset, endoffset, topic, version FROM " +
                 tables.at("\"sales\".\"behind\"") + " ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"0", "0", "0", "it's", "1.11.2"}, {"2", "100", "180", "it's", "1.11.2"}}));
  EXPECT_EQ(Rows("SELECT partitionid, beginoffset, endoffset FROM " + tables.at("\"sales\".\"ahead\"") + " ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"0", "0", "0"}, {"2", "250", "250"}}));
  // One statement per history table.
  EXPECT_EQ(Logged("INSERT INTO " + tables.at("\"sales\".\"behind\"") + " VALUES ('2024-01-01 00:00:00+00', "
                   "'2024-01-01 00:00:01+00', 0, 0, 0, 'it''s', '1.11.2'),('2024-01-01 00:00:00+00', "
                   "'2024-01-01 00:00:01+00', 100, 180, 2, 'it''s', '1.11.2')").size(), 2u);
  // Reading back closes the circle: the saved end offsets, 180 and 250, are where the next
  // preparation resumes.
  auto loaded = store->LoadHistory(qv::Context::Background());
  ASSERT_TRUE(loaded.ok());
  for (const auto& t : *loaded) {
    EXPECT_EQ(t.offsets.at(2), t.table == "\"sales\".\"ahead\"" ? 250 : 180) << t.table;
  }
}

// The start offsets of a job file end to end: the mock cluster for the
// topic, the testbed cluster for the history tables.
class OffsetsToolTest : public HistoryStoreTest {
 protected:
  void SetUp() override {
    HistoryStoreTest::SetUp();
    topic_ = testing::Topic("tool");
    ASSERT_TRUE(testing::Mock().CreateTopic(topic_, 3).ok());
    // With ten messages in each of the three partitions, the earliest offset is 0 and the latest
    // 10 everywhere; the expected outputs build on this.
    ASSERT_TRUE(testing::Mock().Produce(topic_, testing::Lines(0, 30)).ok());  // 10 per partition
  }

  // The tool runs as a separate process and opens its own connections, so the file must carry the
  // database login and the brokers.
  JobFile ToolJob() {
    JobFile j = Job();
    j.host = info_->host;
    j.port = info_->port;
    j.user = info_->user;
    j.password = info_->password;
    j.brokers = testing::Mock().bootstrap();
    j.topic = topic_;
    return j;
  }

  qv::Result<std::string> Tool(const JobFile& j, const std::string& offset = "") {
    // The process id keeps test processes running side by side from overwriting each other's job
    // file.
    std::string path = std::string(QV_RUN_DIR) + "/kafkaload_job_" + std::to_string(getpid()) + ".yaml";
    {
      // The inner block closes the stream, so the whole text is on disk before the program reads
      // it.
      std::ofstream f(path);
      f << j.Text();
    }
    std::vector<std::string> argv{KAFKALOAD_OFFSETS, "--job", path};
    // Without --offset the tool resolves from the saved offsets.
    if (!offset.empty()) {
      argv.push_back("--offset");
      argv.push_back(offset);
    }
    auto r = qvtestbed::RunProgram(argv);
    std::remove(path.c_str());
    return r;
  }

  std::string topic_;
};

TEST_F(OffsetsToolTest, ResolvesSavedForcedAndFailingOffsets) {
  JobFile j = ToolJob();
  // With no history, all partitions start at the earliest offset. This run also creates the
  // history table that the INSERT below needs.
  auto out = Tool(j);
  ASSERT_TRUE(out.ok()) << out.status().message();
  const std::string t = "\"sales\".\"orders\"";
  EXPECT_EQ(*out, t + "\t0\t0\n" + t + "\t1\t0\n" + t + "\t2\t0\n" + "reader\t0\t0\nreader\t1\t0\nreader\t2\t0\n");

  auto cfg = j.Parse();
  std::string history = KafkaGetTargetHistoryTables(**cfg).at(t);
  // Partition 0 resumes at 4. Partition 2 resumes at 10, its latest offset, which still counts as
  // in range. Partition 1 has no row and starts at 0.
  Exec("INSERT INTO " + history + " VALUES (now(), now(), 0, 4, 0, 't', 'v'), (now(), now(), 0, 10, 2, 't', 'v')");
  out = Tool(j);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, t + "\t0\t4\n" + t + "\t1\t0\n" + t + "\t2\t10\n" + "reader\t0\t4\nreader\t1\t0\nreader\t2\t10\n");

  // A forced position ignores the rows just saved: even partition 0, saved at 4, moves to 10.
  out = Tool(j, "latest");
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, t + "\t0\t10\n" + t + "\t1\t10\n" + t + "\t2\t10\n" + "reader\t0\t10\nreader\t1\t10\nreader\t2\t10\n");

  out = Tool(j, "12ab");
  EXPECT_NE(out.status().message().find("fail to convert input force reset val: 12ab to timestamp"), std::string::npos)
      << out.status().message();

  // The mock cluster keeps every message, so a gap is an offset past the end.
  Exec("INSERT INTO " + history + " VALUES (now() + interval '1 hour', now() + interval '1 hour', 0, 999, 1, 't', 'v')");
  out = Tool(j);
  EXPECT_NE(out.status().message().find("setOffsetWithoutForce: history partition 1 offset: 999  out of range [0, 10]: "
                                        "offset gap detected"),
            std::string::npos)
      << out.status().message();
  // The same gap no longer fails: partition 1 falls back from 999 to its latest offset, 10.
  j.fallback = "latest";
  out = Tool(j);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_NE(out->find(t + "\t1\t10\n"), std::string::npos) << *out;
}

TEST_F(OffsetsToolTest, RefusedWhileAnotherSessionHoldsTheJobLock) {
  JobFile j = ToolJob();
  auto cfg = j.Parse();
  auto value = LockValue((*cfg)->GetConfigKeys().at(0));
  ASSERT_TRUE(value.ok());
  auto holder = Connect();
  db::ResultSet rs;
  // The value is unsigned, but pg_advisory_lock takes a signed bigint, so the same bits are passed
  // as a signed number.
  ASSERT_TRUE(holder->Select(&rs, qv::Sprintf("SELECT pg_advisory_lock(%d)", static_cast<int64_t>(*value))).ok());
  auto out = Tool(j);
  EXPECT_NE(out.status().message().find(qv::Sprintf("fail to get advisory lock %x", *value)), std::string::npos)
      << out.status().message();
  j.partitions = "(1)";  // a partition job needs the value shared: refused too
  out = Tool(j);
  EXPECT_FALSE(out.ok());
  // Ending the session releases its advisory lock, after which the same job goes through and lists
  // partition 1 alone.
  ASSERT_TRUE(holder->Close().ok());
  out = Tool(j);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, "\"sales\".\"orders\"\t1\t0\nreader\t1\t0\n");
}

TEST(TargetOffsetsTest, SortAndTransform) {
  struct Case {
    std::string name;
    std::vector<tableOffsets> in;
    std::map<int32_t, std::vector<int64_t>> want;
    bool disordered;
  };
  // Targets must line up in one order that holds for every partition. In the first case a is
  // behind b on partition 0 (10 against 20) but ahead on partition 1 (50 against 40), so no order
  // fits. In the last, a is behind on both, giving {10, 30} and {20, 40}.
  const std::vector<Case> cases = {
      {"disordered", {{{{0, 10}, {1, 50}}, "a"}, {{{0, 20}, {1, 40}}, "b"}}, {}, true},
      {"equal gives one entry", {{{{0, 10}}, "a"}, {{{0, 10}}, "b"}}, {{0, {10}}}, false},
      {"missing partition is -1 and first",
       {{{{0, 10}, {1, 5}}, "a"}, {{{0, 20}}, "b"}},
       {},
       true},  // b has -1 on 1 but 20 on 0: no consistent order
      {"ordered", {{{{0, 30}, {1, 40}}, "b"}, {{{0, 10}, {1, 20}}, "a"}}, {{0, {10, 30}}, {1, {20, 40}}}, false},
  };
  // Taken by copy because sortTargetOffsets reorders its argument in place.
  for (auto c : cases) {
    sortTargetOffsets(c.in);
    auto r = transformPartitionOffsets(c.in);
    if (c.disordered) {
      EXPECT_TRUE(!r.ok() && r.status().Is(errOffsetsDisordered)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Looks at the sorted list itself: sorting also adds the missing partition to b as -1. With -1
  // and 5 against 10 and 50, b is behind on both partitions.
  std::vector<tableOffsets> gap = {{{{0, 10}, {1, 50}}, "a"}, {{{1, 5}}, "b"}};
  sortTargetOffsets(gap);
  EXPECT_EQ(gap.front().table, "b");  // -1 on partition 0 puts it first
  EXPECT_EQ(gap.front().offsets.at(0), -1);
}

}  // namespace
}  // namespace qvss::kafkaload
