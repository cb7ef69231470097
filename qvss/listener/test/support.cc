/*
 * Gives the tests a polling wait, a logger and an event listener that record what they receive,
 * and a job whose outcome the test scripts. Writers append under a mutex and then signal a
 * condition variable, so a test thread can block in WaitFor until the expected entry arrives or
 * kPatience runs out. FakeJob does no real work: Prepare and Do return the results set beforehand,
 * or block until their context ends.
 */
#include "qvss/listener/test/support.h"

#include <ostream>
#include <thread>

namespace qvss::testing {

// The predicate runs on the calling thread, at least once and then about every 5 ms, so it must
// tolerate repeated calls.
bool Eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void LineLogger::Write(LogLevel l, const LogFields&, std::string_view m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::string(LogLevelName(l)) + ": " + std::string(m));
  }
  cv_.notify_all();
}

std::vector<std::string> LineLogger::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

int LineLogger::Count(const std::string& line) const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l == line;
  return n;
}

bool LineLogger::Has(const std::string& line) const { return Count(line) > 0; }

// Counts matching lines from the start of the log, not from the call, so lines already written
// satisfy it at once. The match is exact and includes the level prefix, as in "debug: ...".
bool LineLogger::WaitFor(const std::string& line, int n) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kPatience, [&] {
    int c = 0;
    for (const auto& l : lines_) c += l == line;
    return c >= n;
  });
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.id << " " << String(s.from) << "->" << String(s.to) << " \"" << s.msg << "\"}";
}

void Recorder::Handle(event::StatusEvent e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<event::StatusEvent> Recorder::Full() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<Seen> Recorder::Events() const {
  std::vector<Seen> out;
  // Full returns a copy made under the lock, so this loop needs no lock of its own.
  for (const auto& e : Full()) out.push_back({e.JobID, e.From, e.To, e.Message});
  return out;
}

std::vector<Seen> Recorder::EventsOf(const std::string& id) const {
  std::vector<Seen> out;
  for (const auto& s : Events()) {
    if (s.id == id) out.push_back(s);
  }
  return out;
}

bool Recorder::WaitFor(const std::string& id, const std::string& msg, int n) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kPatience, [&] {
    int c = 0;
    for (const auto& e : events_) c += e.JobID == id && e.Message == msg;
    return c >= n;
  });
}

// WaitFor counts from zero again after this.
void Recorder::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  events_.clear();
}

FakeJob::FakeJob(std::string id, std::string name, RunMode mode) : mode_(mode) {
  info_.ID = std::move(id);
  info_.Name = std::move(name);
  info_.Type = JobType::FileSource;
  info_.Yaml = "name: " + info_.Name + "\n";
}

void FakeJob::Edit(const std::function<void(JobInfo&)>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  // Runs with mu_ held, so fn must not call GetInfo, Edit or another method that locks it.
  fn(info_);
}

void FakeJob::SetPrepareError(Status s) {
  std::lock_guard<std::mutex> lk(mu_);
  prepare_error_ = std::move(s);
}

JobInfo FakeJob::GetInfo() const {
  std::lock_guard<std::mutex> lk(mu_);
  return info_;
}

FakeJob::PrepareCall FakeJob::LastPrepare() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

Status FakeJob::Prepare(const qv::Context& ctx, const JobInitOptions* options) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++prepares_;
    last_.had_options = options != nullptr;
    last_.options = options ? *options : JobInitOptions{};
    last_.deadline = ctx.Deadline();
    last_.ctx = ctx;
    info_.NeedResetRetryTimes = false;  // a new run has made no progress yet
    // A held Prepare skips this return, so prepare_error_ has no effect on it; it ends with the
    // context's error.
    if (!hold_prepare_) return prepare_error_;
  }
  // The lock is already released here, so GetInfo and Edit still work while Prepare blocks.
  ++held_;
  ctx.Wait();
  --held_;
  return ctx.Err();
}

Status FakeJob::Do(const qv::Context& ctx) {
  int run = ++runs_;
  if (progress_) Edit([](JobInfo& i) { i.NeedResetRetryTimes = true; });
  // Takes precedence over the mode: with fail_first_ at 2, a run numbered 2 fails and run 3
  // follows mode_. Progress is flagged before this, so even a failing run can report it.
  if (run <= fail_first_.load()) return qv::NewError("load failed");
  switch (mode_.load()) {
    case RunMode::kFail: return qv::NewError("load failed");
    case RunMode::kFailCommitted:
      return qv::WrapWithMessage(ErrLoadCommitted, "the load is committed, but the teardown failed: teardown failed");
    case RunMode::kSucceed: return Status();
    // Also blocks until the context ends, but then reports success instead of ErrStoppedByUser.
    case RunMode::kIgnoreCancel: ctx.Wait(); return Status();
    case RunMode::kUntilCancel: break;
  }
  ctx.Wait();
  return qv::ErrWrap(ErrStoppedByUser, "fake job");
}

}  // namespace qvss::testing
