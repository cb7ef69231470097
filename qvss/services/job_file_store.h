// The server's job list kept across restarts in a directory D: one
// subdirectory per job (named by its id) with "config.yml", "name",
// "status_code" and, once a run recorded one, "load_txn"; and the file
// D/lock, whose exclusive advisory lock keeps a second server off the same
// directory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "qv/result.h"
#include "qvss/job.h"
#include "qvss/log.h"

namespace services {

// Ids become directory names: refuses an empty id, ".", ".." and any id
// holding "/" or NUL.
qv::Status ValidateJobID(const std::string& id);

class JobFileStore : public qvss::JobStoreService, public qvss::RunRecorder {
 public:
  ~JobFileStore() override;

  // Opens and locks the store in `dir` (empty: the user's home joined with
  // "qvss"). `logger` is required. Fails with "cannot obtain lock on '<D>/lock':
  // <reason>" while another process (or store) holds the directory.
  static qv::Result<std::unique_ptr<JobFileStore>> Open(std::string dir, std::shared_ptr<qvss::Logger> logger);

  // Writes config.yml and name; the status stays as recorded. Each file is
  // written as a new file, synced and renamed over the old one.
  qv::Status Add(const qv::Context& ctx, const qvss::JobStoreAddRequest& req) override;
  // Writes status_code of a job that was added; the directory is not created.
  // When the new file cannot be written (a full disk) the old one is marked
  // in place as not holding the job's status, so that it is never resumed
  // from, and the failure is kept for Unrecorded.
  qv::Status SetStatus(const qv::Context& ctx, const qvss::JobStoreSetStatusRequest& req) override;
  // Writes "load_txn" of a stored job (empty for none), synced; fails when
  // the job has no directory.
  qv::Status RecordLoadTxn(const std::string& job_id, const qvss::LoadTxn& txn) override;
  // Writes status_code Stopped, as SetStatus does. Until the job's next
  // status other than Running, a Running status is not written over it: the
  // store listener may still be about to write the start of the run this
  // stop ends, and a server that ended then would resume a stopped job.
  qv::Status RecordStop(const std::string& job_id) override;
  // Writes the job's files under a scratch name and removes them again.
  qv::Status CheckAdd(const qv::Context& ctx, const qvss::JobStoreAddRequest& req) override;
  // The last failed Add or SetStatus of the job, until one succeeds again.
  std::string Unrecorded(const std::string& id) const override;
  // Every job directory, with what could be read: every file that reads is
  // read, and all that is damaged is in the entity's Damage and in one error
  // line per job.
  qv::Result<qvss::JobStoreListResponse> List(const qv::Context& ctx) override;
  // Removes the given jobs (or all); per-job failures land in FailedIDs.
  qv::Result<qvss::JobStoreRemoveResponse> Remove(const qv::Context& ctx, const qvss::JobStoreRemoveRequest& req) override;

  // Releases the lock and closes the lock file.
  qv::Status Close();

  const std::string& Dir() const { return dir_; }

 private:
  JobFileStore(std::string dir, std::shared_ptr<qvss::Logger> logger) : dir_(std::move(dir)), logger_(std::move(logger)) {}
  qv::Status RemoveOne(const std::string& id);
  // `committed` tells whether the status carries the committed mark.
  qv::Result<int32_t> ReadStatus(const std::string& path, bool* committed);
  qv::Status add(const qv::Context& ctx, const qvss::JobStoreAddRequest& req);
  void noteWrite(const std::string& id, bool status, const qv::Status& st);
  // Writes status_code; the caller holds status_mu_.
  qv::Status writeStatus(const qvss::JobStoreSetStatusRequest& req);

  // What the disk lacks of a job since a write failed.
  struct Unwritten {
    std::string files;   // config.yml and name
    std::string status;  // status_code
  };
  mutable std::mutex mu_;  // guards unwritten_ (the store listener writes, the job services read)
  std::map<std::string, Unwritten> unwritten_;
  // Held over a status write and the check before it: the store listener
  // and a stop write status files at once.
  std::mutex status_mu_;
  std::set<std::string> stopped_;  // jobs whose recorded stop awaits their run's end
  // Held over a write of a load record (and the check before the first):
  // the store listener makes a job's record while its run may already be
  // clearing or writing it, and both write through the same temporary file.
  std::mutex load_txn_mu_;

  std::string dir_;
  std::string lock_path_;
  int lock_fd_ = -1;
  std::shared_ptr<qvss::Logger> logger_;
};

// The same as JobFileStore::Open.
qv::Result<std::unique_ptr<JobFileStore>> NewJobFileStore(const std::string& dir, std::shared_ptr<qvss::Logger> logger);

// Keeps nothing: Add and SetStatus succeed, List and Remove answer empty.
class PseudoJobStore : public qvss::JobStoreService {
 public:
  qv::Status Add(const qv::Context&, const qvss::JobStoreAddRequest&) override { return qv::Status(); }
  qv::Status SetStatus(const qv::Context&, const qvss::JobStoreSetStatusRequest&) override { return qv::Status(); }
  qv::Result<qvss::JobStoreListResponse> List(const qv::Context&) override { return qvss::JobStoreListResponse{}; }
  qv::Result<qvss::JobStoreRemoveResponse> Remove(const qv::Context&, const qvss::JobStoreRemoveRequest&) override {
    return qvss::JobStoreRemoveResponse{};
  }
};

}  // namespace services
