/*
 * Decides who may reach a session, holds its contexts and its input or output, and keeps the books
 * on posted rows. Admission takes a bare token or Basic credentials, and both paths end in Admits.
 * Getters take mu_ shared and return a copy, so callers use the value without holding the lock,
 * while setters take it exclusively. UpdateSession lets the first request it accepts fix the
 * statement's identity and the size of the segment table, and it judges later requests against
 * both.
 */
#include "qvss/utils/qvfdist/session.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "qv/random.h"
#include "qv/sprintf.h"

namespace qvss::qvfdist {

std::string NewToken() {
  auto token = qv::RandomHex(16);
  // Without random bits there is no session to hand out safely.
  if (!token.ok()) std::abort();
  return *token;
}

// An empty token_ admits nobody; without that test an empty request token would equal it. token_
// is const, so no lock is taken.
bool Session::Admits(std::string_view token) const {
  return !token_.empty() && qv::EqualInConstantTime(token, token_);
}

bool Session::AdmitsCredentials(std::string_view authorization) const {
  constexpr std::string_view kBasic = "Basic ";
  // The upper bound limits the decode buffer allocated below for a header the client chooses, and
  // it keeps the length within an int.
  if (authorization.size() <= kBasic.size() || authorization.size() > 1024) return false;
  // The scheme name matches in any letter case, so "basic " is accepted as well.
  for (size_t i = 0; i < kBasic.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != std::tolower(kBasic[i])) return false;
  std::string_view b64 = authorization.substr(kBasic.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  // Base64 comes in groups of four characters, each giving three bytes, so 8 characters need
  // exactly the 6 bytes that raw is given.
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding's bytes as decoded zeros.
  size_t len = static_cast<size_t>(n);
  // Each trailing '=' stands for one such zero: "YTo=" decodes to 3 bytes, and one '=' leaves the
  // 2 bytes "a:".
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i) --len;
  raw.resize(len);
  // The user name ends at the first colon. Without a colon, find gives npos and the whole text is
  // compared as the token.
  return Admits(std::string_view(raw).substr(0, raw.find(':')));
}

qv::Context Session::GetContext() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return ctx_;
}

void Session::SetContext(qv::Context ctx) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  ctx_ = std::move(ctx);
}

qv::Context Session::ServeContext() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return serve_.ctx;
}

// Cancelling the old context first ends the waits of requests that still hold it from an earlier
// attachment; once serve_ is replaced, this session could no longer reach them.
void Session::Attached(const qv::Context& server_ctx) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  serve_.Cancel();
  serve_ = qv::WithCancel(server_ctx);
}

// Copies the cancel function under the lock and calls it after release, so that code woken by the
// cancellation can take mu_. serve_ keeps the ended context until the next Attached.
void Session::Detached() {
  qv::CancelFunc cancel;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    cancel = serve_.cancel;
  }
  cancel(qv::Status());
}

void ReadSession::SetInput(std::shared_ptr<flow::GetFlow> flow) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  inputFlow_ = std::move(flow);
}

void ReadSession::SetInput(std::string text) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  inputString_ = std::move(text);
  // The flag records that a text was set even when the text is empty, which inputString_ alone
  // could not show.
  textInput_ = true;
}

bool ReadSession::HoldsParameters() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return textInput_;
}

std::variant<std::shared_ptr<flow::GetFlow>, std::string> ReadSession::GetInput() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  // A flow takes precedence even if a text was set too.
  if (inputFlow_) return inputFlow_;
  return inputString_;
}

std::string QvFormat(const writeRequest& r, bool) {
  return qv::Sprintf("{done:%v segmentId:%d segmentCount:%d sequence:%d transactionId:%s commandId:%s scanCounter:%s}",
                     r.done, r.segmentId, r.segmentCount, r.sequence, r.transactionId, r.commandId, r.scanCounter);
}

void WriteSession::SetOutput(std::shared_ptr<flow::PutFlow> flow) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  outputFlow_ = std::move(flow);
}

std::shared_ptr<flow::PutFlow> WriteSession::GetOutput() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return outputFlow_;
}

int WriteSession::ActiveSegmentCount() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return activeSegmentCount_;
}

std::chrono::system_clock::time_point WriteSession::LastActiveTime() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return lastActiveTime_;
}

// Holds the lock exclusively from check to update, so concurrent posts of several segments cannot
// both act as the first request or lose a count.
qv::Result<UpdateOutcome> WriteSession::UpdateSession(const writeRequest& r) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  lastActiveTime_ = std::chrono::system_clock::now();

  // Ids count from 0, so with 4 segments an id of 4 is refused. The first request is measured by
  // its own count, later ones by the table.
  const int64_t limit = activeSegmentCount_ == -1 ? r.segmentCount : static_cast<int64_t>(segments_.size());
  if (r.segmentId >= limit) {
    return qv::NewError(qv::Sprintf("invalid segment id %d, the session has %d segments", r.segmentId, limit));
  }
  // The count sizes the segment table: a count no cluster has must not make
  // the server allocate without bound.
  if (activeSegmentCount_ == -1 && r.segmentCount > kMaxSegmentCount) {
    return qv::NewError(qv::Sprintf("invalid segment count %d, at most %d segments are served", r.segmentCount,
                                    kMaxSegmentCount));
  }

  if (activeSegmentCount_ == -1) {
    transactionId_ = r.transactionId;
    commandId_ = r.commandId;
    scanCounter_ = r.scanCounter;
    segments_.assign(static_cast<size_t>(r.segmentCount), segment{});
    // The first request's sequence is taken as it comes: if it is 5, this segment's next number is
    // 6. The other segments start inactive at 0.
    segments_[r.segmentId] = segment{true, r.sequence};
    activeSegmentCount_ = 1;
    Infof("initialize session with first write request:%v", r);
    return UpdateOutcome::kAccepted;
  }

  // Rows of another statement must not enter this session.
  if (r.transactionId != transactionId_ || r.commandId != commandId_ || r.scanCounter != scanCounter_) {
    std::string msg = qv::Sprintf(
        "session id differs with request id, session key:%s, session id:<%s,%s,%s>, request id:<%s,%s,%s>", Key(),
        transactionId_, commandId_, scanCounter_, r.transactionId, r.commandId, r.scanCounter);
    Error(msg);
    return qv::NewError(msg);
  }

  segment& seg = segments_[r.segmentId];
  // A teardown returns before the sequence checks, so its number is not examined.
  if (r.done) {
    Infof("teardown request received:%v", r);
    // Only an active segment lowers the count, so a repeated teardown is not counted twice.
    if (seg.active) {
      seg.active = false;
      --activeSegmentCount_;
      Infof("toggle segment %d to inactive", r.segmentId);
      if (activeSegmentCount_ == 0) Infof("session:%v all segments finished...", Key());
    } else {
      Warnf("segment %d is inactive now,ignore it...", r.segmentId);
    }
    return UpdateOutcome::kAccepted;
  }

  UpdateOutcome outcome = UpdateOutcome::kAccepted;
  // A request without a number (0) passes only while the segment has no number recorded. A 1
  // starts the numbering anew. Otherwise, after 4, another 4 is a duplicate, 5 moves on and 6 is
  // refused.
  if (r.sequence == 0) {
    if (seg.sequence > 0) {
      Errorf("got an request missing sequence number, expected sequence number is %v", seg.sequence + 1);
      return qv::NewError("invalid request due to missing sequence number");
    }
  } else if (r.sequence == 1) {
    seg.sequence = 1;
  } else if (r.sequence == seg.sequence) {
    Warnf("got a duplicate request, sequence number is %v", r.sequence);
    outcome = UpdateOutcome::kDuplicate;
  } else if (r.sequence == seg.sequence + 1) {
    seg.sequence = r.sequence;
  } else {
    Errorf("got an out of order request, sequence number is %v, expected sequence number is %v", r.sequence,
                 seg.sequence + 1);
    return qv::NewError("invalid request due to wrong sequence number");
  }
  // Placed after the checks so that a refused request does not activate a segment. A segment that
  // was torn down counts again here.
  if (!seg.active) {
    seg.active = true;
    ++activeSegmentCount_;
  }
  return outcome;
}

}  // namespace qvss::qvfdist
