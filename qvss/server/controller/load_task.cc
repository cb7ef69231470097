#include "qvss/server/controller/load_task.h"

#include <grpcpp/support/status.h>

#include "qvss/log.h"

namespace qvss::controller {

const qv::Status ErrTaskAlreadyOpened = qv::NewError("Load task is already opened");
const qv::Status ErrOpenBeforeStartQuery = qv::NewError("Need to open a load task before start query");
const qv::Status ErrQueryAlreadyStarted = qv::NewError("Query already started");
const qv::Status ErrOpenBeforeWrite = qv::NewError("Need to open a load task before write");
const qv::Status ErrOpenBeforeClose = qv::NewError("Need open load task before close");

LoadTask::LoadTask(std::shared_ptr<db::QVDBConnection> conn)
    : conn_(std::move(conn)), flow_(std::make_shared<flow::ChannelFlow>()) {}

LoadTask::~LoadTask() {
  // A statement still reading would never see the end of its data.
  queryAborted_ = true;
  flow_->Close();
  std::lock_guard<std::mutex> lk(threadMu_);
  if (statement_.joinable()) {
    if (statement_.get_id() == std::this_thread::get_id())
      statement_.detach();
    else
      statement_.join();
  }
}

qv::Status LoadTask::Open() {
  std::lock_guard<std::mutex> lk(lock_);
  if (taskOpened_) return ErrTaskAlreadyOpened;
  flow_->Open();
  dataCount_ = 0;
  loadedRows_ = -1;
  {
    std::lock_guard<std::mutex> e(errMu_);
    err_ = qv::Status();
  }
  taskOpened_ = true;
  return qv::Status();
}

qv::Status LoadTask::StartQuery() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!taskOpened_) return ErrOpenBeforeStartQuery;
  if (queryStarted_) return ErrQueryAlreadyStarted;
  queryAborted_ = false;
  queryStarted_ = true;
  ++group_;
  std::string now;
  if (conn_) {
    auto t = conn_->GetDBTime();
    if (t.ok()) now = *t;
  }
  std::lock_guard<std::mutex> e(errMu_);
  operationStartTime_ = now;
  operationEndTime_.clear();
  return qv::Status();
}

void LoadTask::EndQuery(const qv::Status& err) {
  if (!taskOpened_ || !queryStarted_) return;
  std::string now;
  if (conn_) {
    auto t = conn_->GetDBTime();
    if (t.ok()) now = *t;
  }
  {
    // The error is in place before the running mark clears: a writer that
    // sees the statement ended also sees why.
    std::lock_guard<std::mutex> e(errMu_);
    // A load ended by a refused Write keeps that reason.
    if (!err.ok() && err_.ok()) err_ = err;
    operationEndTime_ = now;
  }
  queryStarted_ = false;
  leaveGroup();
}

void LoadTask::EndByRefusal(const qv::Status& why) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!taskOpened_) return;
    std::lock_guard<std::mutex> e(errMu_);
    if (!err_.ok()) return;
    err_ = qv::NewError(
        "the load was ended by a refused Write, nothing of it is loaded: " + why.message() +
            "; Close the table and Open it again",
        static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
    queryAborted_ = true;
    dataCount_ = 0;
  }
  // Outside the task lock: closing waits for the puts in progress, whose
  // writers end with EndWriter.
  flow_->Close();
}

void LoadTask::AbortQuery() {
  std::lock_guard<std::mutex> lk(lock_);
  queryAborted_ = true;
  dataCount_ = 0;
}

qv::Status LoadTask::StartWriter() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!taskOpened_) return ErrOpenBeforeWrite;
  ++group_;
  return qv::Status();
}

qv::Status LoadTask::EndWriter(int64_t rows) {
  std::lock_guard<std::mutex> lk(lock_);
  if (rows > 0 && !queryAborted_) dataCount_ += rows;
  if (--group_ == 0) groupIdle_.notify_all();
  return qv::Status();
}

void LoadTask::leaveGroup() {
  std::lock_guard<std::mutex> lk(lock_);
  if (--group_ == 0) groupIdle_.notify_all();
}

qv::Status LoadTask::Close() {
  std::unique_lock<std::mutex> lk(lock_);
  if (!taskOpened_) return ErrOpenBeforeClose;
  // A put in progress ends within its attempt once the flow is closed; it
  // needs no task lock for that.
  flow_->Close();
  // Waiting releases the lock, so writers can end meanwhile.
  groupIdle_.wait(lk, [this] { return group_ == 0; });
  taskOpened_ = false;
  return Err();
}

qv::Status LoadTask::Err() const {
  std::lock_guard<std::mutex> e(errMu_);
  return err_;
}

std::string LoadTask::OperationStartTime() const {
  std::lock_guard<std::mutex> e(errMu_);
  return operationStartTime_;
}

std::string LoadTask::OperationEndTime() const {
  std::lock_guard<std::mutex> e(errMu_);
  return operationEndTime_;
}

void LoadTask::SetHeaderRowEnd(std::string row_end) {
  std::lock_guard<std::mutex> lk(headerMu_);
  headerRowEnd_ = std::move(row_end);
  header_.clear();
  headerKnown_ = false;
}

size_t CSVRecordEnd(std::string_view text, char quote, char escape, char eol) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == escape && escape != quote && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == escape)) {
        ++i;
      } else if (c == quote) {
        quoted = false;
      }
    } else if (c == quote) {
      quoted = true;
    } else if (c == eol) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view LoadTask::StripHeader(std::string_view record, char quote, char escape) {
  std::lock_guard<std::mutex> lk(headerMu_);
  if (headerRowEnd_.empty()) return record;
  if (!headerKnown_) {
    // The header is one CSV record: a quoted field of it may hold line ends.
    size_t end = CSVRecordEnd(record, quote, escape, headerRowEnd_.back());
    if (end == std::string_view::npos) end = record.size();
    header_ = std::string(record.substr(0, end));
    headerKnown_ = true;
    return record.substr(end);
  }
  if (record.substr(0, header_.size()) == header_) return record.substr(header_.size());
  return record;
}

void LoadTask::RunStatement(std::function<void()> body) {
  std::lock_guard<std::mutex> lk(threadMu_);
  if (statement_.joinable()) statement_.join();
  statement_ = std::thread(std::move(body));
}

}  // namespace qvss::controller
