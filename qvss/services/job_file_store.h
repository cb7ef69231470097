// The server's job list kept across restarts in a directory D: one
// subdirectory per job (named by its id) with "config.yml", "name" and
// "status_code", and the file D/lock, whose exclusive advisory lock keeps a
// second server off the same directory.
#pragma once

#include <memory>
#include <string>

#include "qv/result.h"
#include "qvss/job.h"
#include "qvss/log.h"

namespace services {

// Ids become directory names: refuses an empty id, ".", ".." and any id
// holding "/" or NUL.
qv::Status ValidateJobID(const std::string& id);

class JobFileStore : public qvss::JobStoreService {
 public:
  ~JobFileStore() override;

  // Opens and locks the store in `dir` (empty: the user's home joined with
  // "qvss"). `logger` is required. Fails with "cannot obtain lock on '<D>/lock':
  // <reason>" while another process (or store) holds the directory.
  static qv::Result<std::unique_ptr<JobFileStore>> Open(std::string dir, std::shared_ptr<qvss::Logger> logger);

  // Writes config.yml and name; the status stays as recorded.
  qv::Status Add(const qv::Context& ctx, const qvss::JobStoreAddRequest& req) override;
  // Writes status_code of a job that was added; the directory is not created.
  qv::Status SetStatus(const qv::Context& ctx, const qvss::JobStoreSetStatusRequest& req) override;
  // Every job directory, with what could be read; per-job failures are logged.
  qv::Result<qvss::JobStoreListResponse> List(const qv::Context& ctx) override;
  // Removes the given jobs (or all); per-job failures land in FailedIDs.
  qv::Result<qvss::JobStoreRemoveResponse> Remove(const qv::Context& ctx, const qvss::JobStoreRemoveRequest& req) override;

  // Releases the lock and closes the lock file.
  qv::Status Close();

  const std::string& Dir() const { return dir_; }

 private:
  JobFileStore(std::string dir, std::shared_ptr<qvss::Logger> logger) : dir_(std::move(dir)), logger_(std::move(logger)) {}
  qv::Status RemoveOne(const std::string& id);
  qv::Result<int32_t> ReadStatus(const std::string& path);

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
