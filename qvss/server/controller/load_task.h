// LoadTask: the state of the table a data-API session has open.
//
// Three parties meet here: the Write calls that hand rows to the task's data
// flow, the load statement that runs in a task of its own and reads them
// through the external table, and Close, which ends the data and waits for
// both. One LoadTask per session, reused for every table the session opens.
//
// The task lock serializes Open, StartQuery, AbortQuery, StartWriter,
// EndWriter and Close. Close waits for the writers and the statement with
// the lock released, so that a writer can end (EndWriter takes the lock)
// while Close waits; a second Open is still refused meanwhile, since the
// task stays open until Close returns. EndQuery takes no task lock: the
// statement task ends while Close waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv/status.h"
#include "qvss/common/jobconfig/dataconfig/data_config.h"
#include "qvss/server/engine/engine.h"
#include "qvss/server/format/container.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/flow/channel_flow.h"

namespace qvss::controller {

extern const qv::Status ErrTaskAlreadyOpened;      // "Load task is already opened"
extern const qv::Status ErrOpenBeforeStartQuery;   // "Need to open a load task before start query"
extern const qv::Status ErrQueryAlreadyStarted;    // "Query already started"
extern const qv::Status ErrOpenBeforeWrite;        // "Need to open a load task before write"
extern const qv::Status ErrOpenBeforeClose;        // "Need open load task before close"

// The offset just past the first `eol` byte of `text` outside quoted fields
// (the end of its first CSV record), or npos when the text holds no whole
// record.
size_t CSVRecordEnd(std::string_view text, char quote, char escape, char eol);

class LoadTask {
 public:
  // The task starts closed, with a closed flow, over the session's connection.
  explicit LoadTask(std::shared_ptr<db::QVDBConnection> conn);
  ~LoadTask();
  LoadTask(const LoadTask&) = delete;
  LoadTask& operator=(const LoadTask&) = delete;

  // Opens a table: a fresh data flow, row count 0, the error of an earlier
  // load cleared. ErrTaskAlreadyOpened while a table is open.
  qv::Status Open();
  // Marks the statement running and records its start time. Fails when no
  // table is open or the statement already runs.
  qv::Status StartQuery();
  // The statement's end: records `err` (none leaves the error unchanged) and
  // the end time, then clears the running mark. Does nothing unless the task
  // is open and the statement running.
  void EndQuery(const qv::Status& err);
  // Marks the load aborted (its transaction will be rolled back) and resets
  // the row count to 0.
  void AbortQuery();
  // A Write of the open load was refused (`why`): the load ends with it.
  // Its statement is aborted (nothing of it is committed) and its data ends,
  // so that the statement ends and the table is no longer held; `why`,
  // coded FAILED_PRECONDITION, becomes the load's error, by which every
  // later Write and the Close are refused until the next Open. Does nothing
  // when no table is open or the load already holds an error.
  void EndByRefusal(const qv::Status& why);
  // Registers a writer; ErrOpenBeforeWrite when no table is open.
  qv::Status StartWriter();
  // Ends a writer registration; `rows` above 0 are counted unless aborted.
  qv::Status EndWriter(int64_t rows);
  // Closes the flow (the segments see the end of the data), waits until
  // every writer and the statement have ended, closes the task and returns
  // the statement's error. ErrOpenBeforeClose when no table is open.
  qv::Status Close();

  bool QueryFinished() const { return !queryStarted_.load(); }
  bool QueryAborted() const { return queryAborted_.load(); }
  bool TaskOpened() const { return taskOpened_.load(); }
  // The error of the current load's statement, OK when none.
  qv::Status Err() const;
  int64_t DataCount() const { return dataCount_.load(); }
  // The rows the load's statement wrote, once it committed; -1 before.
  void SetLoadedRows(int64_t rows) { loadedRows_ = rows; }
  int64_t LoadedRows() const { return loadedRows_.load(); }
  std::string OperationStartTime() const;
  std::string OperationEndTime() const;

  void SetDBConn(std::shared_ptr<db::QVDBConnection> conn) { conn_ = std::move(conn); }
  std::shared_ptr<db::QVDBConnection> DBConn() const { return conn_; }
  void SetConfig(std::shared_ptr<dataconfig::Config> config) { config_ = std::move(config); }
  std::shared_ptr<dataconfig::Config> Config() const { return config_; }
  void SetLoadEngine(std::shared_ptr<engine::LoadEngine> e) { loadEngine_ = std::move(e); }
  std::shared_ptr<engine::LoadEngine> LoadEngine() const { return loadEngine_; }
  void SetFormatter(std::shared_ptr<const format::Container> f) { formatter_ = std::move(f); }
  std::shared_ptr<const format::Container> Formatter() const { return formatter_; }
  void SetPostSQL(std::string sql) { postSQL_ = std::move(sql); }
  const std::string& PostSQL() const { return postSQL_; }
  std::shared_ptr<flow::ChannelFlow> Flow() const { return flow_; }

  // CSV with a header: `row_end` ends the header row ("\n", "\r", "\r\n");
  // empty for loads without a header. Set between Open and the first Write.
  void SetHeaderRowEnd(std::string row_end);
  // The stream of a load carries rows only: the first row of the load is
  // its header, and a record that opens with a copy of that row (each chunk
  // of a file does) loses the copy. Records of loads without a header are
  // returned as they are.
  // `quote` and `escape` are the load's CSV quote and escape bytes.
  std::string_view StripHeader(std::string_view record, char quote, char escape);

  // Runs `body` as the statement task of this load; joins the one of the
  // previous load first. The task's thread is joined when the LoadTask ends.
  void RunStatement(std::function<void()> body);

 private:
  void leaveGroup();

  mutable std::mutex lock_;          // the task lock (see above); also guards the group count
  std::condition_variable groupIdle_;  // signalled when group_ reaches 0
  int group_ = 0;                    // writers at work plus a running statement

  std::atomic<bool> taskOpened_{false}, queryStarted_{false}, queryAborted_{false};
  std::atomic<int64_t> dataCount_{0};
  std::atomic<int64_t> loadedRows_{-1};
  mutable std::mutex errMu_;         // guards err_ and the operation times
  qv::Status err_;
  std::string operationStartTime_, operationEndTime_;

  std::shared_ptr<db::QVDBConnection> conn_;
  std::shared_ptr<flow::ChannelFlow> flow_;
  std::shared_ptr<dataconfig::Config> config_;
  std::shared_ptr<engine::LoadEngine> loadEngine_;
  std::shared_ptr<const format::Container> formatter_;
  std::string postSQL_;

  std::mutex headerMu_;  // guards the header state
  std::string headerRowEnd_, header_;
  bool headerKnown_ = false;

  std::mutex threadMu_;  // guards statement_
  std::thread statement_;
};

}  // namespace qvss::controller
