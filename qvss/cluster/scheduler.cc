/*
 * Plans which worker runs which job so that the loads come out even. Add sorts the jobs into the
 * lists; Schedule then plans on copies of the workers, greedySchedule placing only the pending
 * jobs and globalSchedule spreading the running ones anew as well through KarmarkarKarp. skew
 * rates both results, and globalWins decides whether the gain justifies moving running jobs. The
 * flag returned with the plan is true for a global one.
 */
#include "qvss/cluster/scheduler.h"

#include <algorithm>
#include <cmath>

#include "qvss/log.h"

namespace cluster {

void Subset::Merge(const Subset& other) {
  Jobs.insert(Jobs.end(), other.Jobs.begin(), other.Jobs.end());
  totalLoad += other.totalLoad;
}

// Joins the heaviest subset here with the lightest of the other, and so on, then restores the
// descending order that the next Merge relies on. Loads {8,0} and {7,0} give {8,7}; merging {6,0}
// into that pairs 7 with 6 and gives {13,8}.
void Partition::Merge(const Partition& other) {
  const auto& q = other.subsets_;
  for (size_t i = 0, j = q.size(); i < subsets_.size() && j > 0; ++i, --j) subsets_[i].Merge(q[j - 1]);
  std::stable_sort(subsets_.begin(), subsets_.end(),
                   [](const Subset& a, const Subset& b) { return a.totalLoad > b.totalLoad; });
}

// Needs the subsets in descending order of load, as initPartition and Merge leave them.
int64_t Partition::difference() const {
  if (subsets_.empty()) return 0;
  return subsets_.front().totalLoad - subsets_.back().totalLoad;
}

Partition initPartition(const JobEntity& job, int k) {
  if (k <= 0) return Partition({});
  std::vector<Subset> subsets(static_cast<size_t>(k));
  subsets[0].Jobs.push_back(job);
  subsets[0].totalLoad = job.Schedule.Load;
  return Partition(std::move(subsets));
}

// n may be smaller than Len: Pop parks the removed item just past it.
void PartitionHeap::Down(size_t i, size_t n) {
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= n) return;
    size_t c = l;
    if (l + 1 < n && Less(l + 1, l)) c = l + 1;
    if (!Less(c, i)) return;
    Swap(i, c);
    i = c;
  }
}

void PartitionHeap::Up(size_t j) {
  while (j > 0) {
    size_t p = (j - 1) / 2;
    if (!Less(j, p)) return;
    Swap(j, p);
    j = p;
  }
}

void PartitionHeap::Init() {
  size_t n = Len();
  // Starts at the last parent, as leaves are heaps already: with 5 items i takes 1, then 0.
  for (size_t i = n / 2; i-- > 0;) Down(i, n);
}

void PartitionHeap::Push(Partition p) {
  items.push_back(std::move(p));
  Up(items.size() - 1);
}

// Needs at least one item.
Partition PartitionHeap::Pop() {
  size_t n = Len() - 1;
  Swap(0, n);
  Down(0, n);
  Partition last = std::move(items.back());
  items.pop_back();
  return last;
}

// Each round replaces two partitions by their merge, so n jobs take n - 1 rounds. The one left
// holds all jobs in k subsets, heaviest first.
std::vector<Subset> KarmarkarKarp(const std::vector<JobEntity>& jobs, int k) {
  if (k <= 0 || jobs.empty()) return {};
  PartitionHeap heap;
  for (const auto& job : jobs) heap.items.push_back(initPartition(job, k));
  heap.Init();
  while (heap.Len() > 1) {
    Partition a = heap.Pop();
    Partition b = heap.Pop();
    b.Merge(a);
    heap.Push(std::move(b));
  }
  return heap.Pop().Subsets();
}

// The population standard deviation of the loads: 10 and 20 have mean 15 and skew 5.
double skew(const std::vector<InstanceEntity>& workers) {
  if (workers.empty()) return 0;
  double n = static_cast<double>(workers.size()), sum = 0;
  for (const auto& w : workers) sum += static_cast<double>(w.TotalLoad());
  double mean = sum / n, sq = 0;
  for (const auto& w : workers) {
    double d = static_cast<double>(w.TotalLoad()) - mean;
    sq += d * d;
  }
  return std::sqrt(sq / n);
}

// The gain in percent of the greedy skew must exceed the threshold: 10 against 7 gains 30, which
// beats 20 but not 30.
bool globalWins(double greedy, double global, int64_t threshold) {
  // 0/0 is not a number and -x/0 is an infinity below zero: neither wins.
  return 100.0 * (greedy - global) / greedy > static_cast<double>(threshold);
}

void duplicateWorkers(const std::map<std::string, InstanceEntity>& workers, std::vector<InstanceEntity>& out) {
  for (const auto& [id, w] : workers) out.push_back(w);
}

Scheduler::Scheduler(const std::vector<InstanceEntity>& workers, int64_t threshold)
    : globalRescheduleThreshold_(threshold) {
  for (const auto& w : workers) workers_[w.Id] = w;
}

void Scheduler::Add(const JobEntity& job) {
  if (job.IsRunning()) {
    auto it = workers_.find(job.Schedule.Instance);
    // A job on an unknown worker enters neither list, so no plan names it.
    if (it == workers_.end()) {
      qvss::Glogger().Warnf("job%s is running on an unknown instance %s", job.String(), job.Schedule.Instance);
      return;
    }
    it->second.Jobs.push_back(job);
    runningOrPending_.push_back(job);
  } else if (job.IsPending()) {
    pending_.push_back(job);
    runningOrPending_.push_back(job);
  } else {
    qvss::Glogger().Warnf("job%s is ignored by scheduler", job.String());
  }
}

std::pair<std::vector<JobEntity>, double> Scheduler::greedySchedule() const {
  std::vector<InstanceEntity> workers;
  duplicateWorkers(workers_, workers);
  std::vector<JobEntity> plan;
  if (workers.empty()) return {std::move(plan), 0};
  for (JobEntity job : pending_) {
    size_t best = 0;
    int64_t best_load = workers[0].TotalLoad();
    for (size_t i = 1; i < workers.size(); ++i) {
      int64_t load = workers[i].TotalLoad();
      // Strictly less, so among equal loads the smallest id wins, the map being ordered by id.
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    job.Schedule.Instance = workers[best].Id;
    // Placed on the copy so that the next pending job is weighed against it.
    workers[best].Jobs.push_back(job);
    plan.push_back(std::move(job));
  }
  return {std::move(plan), skew(workers)};
}

std::pair<std::vector<JobEntity>, double> Scheduler::globalSchedule() const {
  std::vector<InstanceEntity> workers;
  duplicateWorkers(workers_, workers);
  auto subsets = KarmarkarKarp(runningOrPending_, static_cast<int>(workers.size()));
  std::vector<JobEntity> plan;
  for (size_t i = 0; i < workers.size(); ++i) {
    // The subsets contain the running jobs again; left here, they would count twice in skew.
    workers[i].Jobs.clear();
    if (i >= subsets.size()) continue;
    for (JobEntity job : subsets[i].Jobs) {
      job.Schedule.Instance = workers[i].Id;
      plan.push_back(job);
      workers[i].Jobs.push_back(std::move(job));
    }
  }
  return {std::move(plan), skew(workers)};
}

std::pair<bool, std::vector<JobEntity>> Scheduler::Schedule() {
  qvss::Glogger().Info("start to generate schedule plan");
  if (workers_.empty()) {
    qvss::Glogger().Info("there are no available workers, so skip scheduling");
    return {false, {}};
  }
  if (runningOrPending_.empty()) {
    qvss::Glogger().Info("there are no pending/running jobs, so skip scheduling");
    return {false, {}};
  }
  // A threshold of zero or less skips the comparison and takes the global plan.
  if (globalRescheduleThreshold_ <= 0) return {true, globalSchedule().first};
  auto [greedy, g] = greedySchedule();
  auto [global, G] = globalSchedule();
  if (globalWins(g, G, globalRescheduleThreshold_)) {
    qvss::Glogger().Infof("[cluster event] global reschedule, current:%.2f, optimal:%.2f, threshold:%d", g, G,
                          globalRescheduleThreshold_);
    return {true, std::move(global)};
  }
  // Names only pending jobs, so running ones stay put; it is empty when nothing is pending.
  return {false, std::move(greedy)};
}

}  // namespace cluster
