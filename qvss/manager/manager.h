// The local job manager: the registry of the load jobs of one server
// process. It registers submitted jobs, prepares and runs each job in a task
// of its own, stops, waits for and removes jobs, lists them, and posts a
// status event at every change of a job's status.
//
// One lock (the manager lock) guards the registry. A job's preparation (at
// most 60 seconds) runs without it, so that a slow Prepare holds up no
// other job; the job is marked as preparing meanwhile, and every operation
// that would change it (start, stop, removal, replacement) or waits for its
// run first waits for the preparation to end, then acts on what it left (a
// run, or the failed start). A stop does not wait out a preparation: it
// ends it through its context first (its statements are cancelled), which
// leaves the job Stopped. Listings show the job as it was before the start. Events are posted while the lock is held, and posting waits for the
// listeners of the previous event: listeners therefore never call the
// manager. Retries and timed plans come back through the manager
// loop (ManagerPrepare), fed by the schedule listener's queues.
//
// A name resolves before an id: an operation given a text that is some
// job's name acts on that job, even when the text is another job's id. The
// manager loop looks jobs up by id only, since its queues carry ids.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/event/event.h"
#include "qvss/job.h"
#include "qvss/listener/notifier.h"
#include "qvss/listener/queues.h"
#include "qvss/log.h"
#include "qvss/manager/errors.h"
#include "qvss/utils/flow/chan.h"

namespace manager {

// One element of the feed of Watch.
struct WatchResponse {
  event::StatusEvent Event;
  qv::Status Err;  // always OK from the local manager
};
using WatchQueue = std::shared_ptr<qvss::flow::Chan<WatchResponse>>;

struct WatchResult {
  std::vector<qvss::ListResponse> Listing;
  WatchQueue Feed;  // unbuffered; closed when the Watch context ends
};

// The operations the job services call; cluster mode implements them too.
// Operations that name a job fail with ErrJobNotFound when no job has that
// name or id. `info` and `old_name` may be null.
class ManageInterface {
 public:
  virtual ~ManageInterface() = default;
  // Removes a job that is not running (ErrJobIsRunning otherwise); `info`
  // gets its information whenever the job was found.
  virtual qv::Status Delete(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) = 0;
  virtual qvss::BatchOperationResponse DeleteAll(const qv::Context& ctx) = 0;
  virtual qv::Result<qvss::ListResponse> List(const qv::Context& ctx, const std::string& name_or_id) = 0;
  // No names: every job. Otherwise one listing per name in order; the first
  // unknown name fails the call.
  virtual qv::Result<std::vector<qvss::ListResponse>> ListBatch(const qv::Context& ctx,
                                                                const std::vector<std::string>& names_or_ids) = 0;
  // Prepares (under a 60 s deadline derived from ctx) and starts the job;
  // renews its retry record first. The job's information on success.
  virtual qv::Result<qvss::JobInfo> Start(const qv::Context& ctx, const std::string& name_or_id,
                                          const qvss::JobInitOptions* options) = 0;
  // Starts every job that is not running, keeping their retry records.
  virtual qvss::BatchOperationResponse StartAll(const qv::Context& ctx) = 0;
  // Stops a running job and returns when its run has ended. Switches the
  // job's retries off on every outcome once the job is found; `info` gets
  // its information then.
  virtual qv::Status Stop(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) = 0;
  virtual qvss::BatchOperationResponse StopAll(const qv::Context& ctx) = 0;
  // Registers a new job or replaces a known one that is not running;
  // `old_name` gets the name the job had before (empty for a new job). With
  // `keep_name`, a known job under another name is left as it is and the
  // call fails with ErrJobWithSameIDNamedOtherwise (`old_name` names it).
  virtual qv::Status Upsert(const qv::Context& ctx, std::shared_ptr<qvss::Job> job, std::string* old_name,
                            bool keep_name = false) = 0;
  // Returns when the job is not running.
  virtual qv::Result<qvss::ListResponse> Wait(const qv::Context& ctx, const std::string& name_or_id) = 0;
  // A listing of all jobs and a feed of the events posted after it (until
  // ctx ends). Events between the listing and the start of the feed are lost.
  virtual qv::Result<WatchResult> Watch(const qv::Context& ctx) = 0;
};

struct ManagerSettings {
  std::shared_ptr<listener::Notifier> Notifier;  // needed by Watch
  event::Bus* Bus = nullptr;                     // null: the process-wide bus
  std::shared_ptr<listener::Queues> Channels;    // null: the process-wide queues
  std::shared_ptr<qvss::Logger> Logger;          // null: the process-wide logger
  // Where runs record their load transactions and stops durably (the job
  // store); null: nothing is recorded, and a stop is kept only by its event.
  std::shared_ptr<qvss::RunRecorder> Recorder;
};
using Option = std::function<void(ManagerSettings&)>;
Option WithNotifier(std::shared_ptr<listener::Notifier> n);
Option WithBus(event::Bus* bus);
Option WithQueues(std::shared_ptr<listener::Queues> q);
Option WithLogger(std::shared_ptr<qvss::Logger> l);
Option WithRunRecorder(std::shared_ptr<qvss::RunRecorder> r);

class Manager : public ManageInterface {
 public:
  // Cancels the runs still going and waits for their tasks, the manager
  // loop and the Watch feeds. The bus must outlive the manager.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  qv::Status Delete(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) override;
  qvss::BatchOperationResponse DeleteAll(const qv::Context& ctx) override;
  qv::Result<qvss::ListResponse> List(const qv::Context& ctx, const std::string& name_or_id) override;
  qv::Result<std::vector<qvss::ListResponse>> ListBatch(const qv::Context& ctx,
                                                        const std::vector<std::string>& names_or_ids) override;
  qv::Result<qvss::JobInfo> Start(const qv::Context& ctx, const std::string& name_or_id,
                                  const qvss::JobInitOptions* options) override;
  qvss::BatchOperationResponse StartAll(const qv::Context& ctx) override;
  qv::Status Stop(const qv::Context& ctx, const std::string& name_or_id, qvss::JobInfo* info) override;
  qvss::BatchOperationResponse StopAll(const qv::Context& ctx) override;
  qv::Status Upsert(const qv::Context& ctx, std::shared_ptr<qvss::Job> job, std::string* old_name,
                    bool keep_name = false) override;
  qv::Result<qvss::ListResponse> Wait(const qv::Context& ctx, const std::string& name_or_id) override;
  qv::Result<WatchResult> Watch(const qv::Context& ctx) override;

  // Starts the manager loop, which carries out retries (RetryChannel) and
  // due plans (TimeupChannel) for the life of the manager. Once.
  void ManagerPrepare();

 private:
  friend std::unique_ptr<Manager> NewManager(const std::vector<Option>& options);
  explicit Manager(ManagerSettings s);

  // What the run task hands to Stop: the cancel function of the current run,
  // given once it is in place (without the manager lock).
  struct RunHandle {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    qv::CancelFunc cancel;
    void Give(qv::CancelFunc f);
    void WaitReady();
  };
  struct JobDesc {
    std::shared_ptr<qvss::Job> job;
    std::string id, name;  // as registered
    std::condition_variable cond;  // over mu_; broadcast when a run ends
    qvss::StatusDesc s;
    std::shared_ptr<event::RetryInfo> retryInfo;
    std::shared_ptr<event::TimerInfo> timerInfo;
    std::shared_ptr<event::Alert> alert;
    std::shared_ptr<RunHandle> readyForCancel;  // renewed at every successful preparation
    // Set while a start prepares the job without the manager lock (cond is
    // broadcast at its end): ends the preparation.
    qv::CancelFunc preparationCancel;
    bool preparationStopped = false;   // a stop ended the preparation (kept until that stop answers)

    qvss::JobInfo Info() const { return job->GetInfo(); }
    bool IsRunning() const { return s.Status == qvss::JobStatus::Running; }
    bool preparing() const { return static_cast<bool>(preparationCancel); }
    void disableRetry();
    void reset();
    void SetStatus(qvss::JobStatus st, const std::string& err_text = "");
    qvss::ListResponse toListResponse() const {
      return {job, s, s.Status == qvss::JobStatus::Error && retryInfo && retryInfo->IsRetryOn() &&
                          !retryInfo->IsRetryLimitReached()};
    }
  };
  using DescPtr = std::shared_ptr<JobDesc>;

  static DescPtr newJobDesc(std::shared_ptr<qvss::Job> job);
  static std::shared_ptr<event::RetryInfo> NewRetryInfo(const qvss::JobInfo& info);

  // REQUIRES: mu_ held. The job under the name, else under the id.
  DescPtr Resolve(const std::string& name_or_id) const;
  // REQUIRES: mu_ held. The job under the id only.
  DescPtr ResolveID(const std::string& id) const;
  // REQUIRES: mu_ held through `lk`. Resolve (ResolveID with `by_id`) once
  // no preparation of the job is going on: the lock is given up while one
  // is, and the name looked up again after it.
  DescPtr resolveSettled(std::unique_lock<std::mutex>& lk, const std::string& name_or_id, bool by_id = false);

  // REQUIRES: mu_ held through `lk`, `d` not preparing. Refuses a running
  // job, renews the retry record and starts by descriptor.
  qv::Status startLocked(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                         const qvss::JobInitOptions* options);
  // Start and Stop of the manager loop, which names jobs by id only.
  qv::Status startID(const std::string& id, const qvss::JobInitOptions* options);
  qv::Status stopID(const std::string& id, qvss::JobInfo* info);
  // REQUIRES: mu_ held through `lk`, `d` not preparing. Prepares (giving
  // the lock up meanwhile) and starts.
  qv::Status startByDesc(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                         const qvss::JobInitOptions* options);
  qv::Status prepare(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                     const qvss::JobInitOptions* options);
  void runTask(DescPtr d, std::shared_ptr<RunHandle> run, qv::Context run_ctx);
  // REQUIRES: mu_ held through `lk`, `d` not preparing. A job that a
  // stop's ending of its preparation left Stopped counts as stopped.
  qv::Status stopByDesc(std::unique_lock<std::mutex>& lk, const DescPtr& d);
  // REQUIRES: mu_ held. Removes a job that is not running.
  qv::Status deleteByDesc(const DescPtr& d);

  void emit(const char* caller, const DescPtr& d, qvss::JobStatus from, qvss::JobStatus to, const std::string& msg,
            bool committed = false);

  // The manager loop and its items.
  void loop();
  void retry(const listener::RetryItem& item);
  // False when the job was replaced since the retry was scheduled (another
  // retry record) or runs again.
  bool retryCheck(const DescPtr& found, const std::shared_ptr<event::RetryInfo>& scheduledFor);
  void stopByPlan(const listener::ScheduleItem& plan);
  void startByPlan(const listener::ScheduleItem& plan);

  void feed(qv::Context ctx, listener::EventQueue in, WatchQueue out);
  // Runs `fn` in a task the manager joins at the latest in its destructor.
  void Spawn(std::function<void()> fn);

  ManagerSettings settings_;
  event::Bus& bus_;
  qvss::Logger& log() { return *settings_.Logger; }

  // REQUIRES: mu_ held through `lk`. Ends, as a stop, the preparation in
  // progress of `name_or_id` (of every job when empty) through its context;
  // gives the lock up while it cancels. False when none was in progress.
  bool stopPreparing(std::unique_lock<std::mutex>& lk, const std::string& name_or_id);

  std::mutex mu_;  // the manager lock: the maps, every descriptor (given up only during a preparation)
  std::map<std::string, std::string> jobNames;
  std::map<std::string, DescPtr> jobs;
  std::map<std::string, qv::Context> jobRunContexts;

  // Tasks the manager owns: runs, Watch feeds and the loop.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // tasks_ and loop_
  std::list<Task> tasks_;
  std::thread loop_;
  qv::ContextWithCancel life_;  // ends with the manager: the loop and the feeds
};

// A manager with the settings the options give, applied in order. Never fails.
std::unique_ptr<Manager> NewManager(const std::vector<Option>& options = {});

}  // namespace manager
