// The job state machine, the scheduler and its partition, and the parsing
// of dynamic settings: pure logic, no etcd.
#include <gtest/gtest.h>

#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/scheduler.h"
#include "qvss/cluster/transfer.h"
#include "qvss/log.h"

namespace {

using cluster::JobEvent;
using qvss::JobStatus;

// Crosses nine status numbers with eight events and compares the outcome with a hand-written
// table, so a transition added, dropped or redirected in Transfer shows up as one named cell.
TEST(Transfer, WholeTable) {
  // Next status per event (submit, start, stop, remove, schedule, pend,
  // run success, run error); 0 marks a refusal.
  constexpr int S = 4, P = 7, T = 1, R = 5, U = 2, OK = 6, E = 3;
  // The column index is the numeric value of JobEvent and status is the numeric value of
  // JobStatus, so renumbering either enum breaks the table. Example: in the row for status 2
  // (running), column 5 (pend) holds P, so a running job that is pended becomes 7 (pending).
  // Statuses 0, 5 and 42 refuse all eight events.
  struct Row {
    int status;
    int next[8];
  } rows[] = {
      {1, {S, P, T, R, 0, 0, 0, 0}},  {3, {S, P, T, R, 0, 0, 0, 0}}, {4, {S, P, T, R, 0, 0, 0, 0}},
      {6, {S, P, T, R, 0, 0, 0, 0}},  {2, {0, 0, T, 0, 0, P, OK, E}}, {7, {0, 0, T, 0, U, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},  {5, {0, 0, 0, 0, 0, 0, 0, 0}}, {42, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    for (int ev = 0; ev < 8; ++ev) {
      auto st = static_cast<JobStatus>(row.status);
      auto got = cluster::Transfer(st, static_cast<JobEvent>(ev));
      if (row.next[ev] == 0) {
        // ASSERT ends the test here, since the status text read next only means something on a
        // refusal.
        ASSERT_FALSE(got.ok()) << row.status << " " << ev;
        EXPECT_EQ(got.status().message(), "current job status:" + qvss::String(st) + ", can't " +
                                              cluster::String(static_cast<JobEvent>(ev)));
      } else {
        ASSERT_TRUE(got.ok()) << row.status << " " << ev;
        EXPECT_EQ(static_cast<int>(*got), row.next[ev]) << row.status << " " << ev;
      }
    }
  }
  // Spelled out as literals, because the loop builds its expected text with the same String
  // functions that Transfer's message is compared against; a wrong name there would go unnoticed.
  EXPECT_EQ(cluster::Transfer(JobStatus::Pending, JobEvent::Start).status().message(),
            "current job status:JobStatusPending, can't start");
  EXPECT_EQ(cluster::Transfer(JobStatus::Removed, JobEvent::Stop).status().message(),
            "current job status:JobStatusRemoved, can't stop");
  // The two values just outside the range 0 to 7. Stopped accepts four of the real events, so the
  // refusal here comes from the event and not from the status.
  for (int ev : {-1, 8}) {
    EXPECT_EQ(cluster::Transfer(JobStatus::Stopped, static_cast<JobEvent>(ev)).status().message(),
              "current job status:JobStatusStopped, can't unknown job event");
  }
}

// Id and Name get the same text, so a plan or subset can be checked by name alone. The default is
// a pending job on no instance, the kind the scheduler still has to place.
cluster::JobEntity Job(const std::string& name, int64_t load, JobStatus status = JobStatus::Pending,
                       const std::string& instance = "") {
  cluster::JobEntity j;
  j.Id = j.Name = name;
  j.Schedule.Load = load;
  j.Schedule.Instance = instance;
  j.Status = static_cast<int64_t>(status);
  return j;
}

// Keeps the order of s.Jobs, so comparisons made with it check the order inside a subset as well
// as its members.
std::vector<std::string> Names(const cluster::Subset& s) {
  std::vector<std::string> out;
  for (const auto& j : s.Jobs) out.push_back(j.Name);
  return out;
}

// Expected subsets run from the heaviest to the lightest. First case: pairing A with B leaves a
// difference of 2, pairing C with D a difference of 1; joining the two crosswise puts D with A
// (12) and C with B (11). Two jobs in three parts leave an empty third subset, while no jobs, or
// zero parts, give no subsets at all.
TEST(KarmarkarKarp, ExamplesAndTies) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> jobs;
    int k;
    std::vector<std::pair<int64_t, std::vector<std::string>>> want;
  } cases[] = {
      {{{"A", 9}, {"B", 7}, {"C", 4}, {"D", 3}}, 2, {{12, {"D", "A"}}, {11, {"C", "B"}}}},
      {{{"A", 1}, {"B", 1}, {"C", 1}}, 2, {{2, {"A", "B"}}, {1, {"C"}}}},
      {{{"A", 2}, {"B", 1}}, 3, {{2, {"A"}}, {1, {"B"}}, {0, {}}}},
      // Equal loads everywhere: the heap's moves and the stable sort decide.
      {{{"A", 5}, {"B", 5}, {"C", 5}, {"D", 5}}, 2, {{10, {"B", "A"}}, {10, {"C", "D"}}}},
      {{{"A", 3}}, 1, {{3, {"A"}}}},
      {{}, 2, {}},
      {{{"A", 3}}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<cluster::JobEntity> jobs;
    // Jobs go in as listed; with equal loads the input order influences the result, so reordering
    // a case can change what it must expect.
    for (const auto& [n, l] : c.jobs) jobs.push_back(Job(n, l));
    auto subsets = cluster::KarmarkarKarp(jobs, c.k);
    // Has to be an ASSERT: the loop below indexes c.want by the position in subsets and would run
    // past its end if there were more.
    ASSERT_EQ(subsets.size(), c.want.size());
    for (size_t i = 0; i < subsets.size(); ++i) {
      EXPECT_EQ(subsets[i].totalLoad, c.want[i].first) << "subset " << i;
      EXPECT_EQ(Names(subsets[i]), c.want[i].second) << "subset " << i;
    }
  }
}

cluster::InstanceEntity Worker(const std::string& id, std::vector<cluster::JobEntity> jobs = {}) {
  cluster::InstanceEntity w;
  w.Id = id;
  w.Jobs = std::move(jobs);
  return w;
}

TEST(Scheduler, GreedyPlacesPendingOnLeastLoadedFirstListedOnTies) {
  // W1 carries a running job of load 4, W2 nothing.
  cluster::Scheduler s({Worker("W1"), Worker("W2")}, 80);
  s.Add(Job("R", 4, JobStatus::Running, "W1"));
  s.Add(Job("P1", 3));
  s.Add(Job("P2", 3));
  s.Add(Job("P3", 2));
  // Loads start at W1 4, W2 0. P1 goes to W2 (3), P2 again to W2 since 3 is below 4 (6), P3 to W1
  // since 4 is below 6 (6). Both end at 6, hence the skew of 0. R already runs and is not part of
  // the plan.
  auto [plan, g] = s.greedySchedule();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].Schedule.Instance, "W2");
  EXPECT_EQ(plan[1].Schedule.Instance, "W2");
  EXPECT_EQ(plan[2].Schedule.Instance, "W1");
  EXPECT_EQ(g, 0);
  auto [global, chosen] = s.Schedule();
  EXPECT_FALSE(global);  // a skew of 0 is never beaten
  EXPECT_EQ(chosen.size(), 3u);

  // A fresh scheduler with two idle workers, so that only the listing order can decide.
  cluster::Scheduler tie({Worker("W1"), Worker("W2")}, 80);
  tie.Add(Job("P", 1));
  EXPECT_EQ(tie.greedySchedule().first.at(0).Schedule.Instance, "W1");
}

TEST(Scheduler, GlobalPlanWhenForcedOrMuchBetter) {
  // Returns a new scheduler per threshold, so the three runs start from the same jobs and differ
  // in nothing but the threshold.
  auto build = [](int64_t threshold) {
    cluster::Scheduler s({Worker("W1"), Worker("W2")}, threshold);
    s.Add(Job("R1", 10, JobStatus::Running, "W1"));
    s.Add(Job("R2", 10, JobStatus::Running, "W1"));
    s.Add(Job("P", 1));
    return s;
  };
  // Greedy: W1 20, W2 1 (skew 9.5); global: 11 and 10 (skew 0.5): 94.7 %.
  auto [g1, plan1] = build(80).Schedule();
  EXPECT_TRUE(g1);
  EXPECT_EQ(plan1.size(), 3u);  // running jobs included
  auto [g2, plan2] = build(95).Schedule();
  EXPECT_FALSE(g2);
  EXPECT_EQ(plan2.size(), 1u);
  auto [g3, plan3] = build(0).Schedule();
  EXPECT_TRUE(g3);
  EXPECT_EQ(plan3.size(), 3u);

  // Checks the balance without fixing which worker gets which job. A sum of 21 shows that the
  // loads all landed on W1 or W2, and a difference of 1 that they split 11 to 10.
  std::map<std::string, int64_t> loads;
  for (const auto& j : plan1) loads[j.Schedule.Instance] += j.Schedule.Load;
  EXPECT_EQ(loads["W1"] + loads["W2"], 21);
  EXPECT_EQ(std::abs(loads["W1"] - loads["W2"]), 1);
}

// The gain is measured relative to the greedy skew and must be strictly greater than the
// threshold: (10 - 2) / 10 is 80 %, which loses at 80 and wins at 79. Going from 5 to 6 is a gain
// of -20 %, which still exceeds -50. With both skews 0 the quotient is NaN, and a comparison with
// NaN is false, so even a threshold of -1 is not beaten.
TEST(Scheduler, GlobalWinsOnlyAboveTheThreshold) {
  struct Case {
    double greedy, global;
    int64_t threshold;
    bool wins;
  } cases[] = {
      {10, 1, 80, true},    // 90 %
      {10, 2, 80, false},   // exactly 80 %
      {10, 2, 79, true},    {0, 0, 80, false},  // balanced greedy: 0/0
      {0, 0, -1, false},    {5, 5, 0, false},   // no better
      {5, 6, -50, true},    // a worse global plan beats a threshold below -20 %
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster::globalWins(c.greedy, c.global, c.threshold), c.wins)
        << c.greedy << " " << c.global << " " << c.threshold;
  }
}

TEST(Scheduler, NothingToPlanAndIgnoredJobs) {
  // Without instances a pending job has nowhere to go: both planners must return an empty plan
  // instead of picking from an empty list.
  cluster::Scheduler none({}, 80);
  none.Add(Job("P", 1));
  auto [g1, p1] = none.Schedule();
  EXPECT_FALSE(g1);
  EXPECT_TRUE(p1.empty());
  EXPECT_TRUE(none.greedySchedule().first.empty());
  EXPECT_TRUE(none.globalSchedule().first.empty());
  EXPECT_TRUE(cluster::initPartition(Job("P", 1), 0).Subsets().empty());

  // One job sits on an instance the scheduler does not know, the other is neither pending nor
  // running. Neither may turn up in a plan, so nothing is left to place.
  cluster::Scheduler s({Worker("W1")}, 80);
  s.Add(Job("R", 1, JobStatus::Running, "gone"));  // unknown instance
  s.Add(Job("S", 1, JobStatus::Stopped));
  auto [g2, p2] = s.Schedule();
  EXPECT_FALSE(g2);
  EXPECT_TRUE(p2.empty());
}

TEST(Scheduler, SkewIsPopulationStandardDeviation) {
  EXPECT_EQ(cluster::skew({}), 0);
  // The loads are 2, 4 and 0 with mean 2; the squared deviations 0, 4 and 4 add up to 8 and are
  // divided by the 3 workers. Dividing by 2, as for a sample, would give 2 instead. The idle
  // worker counts too.
  EXPECT_DOUBLE_EQ(cluster::skew({Worker("a", {Job("x", 2)}), Worker("b", {Job("y", 4)}), Worker("c")}),
                   std::sqrt(8.0 / 3.0));
}

TEST(Settings, NamesDefaultsAndIntegerParsing) {
  std::vector<std::string> names, defaults;
  for (auto c : cluster::kAllConfigs) {
    names.push_back(cluster::String(c));
    defaults.push_back(cluster::DefaultValue(c));
  }
  // Names and defaults are compared in the order of kAllConfigs, so moving an entry there means
  // moving it in both lists here.
  EXPECT_EQ(names, (std::vector<std::string>{"session.timeout", "scheduler.global-rescheduling-threshold",
                                             "scheduler.inspection-interval", "scheduler.job-lease-timeout",
                                             "instance.rpc-timeout"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"5", "80", "10", "10", "3"}));
  EXPECT_THROW(cluster::String(static_cast<cluster::Config>(5)), qvss::LogPanic);

  // The whole text must be one decimal integer: blanks, units, separators and a second sign are
  // refused, and a number one above INT64_MAX fails instead of being clamped. In refused cases
  // value is a filler.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"30", true, 30},   {"-1", true, -1},   {"+5", true, 5},    {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
      {" 5", false, 0},   {"5 ", false, 0},   {"abc", false, 0},  {"", false, 0},
      {"1.5", false, 0},  {"1_000", false, 0}, {"9223372036854775808", false, 0}, {"+-1", false, 0},
      {"5s", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(cluster::ParseInt64(c.text, &v), c.ok) << c.text;
    // What v holds after a failed parse is left open; only the return value is checked then.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
