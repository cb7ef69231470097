// UnreadableStoredJob: what the server registers for a job store entry whose
// job file cannot be read or built, so that the entry is listed under its id
// with what is wrong with it and can be removed like any job. It never runs:
// its preparation fails with the damage.
#pragma once

#include <memory>
#include <string>

#include "qv/result.h"
#include "qvss/job.h"
#include "qvss/server/api/proto/public.pb.h"

namespace controller {

class UnreadableStoredJob : public qvss::Job {
 public:
  // `name` empty: the id.
  UnreadableStoredJob(std::string id, std::string name, std::string damage);

  qv::Status Do(const qv::Context& ctx) override;
  qv::Status DryRun(const google::protobuf::Message* request, qvss::DryRunStream& stream) override;
  qvss::JobInfo GetInfo() const override { return info_; }
  qvss::JobExecSummary GetJobExecSummary() const override { return {-1, -1}; }
  // Fails with "the stored job cannot be read: <damage>".
  qv::Status Prepare(const qv::Context& ctx, const qvss::JobInitOptions* options) override;
  // Id and name, no job file, no counts.
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;

  const std::string& Damage() const { return damage_; }

 private:
  qv::Status refusal() const;

  qvss::JobInfo info_;
  std::string damage_;
};

}  // namespace controller
