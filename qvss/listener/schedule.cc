/*
 * Turns status events into delayed retries, timed stops and restarts, and alert program runs.
 * Handle starts one thread per retry, which sleeps and then offers the job on RetryChannel. Stop
 * and restart plans go through ScheduleChannel to the loop thread that Prepare starts, which keeps
 * them in a heap and passes due ones to TimeupChannel. Cancelling life_ ends the waits of all
 * these threads, and tasks_mu_ guards their handles and done flags.
 */
#include "qvss/listener/schedule.h"

#include "qv/sprintf.h"
#include "qvss/listener/alert.h"
#include "qvss/utils/util/util.h"

namespace listener {

namespace {

std::string RetryText(const event::RetryInfo& r) {
  return qv::Sprintf("{%t %t %d %d %s}", r.Exist, r.Enable.load(), r.Times.load(), r.MaxRetries,
                     util::FormatDuration(r.RetryInterval));
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return util::FormatLocalTime(t, "%Y-%m-%d %H:%M:%S.%6N %z");
}

}  // namespace

// --- SchedulePQ

void SchedulePQ::Swap(size_t i, size_t j) {
  // Each item's index must equal its place in the vector, so both are rewritten after the
  // exchange.
  std::swap(pqItems_[i], pqItems_[j]);
  pqItems_[i].index = static_cast<int>(i);
  pqItems_[j].index = static_cast<int>(j);
}

// Push, Pop, Swap, Up and Down take no lock: the caller holds mu_, which is not recursive. Push
// alone leaves the heap order open until Up has run.
void SchedulePQ::Push(ScheduleItem item) {
  item.index = static_cast<int>(pqItems_.size());
  pqItems_.push_back(std::move(item));
}

ScheduleItem SchedulePQ::Pop() {
  ScheduleItem item = std::move(pqItems_.back());
  pqItems_.pop_back();
  item.index = -1;
  return item;
}

// Moves an item towards the root while it sorts before its parent: from place 4 it is compared
// with place 1, then with place 0.
void SchedulePQ::Up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

void SchedulePQ::Down(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, smallest = i;
    if (l < Len() && Less(l, smallest)) smallest = l;
    // Compared with the winner so far, not with the parent, so the lesser child moves up and heads
    // both subtrees correctly.
    if (l + 1 < Len() && Less(l + 1, smallest)) smallest = l + 1;
    if (smallest == i) return;
    Swap(i, smallest);
    i = smallest;
  }
}

void SchedulePQ::Enqueue(ScheduleItem item) {
  std::lock_guard<std::mutex> lk(mu_);
  Push(std::move(item));
  Up(Len() - 1);
}

std::optional<ScheduleItem> SchedulePQ::GetTop() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (pqItems_.empty()) return std::nullopt;
  return pqItems_.front();
}

std::pair<ScheduleItem, bool> SchedulePQ::Dequeue() {
  std::lock_guard<std::mutex> lk(mu_);
  if (pqItems_.empty()) return {ScheduleItem{}, false};
  // The root goes to the end, where Pop can take it without shifting the rest; the former last
  // item is then at the root and sinks to its place.
  Swap(0, Len() - 1);
  ScheduleItem top = Pop();
  if (!pqItems_.empty()) Down(0);
  return {std::move(top), true};
}

bool SchedulePQ::IsEmpty() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pqItems_.empty();
}

size_t SchedulePQ::Qsize() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pqItems_.size();
}

// Taking items out of the middle would break the heap order, so the heap is rebuilt by inserting
// the kept items one by one.
void SchedulePQ::RemoveIDfromPQ(const std::string& job_id) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ScheduleItem> keep;
  for (auto& item : pqItems_) {
    if (item.JobID == job_id) continue;
    keep.push_back(std::move(item));
  }
  pqItems_.clear();
  for (auto& item : keep) {
    Push(std::move(item));
    Up(Len() - 1);
  }
}

// A copy in heap order: only the first item is sure to be in sorted position.
std::vector<ScheduleItem> SchedulePQ::Items() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pqItems_;
}

// --- JobScheduleListener

JobScheduleListener::JobScheduleListener(ScheduleListenerOptions options)
    : opts_(std::move(options)), life_(qv::WithCancel(qv::Context::Background())) {
  if (!opts_.Channels) opts_.Channels = DefaultQueues();
  if (!opts_.Logger) opts_.Logger = qvss::GloggerShared();
  // RunAlertProgram needs a positive limit, so zero or a negative value becomes 60 seconds.
  if (opts_.AlertLimit.count() <= 0) opts_.AlertLimit = std::chrono::seconds(60);
}

JobScheduleListener::~JobScheduleListener() {
  life_.Cancel();
  std::list<Task> tasks;
  std::thread loop;
  {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    tasks.swap(retries_);
    loop.swap(loop_);
  }
  // Joined without tasks_mu_, because a retry task takes that mutex to set its done flag; joining
  // under it would deadlock.
  for (auto& t : tasks) t.thread.join();
  if (loop.joinable()) loop.join();
}

void JobScheduleListener::Prepare() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  // Later calls do nothing, so there is one loop thread per listener. Until the first call, plans
  // just gather in ScheduleChannel.
  if (loop_.joinable()) return;
  loop_ = std::thread([this] { ScheduleLoop(); });
}

void JobScheduleListener::Handle(event::StatusEvent e) {
  // RetryCheck also rules out a null retry record, which RetryTask dereferences without a test.
  if (e.To == qvss::JobStatus::Error && RetryCheck(e.JobName, e.JobRetryInfo)) {
    auto done = std::make_shared<bool>(false);
    std::lock_guard<std::mutex> lk(tasks_mu_);
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (*it->done) {
        // The flag is set under tasks_mu_ as the task's last step, so this join, made while
        // holding the mutex, waits only for the thread to return.
        it->thread.join();
        it = retries_.erase(it);
      } else {
        ++it;
      }
    }
    retries_.push_back(Task{std::thread([this, e, done] { RetryTask(e, done); }), done});
  }
  if (e.Message == kMsgReplaced) {
    log().Warnf("retry job %s has been replaced, stop old schedule", e.JobName);
  } else if (e.Message == kMsgPlanStop && e.JobTimerInfo) {
    log().Debugf("ScheduleListener receives a job schedule stop plan, JobName: %s", e.JobName);
    SendPlan(ScheduleItem{e.JobID, kActionStop, std::chrono::system_clock::now() + e.JobTimerInfo->RunningDuration, -1, std::nullopt});
  } else if (e.Message == kMsgPlanRestart && e.JobTimerInfo) {
    log().Debugf("ScheduleListener receives a job schedule restart plan, JobName: %s", e.JobName);
    const auto& t = e.JobTimerInfo;
    if (RestartCheck(e.JobName, t)) {
      SendPlan(ScheduleItem{e.JobID, kActionStart, std::chrono::system_clock::now() + t->AutoStopRestartInterval, -1, std::nullopt});
      // A restart is counted when its plan is sent, whereas a retry is counted after its wait.
      // With MaxRestartTimes 2, plans go out at counts 0 and 1, and the next is refused.
      int64_t times = ++t->Times;
      if (t->MaxRestartTimes == -1) {
        log().Debugf("JobName %s has retried %d times, will infinitely restart due to MaxRestartTimes=%d", e.JobName,
                     times, t->MaxRestartTimes);
      } else {
        log().Debugf("JobName %s has retried %d times, remaining %d times", e.JobName, times,
                     t->MaxRestartTimes - times);
      }
    }
  }
  // Runs on the calling thread, so Handle returns only after the alert program has ended or been
  // killed. An Error event gets its alert even when a retry was scheduled.
  qv::Status st = Alert(e);
  if (!st.ok()) log().Warnf("job retry collector handle event failed, event: %v", e.Str());
}

void JobScheduleListener::SendPlan(ScheduleItem item) {
  // Waits only while 4096 plans are pending; gives up when the listener ends.
  (void)opts_.Channels->ScheduleChannel.Send(life_.ctx, item);
}

bool JobScheduleListener::RetryCheck(const std::string& job_name, const std::shared_ptr<event::RetryInfo>& r) {
  if (!r || !r->IsRetryOn()) {
    log().Warnf("retry job %s is disabled, stop schedule", job_name);
    return false;
  }
  int64_t times = r->Times.load();
  // A negative MaxRetries means no limit and 0 means no retry; with 3, counts 0, 1 and 2 pass and
  // 3 is refused.
  if (r->MaxRetries < 0 || times < r->MaxRetries) {
    int64_t remain = r->MaxRetries < 0 ? -1 : r->MaxRetries - times;
    if (remain > 0) log().Infof("Job %s has %d times of retry", job_name, remain);
    log().Infof("Schedule job %s to retry in %v", job_name, util::FormatDuration(r->RetryInterval));
    return true;
  }
  log().Warnf("retry job %s times reach limit, stop schedule", job_name);
  return false;
}

bool JobScheduleListener::RestartCheck(const std::string& job_name, const std::shared_ptr<event::TimerInfo>& t) {
  if (t->MaxRestartTimes < 0 || t->Times.load() < t->MaxRestartTimes) return true;
  log().Warnf("restart job %s times reach limit, stop schedule", job_name);
  return false;
}

void JobScheduleListener::RetryTask(event::StatusEvent e, std::shared_ptr<bool> done) {
  log().Infof("Job Schedule Listener: retry, %v", RetryText(*e.JobRetryInfo));
  if (qv::SleepFor(life_.ctx, e.JobRetryInfo->RetryInterval).ok()) {
    // The record is shared with the job's later events, so RetryCheck sees this count at the next
    // failure. A wait cut short by the listener's end counts nothing.
    ++e.JobRetryInfo->Times;
    RetryItem item{e.JobID, e.JobRetryInfo};
    (void)opts_.Channels->RetryChannel.Send(life_.ctx, item);
  }
  std::lock_guard<std::mutex> lk(tasks_mu_);
  *done = true;
}

qv::Status JobScheduleListener::Alert(const event::StatusEvent& e) {
  using qvss::JobStatus;
  // Other statuses, and jobs without an alert command, return OK without starting anything.
  if (e.To != JobStatus::Stopped && e.To != JobStatus::Error && e.To != JobStatus::Success) return qv::Status();
  if (!e.JobAlert || e.JobAlert->Command.empty()) return qv::Status();
  AlertRun run;
  run.Command = e.JobAlert->Command;
  run.Workdir = e.JobAlert->Workdir;
  run.JobName = e.JobName;
  run.Status = qvss::String(e.To);
  run.Detail = e.Message;
  // The job's own timeout wins when positive; otherwise the listener's default applies.
  run.Limit = e.JobAlert->Timeout.count() > 0 ? e.JobAlert->Timeout : opts_.AlertLimit;
  qv::Status st = RunAlertProgram(run, log());
  if (!st.ok()) {
    log().Infof("the Running of ALERT program error, %v", st);
    return st;
  }
  log().Info("ALERT program runs successfully.");
  return qv::Status();
}

void JobScheduleListener::ScheduleLoop() {
  const qv::Context& life = life_.ctx;
  // Each round sleeps until the top plan is due or a new plan arrives, then looks at the top
  // again, since the new plan may be earlier or replace it.
  while (!life.Done()) {
    std::optional<ScheduleItem> top = pq_.GetTop();
    std::optional<ScheduleItem> in;
    qvss::flow::ChanResult r;
    if (!top) {
      r = opts_.Channels->ScheduleChannel.Recv(life, in);  // nothing planned: wait for plans only
    } else {
      auto left = top->PlanTime - std::chrono::system_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        // With the top plan already due, waiting plans are still taken first, so a newer plan for
        // the same job replaces it before it is handed over. An empty channel is reported as
        // kCanceled, the same result as an expired timer.
        r = opts_.Channels->ScheduleChannel.TryRecv(in) ? qvss::flow::ChanResult::kOk : qvss::flow::ChanResult::kCanceled;
      } else {
        auto timer = qv::WithTimeout(life, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        r = opts_.Channels->ScheduleChannel.Recv(timer.ctx, in);
        timer.Cancel();
      }
    }
    // Must come before the kCanceled branch: the end of the listener also interrupts the wait, and
    // would otherwise pass for a due plan.
    if (life.Done()) return;
    if (r == qvss::flow::ChanResult::kOk) {
      HandlePlan(std::move(*in));
    } else if (r == qvss::flow::ChanResult::kCanceled) {
      HandOverDue();
    } else {
      return;  // the channel was closed
    }
  }
}

void JobScheduleListener::HandlePlan(ScheduleItem item) {
  log().Debug("A job is registered in ScheduleChannel");
  // A job has at most one plan in the heap: a new stop or start replaces the earlier one, whatever
  // its action or time.
  pq_.RemoveIDfromPQ(item.JobID);
  if (item.Action == kActionStop) {
    log().Infof("Schedule: JobID %s will stop at %v", item.JobID, TimeText(item.PlanTime));
    pq_.Enqueue(std::move(item));
  } else if (item.Action == kActionStart) {
    log().Infof("Schedule: JobID %s will restart at %v", item.JobID, TimeText(item.PlanTime));
    pq_.Enqueue(std::move(item));
  }
}

void JobScheduleListener::HandOverDue() {
  std::optional<ScheduleItem> top = pq_.GetTop();
  if (!top) return;
  // Sent before it is dequeued, so a failed send leaves the plan in the heap. Plans are added and
  // removed on this same loop thread, so Dequeue takes the item just sent.
  if (opts_.Channels->TimeupChannel.Send(life_.ctx, *top) != qvss::flow::ChanResult::kOk) return;
  if (pq_.Dequeue().second) log().Debug("Schedule: remove a item from PriorityQueue.\n");
}

}  // namespace listener
