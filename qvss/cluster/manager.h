// The job manager of cluster mode: the same operations as the local job
// manager, kept in etcd instead of in process. It runs nothing. A submitted
// job becomes a record in status Submitted, a started one Pending, a stopped
// one Stopped, a removed one disappears; the coordinator places Pending jobs
// on workers and records Running, Success and Error.
//
// Any instance may serve any call, and the coordinator writes the same
// records, so every write is one etcd transaction guarded by the
// modification revision at which the record was read. A write that loses
// that check starts again from a fresh read, at most 5 attempts in a row,
// then fails with errExceedMaxRetries. A record key and its name key are
// created, moved and deleted only together, in one transaction.
//
// The manager takes no lock and holds no state besides the client and the
// key paths; etcd errors reach the caller unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/cluster/entity.h"
#include "qvss/manager/manager.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

// "concurrent failure exceeds max retry times"
extern const qv::Status errExceedMaxRetries;
// "watch is unsupported now"
extern const qv::Status errWatchUnsupported;

// The number of attempts of a guarded write.
inline constexpr int kMaxWriteAttempts = 5;

class Manager : public manager::ManageInterface {
 public:
  // Touches nothing in etcd; never fails.
  Manager(std::shared_ptr<etcd::Client> client, Path path);

  // Removes the record and its name key; a Running or Pending record is
  // refused with the state machine's text.
  qv::Status Delete(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) override;
  qvss::BatchOperationResponse DeleteAll(const qv::Context& ctx) override;
  qv::Result<qvss::ListResponse> List(const qv::Context& ctx, const std::string& name_or_id) override;
  // No names: every record, read in pages of 200, ordered by id.
  qv::Result<std::vector<qvss::ListResponse>> ListBatch(const qv::Context& ctx,
                                                        const std::vector<std::string>& names_or_ids) override;
  // Makes the record Pending (only QuitAtEOF and SkipExplain of `options`
  // are kept, and a flag already set stays set). The result carries only
  // the id and the name.
  qv::Result<qvss::JobInfo> Start(const qv::Context& ctx, const std::string& name_or_id,
                                  const qvss::JobInitOptions* options) override;
  // Starts every record that is not Running or Pending.
  qvss::BatchOperationResponse StartAll(const qv::Context& ctx) override;
  // Makes the record Stopped; returns before the run on the worker ends.
  qv::Status Stop(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) override;
  qvss::BatchOperationResponse StopAll(const qv::Context& ctx) override;
  // Writes a Submitted record for the job, replacing one that is not
  // Running or Pending (ErrJobWithSameIDRunning otherwise). `old_name` gets
  // the name of the replaced record once a replacement was attempted.
  qv::Status Upsert(const qv::Context& ctx, std::shared_ptr<qvss::Job> job, std::string* old_name,
                    bool keep_name = false) override;
  // Returns when the record is neither Running nor Pending: its new form,
  // or status Removed when it was deleted. When `ctx` ends first, the
  // record as it was read.
  qv::Result<qvss::ListResponse> Wait(const qv::Context& ctx, const std::string& name_or_id) override;
  // Always errWatchUnsupported.
  qv::Result<manager::WatchResult> Watch(const qv::Context& ctx) override;

  // For tests: called in every attempt of a guarded write, after the record
  // was read and before the transaction is sent, with the job id. Set it
  // before the manager is shared.
  void SetBeforeWriteHook(std::function<void(const std::string& id)> hook) { beforeWrite_ = std::move(hook); }

 private:
  // The text itself when no job carries it as its name.
  qv::Result<std::string> ensureId(const qv::Context& ctx, const std::string& name_or_id);
  // The id stored under the name key, or nothing.
  qv::Result<std::optional<std::string>> queryIdByName(const qv::Context& ctx, const std::string& name);
  qv::Result<JobRecord> queryById(const qv::Context& ctx, const std::string& id);
  qv::Result<std::vector<JobEntity>> queryAll(const qv::Context& ctx);

  // The guarded writes: true asks for a new attempt (the record changed or
  // appeared since it was read); never true together with an error.
  qv::Result<bool> insertIfAbsent(const qv::Context& ctx, const JobEntity& job);
  qv::Result<bool> updateWithRevision(const qv::Context& ctx, const JobEntity& job, int64_t revision,
                                      const std::string* previous_name);
  qv::Result<bool> removeWithRevision(const qv::Context& ctx, const JobEntity& job, int64_t revision);

  // Start, Stop and Delete: resolve, then attempt `step` on the fresh
  // record until it writes, fails or the attempts run out.
  enum class Op { Start, Stop, Delete };
  qv::Result<qvss::JobInfo> change(const qv::Context& ctx, const std::string& name_or_id, Op op,
                                   const qvss::JobInitOptions* options);
  // change, with the log lines of the operation's start and outcome.
  qv::Result<qvss::JobInfo> changeLogged(const qv::Context& ctx, const std::string& name_or_id, Op op,
                                         const qvss::JobInitOptions* options);
  qvss::BatchOperationResponse changeAll(const qv::Context& ctx, Op op);

  qv::Result<qvss::ListResponse> parseToListResponse(const JobEntity& job);

  void beforeWrite(const std::string& id) const {
    if (beforeWrite_) beforeWrite_(id);
  }

  std::shared_ptr<etcd::Client> etcd_;
  Path path_;
  std::function<void(const std::string&)> beforeWrite_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<etcd::Client> client, Path path);

}  // namespace cluster
