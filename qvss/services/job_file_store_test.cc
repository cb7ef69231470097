#include "qvss/services/job_file_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qvss/test/child_process.h"
#include "qvss/test/entry_logger.h"

namespace fs = std::filesystem;
using qvss::testing::ChildProcess;

namespace {

using Capture = qvss::testing::EntryLogger;

qv::Context bg = qv::Context::Background();

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvss::testing::ScratchDir(std::string("store_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);  // each test decides when the store directory appears
    log_ = std::make_shared<Capture>();
  }
  std::unique_ptr<services::JobFileStore> Open() {
    auto s = services::NewJobFileStore(dir_, log_);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  void Put(const std::string& rel, const std::string& content) { std::ofstream(dir_ + "/" + rel) << content; }
  std::string dir_;
  std::shared_ptr<Capture> log_;
};

}  // namespace

TEST_F(StoreTest, SurvivesRestart) {
  {
    auto s = Open();
    ASSERT_TRUE(s->Add(bg, {"a1", "orders", "VERSION: 2\n"}).ok());
    ASSERT_TRUE(s->Add(bg, {"b2", "", "VERSION: 2\n"}).ok());
    ASSERT_TRUE(s->SetStatus(bg, {"a1", 2}).ok());
    ASSERT_TRUE(s->Add(bg, {"a1", "orders2", "VERSION: 3\n"}).ok());  // an update keeps the status
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = Open();
  auto l = s->List(bg);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->Entities.size(), 2u);
  EXPECT_EQ(l->Entities[0].ID, "a1");
  EXPECT_EQ(l->Entities[0].Name, "orders2");
  EXPECT_EQ(l->Entities[0].YmlContent, "VERSION: 3\n");
  EXPECT_EQ(l->Entities[0].StatusCode, 2);
  EXPECT_EQ(l->Entities[1].ID, "b2");
  EXPECT_EQ(l->Entities[1].StatusCode, 0);  // never given a status
  EXPECT_TRUE(log_->entries.empty());
  EXPECT_EQ(std::ifstream(dir_ + "/a1/status_code").rdbuf() ? 1 : 0, 1);
  std::ifstream sc(dir_ + "/a1/status_code");
  std::string raw((std::istreambuf_iterator<char>(sc)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw, "2");
}

TEST_F(StoreTest, CorruptedStatusFiles) {
  auto s = Open();
  struct Case { const char* id; std::string content; std::string error_part; } cases[] = {
      {"j_empty", "", "job status file might be corrupted. stat: {name: status_code, size: 0, mode: -rw-r--r--"},
      {"j_long", std::string(20, '1'), "job status file might be corrupted. stat: {name: status_code, size: 20,"},
      {"j_x", "x", "job status file might be corrupted. file content: [120]"},
      {"j_neg", "-3", ""},
      {"j_two", "2", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s->Add(bg, {c.id, c.id, "y"}).ok());
    Put(std::string(c.id) + "/status_code", c.content);
  }
  fs::create_directories(dir_ + "/j_noconfig");
  auto l = s->List(bg);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->Entities.size(), 6u);
  std::map<std::string, qvss::JobEntity> by;
  for (auto& e : l->Entities) by[e.ID] = e;
  EXPECT_EQ(by["j_two"].StatusCode, 2);
  EXPECT_EQ(by["j_neg"].StatusCode, -3);
  for (const char* id : {"j_empty", "j_long", "j_x"}) {
    EXPECT_EQ(by[id].StatusCode, 0) << id;
    EXPECT_EQ(by[id].YmlContent, "y") << id;
    EXPECT_EQ(by[id].Name, id) << id;  // read although the status failed
    EXPECT_NE(by[id].Damage.find("failed to load status file for " + std::string(id)), std::string::npos) << id;
  }
  ASSERT_EQ(log_->entries.size(), 4u);
  for (const auto& c : cases) {
    if (c.error_part.empty()) continue;
    bool found = false;
    for (const auto& e : log_->entries) {
      std::string want = std::string("Failed to read stored job '") + c.id + "'. failed to load status file for " + c.id + ": " + c.error_part;
      if (e.message.rfind(want, 0) == 0 && e.level == qvss::LogLevel::Error) found = true;
    }
    EXPECT_TRUE(found) << c.id;
  }
  EXPECT_EQ(log_->entries.back().message.rfind("Failed to read stored job 'j_x'", 0), 0u);
  bool noconfig = false;
  for (const auto& e : log_->entries) {
    noconfig |= e.message.rfind("Failed to read stored job 'j_noconfig'. failed to load config file for j_noconfig: ", 0) == 0;
  }
  EXPECT_TRUE(noconfig);
}

// A status that cannot be written as a new file leaves the old file marked
// in place, so that the old status (Running) never stands for it; the
// failure is kept until a write succeeds again.
TEST_F(StoreTest, AStatusThatCannotBeWrittenMarksTheOldOne) {
  auto s = Open();
  ASSERT_TRUE(s->Add(bg, {"a1", "orders", "VERSION: 2\n"}).ok());
  ASSERT_TRUE(s->SetStatus(bg, {"a1", 2}).ok());
  fs::create_directories(dir_ + "/a1/status_code.tmp");  // the new file cannot be made
  qv::Status st = s->SetStatus(bg, {"a1", 6});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("the job store could not record status JobStatusSuccess of job a1: open "),
            std::string::npos)
      << st.message();
  EXPECT_NE(s->Unrecorded("a1").find("could not record status JobStatusSuccess"), std::string::npos);
  std::ifstream sc(dir_ + "/a1/status_code");
  std::string raw((std::istreambuf_iterator<char>(sc)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw, "unrecorded 6");
  auto l = s->List(bg);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->Entities.size(), 1u);
  EXPECT_EQ(l->Entities[0].StatusCode, 0);
  EXPECT_EQ(l->Entities[0].Name, "orders");
  EXPECT_NE(l->Entities[0].Damage.find("status JobStatusSuccess could not be recorded"), std::string::npos)
      << l->Entities[0].Damage;

  fs::remove(dir_ + "/a1/status_code.tmp");
  ASSERT_TRUE(s->SetStatus(bg, {"a1", 6}).ok());
  EXPECT_EQ(s->Unrecorded("a1"), "");
  l = s->List(bg);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Entities[0].StatusCode, 6);
  EXPECT_EQ(l->Entities[0].Damage, "");
}

// A run that failed after its load was committed is stored with its status
// and the committed mark, until the next status.
TEST_F(StoreTest, TheCommittedMarkLastsUntilTheNextStatus) {
  auto s = Open();
  ASSERT_TRUE(s->Add(bg, {"a1", "orders", "VERSION: 2\n"}).ok());
  struct Step {
    int32_t code;
    bool committed;
    const char* file;
  };
  for (const Step& step : {Step{3, true, "3 committed"}, Step{2, false, "2"}, Step{3, false, "3"}}) {
    ASSERT_TRUE(s->SetStatus(bg, {"a1", step.code, step.committed}).ok());
    std::ifstream sc(dir_ + "/a1/status_code");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(sc)), std::istreambuf_iterator<char>()), step.file);
    auto l = s->List(bg);
    ASSERT_TRUE(l.ok());
    ASSERT_EQ(l->Entities.size(), 1u);
    EXPECT_EQ(l->Entities[0].StatusCode, step.code) << step.file;
    EXPECT_EQ(l->Entities[0].Committed, step.committed) << step.file;
    EXPECT_EQ(l->Entities[0].Damage, "") << step.file;
  }
  EXPECT_TRUE(log_->entries.empty());
}

// A run's load transaction is kept until the next run clears it, also on a
// disk that has no room left (it overwrites the record made with the job),
// and a damaged record makes the entry untrusted.
TEST_F(StoreTest, TheLoadTransactionIsKeptInPlaceUntilCleared) {
  auto s = Open();
  ASSERT_TRUE(s->Add(bg, {"a1", "orders", "VERSION: 2\n"}).ok());
  const struct {
    qvss::LoadTxn txn;
    const char* file;  // what a listing reads of a record written by hand ("" : the store's own)
    const char* damage;
  } steps[] = {
      {{}, "", ""},
      {{4711}, "", ""},
      {{}, "", ""},
      {{}, "txid 12x", "failed to load load transaction file for a1: not a load transaction: txid 12x"},
      {{9}, "txid 9\n", ""},
  };
  const auto size0 = fs::file_size(dir_ + "/a1/load_txn");
  for (const auto& step : steps) {
    if (*step.file) {
      Put("a1/load_txn", step.file);
    } else {
      ASSERT_TRUE(s->RecordLoadTxn("a1", step.txn).ok());
      EXPECT_EQ(fs::file_size(dir_ + "/a1/load_txn"), size0);
    }
    auto l = s->List(bg);
    ASSERT_TRUE(l.ok());
    ASSERT_EQ(l->Entities.size(), 1u);
    EXPECT_EQ(l->Entities[0].Load, step.txn) << step.file;
    EXPECT_EQ(l->Entities[0].Damage, step.damage) << step.file;
  }
  EXPECT_EQ(s->RecordLoadTxn("nosuch", {5}).message().rfind(
                "the job store could not record the load transaction of job nosuch: ", 0),
            0u);
  // Clearing the record of a job the store holds no directory of yet (its
  // run starts before the listener wrote it) has nothing to do.
  EXPECT_TRUE(s->RecordLoadTxn("notyet", {}).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/notyet"));
  // A stop is kept as the status Stopped.
  ASSERT_TRUE(s->RecordStop("a1").ok());
  EXPECT_EQ(s->List(bg)->Entities[0].StatusCode, static_cast<int32_t>(qvss::JobStatus::Stopped));
}

// The store listener writes a run's statuses in the order of their events,
// behind the run; a stop writes at once. The start of a run that a stop has
// already ended must not land over the stop (a server that ended then would
// resume a job its user stopped); the run's end and a later start do.
TEST_F(StoreTest, AStopIsNotOverwrittenByTheLateStartOfTheRunItEnds) {
  using qvss::JobStatus;
  auto s = Open();
  for (const char* id : {"a1", "b1"}) ASSERT_TRUE(s->Add(bg, {id, id, "y"}).ok());
  auto stored = [&](const std::string& id) {
    auto l = s->List(bg);
    if (l.ok())
      for (const auto& e : l->Entities)
        if (e.ID == id) return static_cast<JobStatus>(e.StatusCode);
    return JobStatus::Unspecified;
  };
  auto set = [&](const char* id, JobStatus st) {
    ASSERT_TRUE(s->SetStatus(bg, {id, static_cast<int32_t>(st), false}).ok());
  };
  ASSERT_TRUE(s->RecordStop("a1").ok());
  set("a1", JobStatus::Running);  // the late start
  EXPECT_EQ(stored("a1"), JobStatus::Stopped);
  set("b1", JobStatus::Running);  // another job is not held back
  EXPECT_EQ(stored("b1"), JobStatus::Running);
  set("a1", JobStatus::Stopped);  // the run's end
  set("a1", JobStatus::Running);  // the next start
  EXPECT_EQ(stored("a1"), JobStatus::Running);
  // A run stopped after its commit ends Success, over the stop.
  ASSERT_TRUE(s->RecordStop("a1").ok());
  set("a1", JobStatus::Success);
  EXPECT_EQ(stored("a1"), JobStatus::Success);
}

TEST_F(StoreTest, RemoveRules) {
  auto s = Open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->Add(bg, {id, id, "y"}).ok());
  ASSERT_TRUE(s->SetStatus(bg, {"c", 1}).ok());
  Put("c/notes.txt", "keep");
  auto r = s->Remove(bg, {{"c", "missing", "../escape", "a"}, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RemovedIDs, (std::vector<std::string>{"missing", "a"}));
  EXPECT_EQ(r->FailedIDs, (std::vector<std::string>{"c", "../escape"}));
  EXPECT_TRUE(fs::exists(dir_ + "/c/notes.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/c/config.yml"));
  EXPECT_FALSE(fs::exists(dir_ + "/c/status_code"));
  fs::remove(dir_ + "/c/notes.txt");

  r = s->Remove(bg, {{}, true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RemovedIDs, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(r->FailedIDs.empty());
  EXPECT_TRUE(fs::exists(dir_ + "/lock"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, RefusedRequests) {
  EXPECT_EQ(services::NewJobFileStore(dir_, nullptr).status().message(), "a valid logger is needed to create JobFileStore");
  auto s = Open();
  EXPECT_EQ(s->Add(bg, {"", "n", "y"}).message(), "job with an empty ID cannot be added");
  for (std::string id : std::vector<std::string>{".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(s->Add(bg, {id, "n", "y"}).ok()) << id;
    EXPECT_FALSE(s->SetStatus(bg, {id, 1}).ok()) << id;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "x"));
  qv::Status st = s->SetStatus(bg, {"never", 2});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("No such file or directory"), std::string::npos) << st.message();
  EXPECT_FALSE(fs::exists(dir_ + "/never"));
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(s->Close().message(), "lock file '" + dir_ + "/lock' has not been created");
}

TEST_F(StoreTest, SecondProcessCannotTakeTheStore) {
  fs::create_directories(dir_);
  ChildProcess holder({"store", dir_});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line, "locked");

  std::string want = "cannot obtain lock on '" + dir_ + "/lock': Resource temporarily unavailable";
  auto here = services::NewJobFileStore(dir_, log_);
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.status().message(), want);
  {
    ChildProcess second({"store", dir_});
    ASSERT_TRUE(second.ReadLine(&line));
    EXPECT_EQ(line, "error: " + want);
    EXPECT_EQ(second.Wait(), 1);
  }
  holder.WriteLine("quit");
  ASSERT_TRUE(holder.ReadLine(&line));
  EXPECT_EQ(line, "closed");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_TRUE(Open() != nullptr);

  // A holder that ends without closing releases the lock too.
  {
    ChildProcess crash({"store", dir_});
    ASSERT_TRUE(crash.ReadLine(&line));
    ASSERT_EQ(line, "locked");
  }  // killed
  EXPECT_TRUE(Open() != nullptr);
}

TEST(PseudoJobStore, KeepsNothing) {
  services::PseudoJobStore p;
  EXPECT_TRUE(p.Add(bg, {"a", "b", "c"}).ok());
  EXPECT_TRUE(p.SetStatus(bg, {"a", 1}).ok());
  EXPECT_TRUE(p.List(bg)->Entities.empty());
  auto r = p.Remove(bg, {{"a"}, true});
  EXPECT_TRUE(r->RemovedIDs.empty() && r->FailedIDs.empty());
}
