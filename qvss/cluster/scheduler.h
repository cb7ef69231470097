// Placing jobs on workers. A Scheduler is built for one inspection over the
// live workers; every Pending job and every job Running on a known worker is
// added, and Schedule returns a plan. The greedy plan places only the
// pending jobs, each on the least loaded worker; the global plan partitions
// all running and pending jobs over all workers by the largest differencing
// method (Karmarkar-Karp, k-way). The global plan is taken when it lowers the
// skew of the workers' loads by more than the threshold percentage, or
// always when the threshold is 0 or less. The scheduler works on copies and
// touches neither etcd nor any worker.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qvss/cluster/entity.h"

namespace cluster {

// One worker's share of a partition.
struct Subset {
  std::vector<JobEntity> Jobs;
  int64_t totalLoad = 0;

  // Appends the other subset's jobs and adds its load.
  void Merge(const Subset& other);
};

// k subsets, always ordered by load from the largest to the smallest.
class Partition {
 public:
  explicit Partition(std::vector<Subset> subsets) : subsets_(std::move(subsets)) {}
  // Pairs this partition's subsets from the largest with the other's from
  // the smallest, merges each pair, then sorts (stable) by load descending.
  void Merge(const Partition& other);
  const std::vector<Subset>& Subsets() const { return subsets_; }
  // Load of the first subset minus that of the last (0 without subsets).
  int64_t difference() const;

 private:
  std::vector<Subset> subsets_;
};

// The job alone in the first subset, k - 1 empty subsets after it (no
// subsets when k <= 0).
Partition initPartition(const JobEntity& job, int k);

// A max-heap of partitions by difference, with exactly the classic moves
// (sift down from n/2-1 to arrange; pop swaps root and last).
class PartitionHeap {
 public:
  std::vector<Partition> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const { return items[j].difference() < items[i].difference(); }
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  void Push(Partition p);
  Partition Pop();
  void Init();

 private:
  void Down(size_t i, size_t n);
  void Up(size_t j);
};

// k subsets ordered by load from the largest; empty when k <= 0 or no jobs.
std::vector<Subset> KarmarkarKarp(const std::vector<JobEntity>& jobs, int k);

// The population standard deviation of the workers' total loads (0 for no
// workers).
double skew(const std::vector<InstanceEntity>& workers);

// Whether a global plan of skew `global` beats a greedy one of skew `greedy`:
// when it lowers the skew by more than `threshold` percent. A greedy skew of
// 0 is never beaten.
bool globalWins(double greedy, double global, int64_t threshold);

// Appends a copy of every worker (with copies of its jobs) to `out`.
void duplicateWorkers(const std::map<std::string, InstanceEntity>& workers, std::vector<InstanceEntity>& out);

class Scheduler {
 public:
  // Workers by id (a later record with the same id wins); a threshold of 0
  // or less forces the global plan.
  Scheduler(const std::vector<InstanceEntity>& workers, int64_t threshold);

  void Add(const JobEntity& job);
  // (global, plan): the plan's records carry the chosen worker in
  // Schedule.Instance; `global` tells the caller to stop running jobs first.
  std::pair<bool, std::vector<JobEntity>> Schedule();

  std::pair<std::vector<JobEntity>, double> greedySchedule() const;
  std::pair<std::vector<JobEntity>, double> globalSchedule() const;

 private:
  std::map<std::string, InstanceEntity> workers_;
  int64_t globalRescheduleThreshold_;
  std::vector<JobEntity> pending_;
  std::vector<JobEntity> runningOrPending_;
};

}  // namespace cluster
