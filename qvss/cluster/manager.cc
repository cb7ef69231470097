/*
 * Turns job calls into reads and guarded transactions on the etcd job records. Start, Stop and
 * Delete go through changeLogged to change, which resolves the name once, then reads the record,
 * asks Transfer for the next status and writes against the revision just read, repeating while the
 * write reports a lost race. Upsert runs the same kind of loop but inserts or updates depending on
 * whether the record exists. List, ListBatch and Wait turn records back into jobs with
 * parseToListResponse, and the batch calls feed the ids from queryAll into the single-job calls.
 */
#include "qvss/cluster/manager.h"

#include <chrono>
#include <utility>

#include "qvss/cluster/transfer.h"
#include "qvss/log.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/utils/etcd/txn.h"
#include "qvss/utils/etcd/watch.h"

namespace cluster {

using etcd::AddDelete;
using etcd::AddPut;
using etcd::AddRead;
using etcd::CreateRevisionIs;
using etcd::ModRevisionIs;

// Returned by Upsert and change once the attempts are used up. Nothing of the call has been
// written by then, because a failed guard applies none of the transaction's success operations.
const qv::Status errExceedMaxRetries = qv::NewError("concurrent failure exceeds max retry times");
const qv::Status errWatchUnsupported = qv::NewError("watch is unsupported now");

namespace {

// The most records one Get of queryAll returns, which bounds a single etcd reply.
constexpr int64_t kPageSize = 200;

// The short result of a state change. The job is not built from its Content here, so a change that
// has been written cannot fail afterwards on parsing.
qvss::JobInfo IdAndName(const JobEntity& job) {
  qvss::JobInfo info;
  info.ID = job.Id;
  info.Name = job.Name;
  return info;
}

}  // namespace

Manager::Manager(std::shared_ptr<etcd::Client> client, Path path) : etcd_(std::move(client)), path_(std::move(path)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<etcd::Client> client, Path path) {
  return std::make_shared<Manager>(std::move(client), std::move(path));
}

// ---- reads

qv::Result<std::optional<std::string>> Manager::queryIdByName(const qv::Context& ctx, const std::string& name) {
  // etcd answers a missing key with an empty list, not an error, so an unknown name gives an empty
  // optional while a failed call stays an error.
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Get(ctx, path_.JobName(name)));
  if (resp.kvs_size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(resp.kvs(0).value());
}

// The name is tried first: a text that is one job's name and another job's id means the job with
// that name. An unknown text passes through as an id, and only the later queryById finds out
// whether it exists.
qv::Result<std::string> Manager::ensureId(const qv::Context& ctx, const std::string& name_or_id) {
  QV_ASSIGN_OR_RETURN(auto id, queryIdByName(ctx, name_or_id));
  return id ? *id : name_or_id;
}

qv::Result<JobRecord> Manager::queryById(const qv::Context& ctx, const std::string& id) {
  return queryJobById(ctx, *etcd_, path_.ClusterId, id);
}

// Reads the records in key order, page by page: 450 records arrive as 200, 200 and 50.
qv::Result<std::vector<JobEntity>> Manager::queryAll(const qv::Context& ctx) {
  const std::string prefix = path_.Jobs();
  etcd::GetOptions options;
  options.RangeEnd = etcd::PrefixEnd(prefix);
  options.Limit = kPageSize;
  std::vector<JobEntity> jobs;
  std::string start = prefix;
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto resp, etcd_->Get(ctx, start, options));
    for (const auto& kv : resp.kvs()) {
      auto job = DecodeJob(kv.value());
      // One record that does not decode ends the whole read: ListBatch without names returns the
      // error, and changeAll touches no job.
      if (!job.ok()) {
        qvss::Glogger().Errorf("error deserialize job, key:%s, error:%v", kv.key(), job.status());
        return qv::NewError(qv::Sprintf("deserialize job error, key:%s", kv.key()));
      }
      jobs.push_back(std::move(*job));
    }
    if (!resp.more() || resp.kvs_size() == 0) break;
    // The last key plus a zero byte is the smallest key that sorts after it, so the next page
    // neither repeats that record nor skips one. The empty-page check above guarantees that a last
    // key exists.
    start = resp.kvs(resp.kvs_size() - 1).key();
    start.push_back('\0');
  }
  qvss::Glogger().Infof("query all jobs, count:%d", jobs.size());
  return jobs;
}

// ---- guarded writes

qv::Result<bool> Manager::insertIfAbsent(const qv::Context& ctx, const JobEntity& job) {
  // A create revision of 0 means that the key does not exist, so the insert succeeds only while
  // both the id and the name are free. Without the check on the name key, two ids could claim one
  // name.
  const std::string key = path_.Job(job.Id), nameKey = path_.JobName(job.Name);
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = CreateRevisionIs(key, 0);
  *txn.add_compare() = CreateRevisionIs(nameKey, 0);
  AddPut(txn.mutable_success(), key, EncodeJob(job));
  AddPut(txn.mutable_success(), nameKey, job.Id);
  // Read in the same transaction as the failed check, so the holder seen is the one at that
  // moment; a separate Get could show a later state.
  AddRead(txn.mutable_failure(), nameKey);
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Txn(ctx, txn));
  if (resp.succeeded()) {
    qvss::Glogger().Debugf("job inserted: %+v", job.String());
    return false;
  }
  // A name key that names this very job came with its record from another
  // writer of the same job: the next attempt replaces that record.
  auto holder = etcd::ReadValue(resp);
  if (holder && *holder != job.Id) return manager::ErrJobNameExists;
  return true;
}

// Replaces the record only while its modification revision is the one that was read. If it was
// read at 40 and another writer has stored it at 41, the comparison fails, nothing is written and
// true asks for a fresh read. A null previous_name, as change passes it, leaves the name key
// alone.
qv::Result<bool> Manager::updateWithRevision(const qv::Context& ctx, const JobEntity& job, int64_t revision,
                                             const std::string* previous_name) {
  const std::string key = path_.Job(job.Id);
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = ModRevisionIs(key, revision);
  AddPut(txn.mutable_success(), key, EncodeJob(job));
  const bool rename = previous_name && *previous_name != job.Name;
  if (rename) {
    // The new name must be free. It is claimed and the old one released together with the record,
    // so a lookup never finds the job under both names or under neither.
    const std::string nameKey = path_.JobName(job.Name);
    *txn.add_compare() = CreateRevisionIs(nameKey, 0);
    AddPut(txn.mutable_success(), nameKey, job.Id);
    AddDelete(txn.mutable_success(), path_.JobName(*previous_name));
    AddRead(txn.mutable_failure(), nameKey);
  }
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Txn(ctx, txn));
  if (resp.succeeded()) {
    qvss::Glogger().Debugf("job updated: %+v", job.String());
    return false;
  }
  if (rename && etcd::ReadValue(resp)) return manager::ErrJobNameExists;
  return true;
}

// The revision guards the status decision too: a job started since the read has a new revision, so
// it is not deleted on the strength of its old status.
qv::Result<bool> Manager::removeWithRevision(const qv::Context& ctx, const JobEntity& job, int64_t revision) {
  const std::string key = path_.Job(job.Id);
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = ModRevisionIs(key, revision);
  AddDelete(txn.mutable_success(), key);
  AddDelete(txn.mutable_success(), path_.JobName(job.Name));
  // The record of the job's last load goes with the job: a job submitted
  // again later starts afresh.
  AddDelete(txn.mutable_success(), path_.JobLoad(job.Id));
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Txn(ctx, txn));
  if (resp.succeeded()) {
    qvss::Glogger().Debugf("job removed: %+v", job.String());
    return false;
  }
  return true;
}

// ---- single-job operations

qv::Status Manager::Upsert(const qv::Context& ctx, std::shared_ptr<qvss::Job> job, std::string* old_name,
                           bool keep_name) {
  // Cleared first, so that an early error does not leave a name from a previous call in the
  // caller's string.
  if (old_name) old_name->clear();
  const qvss::JobInfo info = job->GetInfo();
  // Done once, before the loop: the estimate takes only the job, and a failure returns before etcd
  // is touched. It is stored as Schedule.Load, the weight by which the scheduler balances the
  // workers.
  QV_ASSIGN_OR_RETURN(int load, qvss::jobs::EstimateLoad(job));
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    auto found = queryById(ctx, info.ID);
    // A missing record is the insert case; any other error ends the call.
    if (!found.ok() && !found.status().Is(manager::ErrJobNotFound)) return found.status();
    // Built anew instead of copied from the record found, so the instance, message and start
    // options of an earlier run are not carried over.
    JobEntity record;
    record.Id = info.ID;
    record.Name = info.Name;
    record.Type = static_cast<int64_t>(info.Type);
    record.Content = info.Yaml;
    record.Schedule.Load = load;
    record.SetStatus(qvss::JobStatus::Submitted);
    qv::Result<bool> retry = false;
    if (found.ok()) {
      if (found->Job.IsRunningOrPending()) return manager::ErrJobWithSameIDRunning;
      // With keep_name a differing name is a refusal: the caller learns the present name through
      // old_name, and nothing is written.
      if (keep_name && found->Job.Name != info.Name) {
        if (old_name) *old_name = found->Job.Name;
        return manager::ErrJobWithSameIDNamedOtherwise;
      }
      beforeWrite(info.ID);
      retry = updateWithRevision(ctx, record, found->Revision, &found->Job.Name);
      if (old_name) *old_name = found->Job.Name;
    } else {
      beforeWrite(info.ID);
      retry = insertIfAbsent(ctx, record);
    }
    if (!retry.ok()) return retry.status();
    if (!*retry) return qv::Status();
    // The next attempt may find the record gone and insert instead; the name must not then suggest
    // that a job was replaced.
    if (old_name) old_name->clear();
  }
  return errExceedMaxRetries;
}

qv::Result<qvss::JobInfo> Manager::change(const qv::Context& ctx, const std::string& name_or_id, Op op,
                                          const qvss::JobInitOptions* options) {
  // Resolved once, outside the loop, so all attempts stay on the same job even if the name moves
  // to another one meanwhile.
  QV_ASSIGN_OR_RETURN(std::string id, ensureId(ctx, name_or_id));
  const JobEvent event = op == Op::Start ? JobEvent::Start : op == Op::Stop ? JobEvent::Stop : JobEvent::Remove;
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    QV_ASSIGN_OR_RETURN(JobRecord found, queryById(ctx, id));
    JobEntity& job = found.Job;
    // Asked again for each fresh record, since the write that won the race may have changed the
    // status. A Delete that loses to a Start, for example, rereads the job as Pending and is
    // refused here.
    QV_ASSIGN_OR_RETURN(qvss::JobStatus next, Transfer(static_cast<qvss::JobStatus>(job.Status), event));
    qv::Result<bool> retry = false;
    if (op == Op::Delete) {
      beforeWrite(id);
      retry = removeWithRevision(ctx, job, found.Revision);
    } else {
      job.Status = static_cast<int64_t>(next);
      if (op == Op::Start) {
        job.StartTime = NowMillis();
        if (options && options->QuitAtEOF) job.Options.QuitAtEOF = true;
        if (options && options->SkipExplain) job.Options.SkipExplain = true;
      }
      beforeWrite(id);
      retry = updateWithRevision(ctx, job, found.Revision, nullptr);
    }
    if (!retry.ok()) return retry.status();
    if (!*retry) return IdAndName(job);
  }
  return errExceedMaxRetries;
}

namespace {
// Takes an int because Op is private to Manager. The numbers follow the order Start, Stop, Delete
// in that enum, so reordering it would mislabel the log lines.
const char* OpName(int op) { return op == 0 ? "start" : op == 1 ? "stop" : "delete"; }
}  // namespace

qv::Result<qvss::JobInfo> Manager::changeLogged(const qv::Context& ctx, const std::string& name_or_id, Op op,
                                                const qvss::JobInitOptions* options) {
  const char* name = OpName(static_cast<int>(op));
  qvss::Glogger().Infof("%s job:%s", name, name_or_id);
  auto info = change(ctx, name_or_id, op, options);
  if (!info.ok())
    qvss::Glogger().Errorf("error %s job:%s, err:%v", name, name_or_id, info.status());
  else
    qvss::Glogger().Infof("%s job:%s success", name, name_or_id);
  return info;
}

qv::Result<qvss::JobInfo> Manager::Start(const qv::Context& ctx, const std::string& name_or_id,
                                         const qvss::JobInitOptions* options) {
  return changeLogged(ctx, name_or_id, Op::Start, options);
}

qv::Status Manager::Stop(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) {
  auto r = changeLogged(ctx, name_or_id, Op::Stop, nullptr);
  // info may be null, and it is left untouched on failure.
  if (r.ok() && info) *info = *r;
  return r.status();
}

qv::Status Manager::Delete(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) {
  auto r = changeLogged(ctx, name_or_id, Op::Delete, nullptr);
  if (r.ok() && info) *info = *r;
  return r.status();
}

// Rebuilds the job from the stored Content under its stored id, so Content that cannot be built
// fails the call. The message of a Running job is the id of the instance that runs it; in other
// states it is the recorded message.
qv::Result<qvss::ListResponse> Manager::parseToListResponse(const JobEntity& job) {
  QV_ASSIGN_OR_RETURN(auto built, qvss::jobs::Create(job.Name, job.Content, {qvss::jobs::WithId(job.Id)}));
  qvss::ListResponse l;
  l.Job = std::move(built);
  l.SD.Status = static_cast<qvss::JobStatus>(job.Status);
  l.SD.Msg = job.IsRunning() ? job.Schedule.Instance : job.Message;
  l.SD.UpdatedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(job.StatusUpdateTime));
  return l;
}

qv::Result<qvss::ListResponse> Manager::List(const qv::Context& ctx, const std::string& name_or_id) {
  QV_ASSIGN_OR_RETURN(std::string id, ensureId(ctx, name_or_id));
  QV_ASSIGN_OR_RETURN(JobRecord found, queryById(ctx, id));
  return parseToListResponse(found.Job);
}

qv::Result<std::vector<qvss::ListResponse>> Manager::ListBatch(const qv::Context& ctx,
                                                               const std::vector<std::string>& names_or_ids) {
  std::vector<qvss::ListResponse> out;
  // Results follow the order of the names, a repeated name giving two entries. The first failure
  // discards what was collected.
  if (!names_or_ids.empty()) {
    for (const auto& n : names_or_ids) {
      auto l = List(ctx, n);
      if (!l.ok()) return l.status();
      out.push_back(std::move(*l));
    }
    return out;
  }
  QV_ASSIGN_OR_RETURN(auto all, queryAll(ctx));
  for (const auto& job : all) {
    QV_ASSIGN_OR_RETURN(auto l, parseToListResponse(job));
    out.push_back(std::move(l));
  }
  return out;
}

qv::Result<qvss::ListResponse> Manager::Wait(const qv::Context& ctx, const std::string& name_or_id) {
  qvss::Glogger().Infof("wait job:%s", name_or_id);
  auto waitFor = [&]() -> qv::Result<qvss::ListResponse> {
    QV_ASSIGN_OR_RETURN(std::string id, ensureId(ctx, name_or_id));
    QV_ASSIGN_OR_RETURN(JobRecord found, queryById(ctx, id));
    if (!found.Job.IsRunningOrPending()) return parseToListResponse(found.Job);
    // A context of its own lets the exits below end the watch without cancelling the caller's ctx.
    qv::ContextWithCancel wctx = qv::WithCancel(ctx);
    // Watching from the revision after the one read closes the gap between read and watch: for a
    // record read at 40, a change at 41 is delivered even if it came before the watch began.
    etcd::Watcher watcher(etcd_, wctx.ctx, path_.Job(id), "", found.Revision + 1);
    etcd::WatchResponse resp;
    while (watcher.Next(&resp)) {
      if (!resp.Err.ok()) {
        qvss::Glogger().Errorf("error wait job:%s, err:%v", id, resp.Err);
        wctx.Cancel();
        return resp.Err;
      }
      for (const auto& ev : resp.Events) {
        // The delete event is not decoded for a record; the answer is the record read at the
        // start, marked Removed.
        if (ev.type() == mvccpb::Event::DELETE) {
          wctx.Cancel();
          found.Job.SetStatus(qvss::JobStatus::Removed);
          return parseToListResponse(found.Job);
        }
        auto job = DecodeJob(ev.kv().value());
        if (!job.ok()) {
          qvss::Glogger().Errorf("error deserialize job, id:%s, error:%v", id, job.status());
          wctx.Cancel();
          return qv::NewError(qv::Sprintf("deserialize job error, id:%s", id));
        }
        // A step from Pending to Running is a change but not the end of the job, so the wait goes
        // on.
        if (job->IsRunningOrPending()) continue;
        wctx.Cancel();
        return parseToListResponse(*job);
      }
    }
    wctx.Cancel();
    return parseToListResponse(found.Job);
  };
  auto r = waitFor();
  if (!r.ok())
    qvss::Glogger().Errorf("error wait job:%s, err:%v", name_or_id, r.status());
  else
    qvss::Glogger().Infof("wait job:%s finished, status:%v", name_or_id, r->SD.Status);
  return r;
}

qv::Result<manager::WatchResult> Manager::Watch(const qv::Context&) { return errWatchUnsupported; }

// ---- batch operations

qvss::BatchOperationResponse Manager::changeAll(const qv::Context& ctx, Op op) {
  const char* name = OpName(static_cast<int>(op));
  qvss::Glogger().Infof("%s all jobs", name);
  qvss::BatchOperationResponse resp;
  // The listing only selects ids: the calls below read each record again and decide on its present
  // status. If it fails, the error is logged and both result lists stay empty.
  auto all = queryAll(ctx);
  if (!all.ok()) {
    qvss::Glogger().Errorf("error query all jobs from storage, err:%v", all.status());
  } else {
    for (const auto& job : *all) {
      // Skipped, so that a job already under way does not count as a failed start. Stop and Delete
      // try each record, and a refusal goes to FailList without ending the loop.
      if (op == Op::Start && job.IsRunningOrPending()) continue;
      qvss::OperationResponse r;
      qv::Status st;
      if (op == Op::Start) {
        auto info = Start(ctx, job.Id, nullptr);
        st = info.status();
        if (info.ok()) r.Info = *info;
      } else if (op == Op::Stop) {
        st = Stop(ctx, job.Id, &r.Info);
      } else {
        st = Delete(ctx, job.Id, &r.Info);
      }
      if (st.ok()) {
        resp.SuccessList.push_back(std::move(r));
      } else {
        r.ErrMsg = st.message();
        resp.FailList.push_back(std::move(r));
      }
    }
  }
  qvss::Glogger().Infof("%s all jobs finished, success:%d, failure:%d", name, resp.SuccessList.size(),
                        resp.FailList.size());
  return resp;
}

qvss::BatchOperationResponse Manager::StartAll(const qv::Context& ctx) { return changeAll(ctx, Op::Start); }
qvss::BatchOperationResponse Manager::StopAll(const qv::Context& ctx) { return changeAll(ctx, Op::Stop); }
qvss::BatchOperationResponse Manager::DeleteAll(const qv::Context& ctx) { return changeAll(ctx, Op::Delete); }

}  // namespace cluster
