// qvfdist sessions: what the database segments reach under one URL path.
//
// A job makes a session keyed by its external table's path, gives it its
// logger and its input (read sessions: a flow or a fixed text) or output
// (write sessions: a flow), and attaches it to the server when it prepares;
// it detaches it when it tears down. Detaching ends the waits of the requests
// still being served: a reader waiting for data gets the end of data.
//
// The segments' protocol has no login of its own, so every session carries
// a random token that the job writes into the URL it gives the database
// (its external table's LOCATION) as the URL's user name:
// "qvfdist://<token>@host:port/<key>". An HTTP client sends a URL's user
// name as Basic credentials, and a URL's user part is what a database or a
// client leaves out where it shows the URL (error messages, the error log's
// file names), so the token does not travel where the table's name does.
// The server also takes the token as the path's first element,
// "/" + token + key, for clients that cannot send credentials. It refuses
// requests that name the session without its token.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/log.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::qvfdist {

enum class SessionKind { kRead, kWrite };

// A new session token: 128 random bits as 32 lower-case hexadecimal digits.
std::string NewToken();

// The state that both kinds share. A session is a logger itself: it logs as
// its job (SetLogger with the job), else through the process-wide logger.
class Session : public services::JobLogger {
 public:
  // Without a token of the job's, the session makes one of its own.
  explicit Session(std::string key, std::string token = NewToken())
      : key_(std::move(key)), token_(std::move(token)) {}
  ~Session() override = default;

  virtual SessionKind Kind() const = 0;

  const std::string& Key() const { return key_; }
  // The token a request must carry; never logged.
  const std::string& Token() const { return token_; }
  // True when `token` is this session's token (compared in constant time).
  bool Admits(std::string_view token) const;
  // True when `authorization`, a request's Authorization header, holds
  // Basic credentials whose user name is this session's token (any
  // password).
  bool AdmitsCredentials(std::string_view authorization) const;

  // The context under which posted rows are put into the output flow.
  qv::Context GetContext() const;
  void SetContext(qv::Context ctx);


  // A context that ends when the session is detached or the server aborts
  // its requests; request handlers wait under it.
  qv::Context ServeContext() const;

 protected:
  mutable std::shared_mutex mu_;  // guards every field of the session, the kinds' included

 private:
  friend class ServerImpl;
  void Attached(const qv::Context& server_ctx);
  void Detached();

  const std::string key_;
  const std::string token_;
  qv::Context ctx_ = qv::Context::Background();
  qv::ContextWithCancel serve_ = qv::WithCancel(qv::Context::Background());
};

// A session that the segments of a readable external table read (protocol 1).
class ReadSession : public Session {
 public:
  using Session::Session;
  SessionKind Kind() const override { return SessionKind::kRead; }

  // The segments read the items of a flow, or a fixed text.
  void SetInput(std::shared_ptr<flow::GetFlow> flow);
  void SetInput(std::string text);

  // The flow when one is set, else the text (possibly empty).
  std::variant<std::shared_ptr<flow::GetFlow>, std::string> GetInput() const;

  // True once a text was set: the fixed texts that segments read are the s3
  // parameters, which hold credentials; the server serves them over TLS
  // only to clients whose certificates it verified, whatever a request's
  // headers ask for.
  bool HoldsParameters() const;

 private:
  std::shared_ptr<flow::GetFlow> inputFlow_;
  std::string inputString_;
  bool textInput_ = false;
};

// The identity and sequence headers of one write request.
struct writeRequest {
  bool done = false;
  int64_t segmentId = -1;
  int64_t segmentCount = -1;
  int64_t sequence = 0;
  std::string transactionId, commandId, scanCounter;
};
std::string QvFormat(const writeRequest& r, bool plus);

enum class UpdateOutcome { kAccepted, kDuplicate };

// The most segments one write session keeps track of; far above the segment
// count of any cluster.
inline constexpr int64_t kMaxSegmentCount = 65536;

// A session that the segments of a writable external table post to
// (protocol 0).
class WriteSession : public Session {
 public:
  using Session::Session;
  SessionKind Kind() const override { return SessionKind::kWrite; }

  void SetOutput(std::shared_ptr<flow::PutFlow> flow);
  std::shared_ptr<flow::PutFlow> GetOutput() const;

  // Records one write request in the session's bookkeeping. A refusal (the
  // error) leaves the bookkeeping as it was, apart from the activity time.
  qv::Result<UpdateOutcome> UpdateSession(const writeRequest& r);

  // Bookkeeping, for observation.
  int ActiveSegmentCount() const;
  std::chrono::system_clock::time_point LastActiveTime() const;

 private:
  struct segment {
    bool active = false;
    int64_t sequence = 0;
  };
  std::shared_ptr<flow::PutFlow> outputFlow_;
  std::string transactionId_, commandId_, scanCounter_;
  std::vector<segment> segments_;
  int activeSegmentCount_ = -1;  // -1 until the first request
  std::chrono::system_clock::time_point lastActiveTime_{};
};

}  // namespace qvss::qvfdist
