// The data model of cluster mode in etcd: the key layout (Path), the JSON
// records of an instance and of a job, and the common read of one job
// record.
//
// Every key starts with "/qvss/<cluster id>/". The builders substitute their
// arguments as they are (nothing is escaped); an empty argument gives the
// prefix of its family, ending in "/". Records are JSON objects written in
// the field order below; fields that are zero, false or empty are left out
// (the "schedule" and "options" objects of a job are always written). Keys a
// reader does not know are dropped; a missing key reads as zero.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/job.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

struct Path {
  std::string ClusterId;

  std::string Cluster() const;                       // "/qvss/%s/"
  std::string Configs() const;                       // "/qvss/%s/configs/"
  std::string Config(const std::string& name) const; // "/qvss/%s/configs/%s"
  std::string Instances() const;                     // "/qvss/%s/instances/"
  std::string Instance(const std::string& id) const; // "/qvss/%s/instances/%s"
  std::string Coordinator() const;                   // "/qvss/%s/coordinator" (election name)
  std::string Jobs() const;                          // "/qvss/%s/jobs/id/"
  std::string Job(const std::string& id) const;      // "/qvss/%s/jobs/id/%s"
  std::string JobName(const std::string& name) const;// "/qvss/%s/jobs/name/%s"
  std::string JobLeases() const;                     // "/qvss/%s/jobs/lease/"
  std::string JobLease(const std::string& id) const; // "/qvss/%s/jobs/lease/%s"
  std::string JobLoad(const std::string& id) const;  // "/qvss/%s/jobs/load/%s"
  std::string Secret() const;                        // "/qvss/%s/secret"
};

struct JobSchedule {
  int64_t Load = 0;      // "load": the job's estimated load
  std::string Instance;  // "instance": the instance that runs (or ran) it
};

struct JobOptions {
  bool QuitAtEOF = false;    // "quitAtEOF"
  bool SkipExplain = false;  // "skipExplain"
};

struct JobEntity {
  std::string Id;                // "id"
  std::string Name;              // "name"
  int64_t Type = 0;              // "type": qvss::JobType
  std::string Content;           // "content": the job file as submitted
  int64_t Status = 0;            // "status": qvss::JobStatus
  int64_t StatusUpdateTime = 0;  // "statusUpdateTime": ms since the epoch
  JobSchedule Schedule;          // "schedule"
  JobOptions Options;            // "options"
  int64_t StartTime = 0;         // "startTime": ms since the epoch
  std::string Message;           // "message"
  int64_t Revision = 0;          // never stored: the key's mod revision when read

  bool IsRunningOrPending() const { return IsRunning() || IsPending(); }
  bool IsRunning() const { return Status == static_cast<int64_t>(qvss::JobStatus::Running); }
  bool IsPending() const { return Status == static_cast<int64_t>(qvss::JobStatus::Pending); }
  // "[id:%s, name:%s]"
  std::string String() const;
  // Sets the status and stamps StatusUpdateTime with the current time.
  void SetStatus(qvss::JobStatus status);
};

struct InstanceEntity {
  std::string Id;           // "id"
  std::string Host;         // "host"
  int32_t Port = 0;         // "port"
  int32_t QvfdistPort = 0;  // "qvfdistPort"
  int32_t ClusterPort = 0;  // "clusterPort"
  int32_t DebugPort = 0;    // "debugPort"
  std::vector<JobEntity> Jobs;  // never stored: the jobs a scheduling pass placed here

  // The sum of the loads of Jobs as they are now.
  int64_t TotalLoad() const;
  // "[id:%s, host:%s, port:%d]"
  std::string String() const;
};

std::string EncodeJob(const JobEntity& job);
qv::Result<JobEntity> DecodeJob(std::string_view json);
std::string EncodeInstance(const InstanceEntity& instance);
qv::Result<InstanceEntity> DecodeInstance(std::string_view json);

// Milliseconds since the Unix epoch.
int64_t NowMillis();

struct JobRecord {
  JobEntity Job;          // Revision left at 0
  int64_t Revision = 0;   // the key's modification revision
};

// Reads the record of job `id`. No such key: manager::ErrJobNotFound; a
// value that does not decode is logged ("error deserialize job, id:%s,
// error:%v") and fails with "deserialize job error, id:%s".
qv::Result<JobRecord> queryJobById(const qv::Context& ctx, etcd::Client& client, const std::string& cluster_id,
                                   const std::string& id);

}  // namespace cluster
