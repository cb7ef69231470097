// FileReader: the source of the file load job. It reads the matched files
// one after the other, or the standard output of one command, frames what it
// reads with the job's container and puts every record into the job's flow.
//
// CSV inputs and inputs of the delimited formatter are cut into blocks of at
// most 1 MiB that end at complete lines (a CSV header line is dropped); any
// other format is read whole, one record per input. The first failing input
// ends the reading; the failure is kept for the job, which reads it with
// Result after Join. Close may be called from any task, any number of times.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/status.h"
#include "qvss/server/format/container.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::fileload {

inline constexpr size_t kBlockSize = 1048576;

// The cut point of one pass of CSV data: the end of the last complete line
// outside quotes (with a header pending: of the first line), the end of the
// data when it is shorter than the block and no header is pending, -1 when
// there is none. Inside quotes the quote byte is tested before the escape
// byte, so a quote byte that is also the escape closes the quotes.
int64_t GetDataBlockCSV(std::string_view data, size_t block_size, char quote, char escape, std::string_view line_end,
                        bool header);

// The cut point of one pass of delimited data: after the last end-of-line
// sequence that no odd run of escape bytes precedes (format type 1), or
// after the last one (type 2); the end of shorter data; -1 when none.
int64_t GetDataBlockDeli(std::string_view data, size_t block_size, std::string_view eol,
                         std::optional<char> escape, int format_type);

// The paths matching `pattern` element by element ("*", "?", "[...]" with
// ranges and "^" negation, "\" quoting), each directory's names in ascending
// byte order. A pattern without wildcards matches its path when it exists.
qv::Result<std::vector<std::string>> Glob(const std::string& pattern);

struct FileReaderOptions {
  std::string id;  // the job's name, for log lines
  std::shared_ptr<const format::Container> formatter;
  std::vector<std::string> filenames;  // matched paths, or one command text
  std::shared_ptr<flow::PutFlow> stream;
  bool useMeta = false;
  std::string workdir;
  bool isFile = true;
  bool stderrAsFail = false;
};

class FileReader : public services::JobLogger {
 public:
  explicit FileReader(FileReaderOptions o) : o_(std::move(o)) {}
  ~FileReader() override;

  // Starts the worker under a child of `ctx` and returns at once.
  void Start(const qv::Context& ctx);
  // Cancels the reading and closes the flow (once).
  void Close();
  // Waits for the worker to end; Result is complete afterwards.
  void Join();
  qv::Status Result() const { return result_; }

 private:
  struct Input;
  void worker(qv::Context ctx);
  qv::Status startFreader(const std::string& name, Input& in);
  qv::Status closeFreader(Input& in, bool read_to_end);
  qv::Status ioworkerDefault(const qv::Context& ctx, Input& in, const std::string& name);
  qv::Status ioworkerChunk(const qv::Context& ctx, Input& in, const std::string& name);
  // `line` > 0: the file line where `value` starts, told in its info text.
  qv::Status put(const qv::Context& ctx, std::string_view value, const std::string& name, int64_t line = 0);

  FileReaderOptions o_;
  format::FPool fpool_;
  qv::Status result_;
  std::mutex closeLock_;  // makes Close take effect once
  bool closed_ = false;
  std::optional<qv::ContextWithCancel> abort_;
  std::thread worker_;
};

// The metadata of a record: {"filename": "<name>"}.
std::string MetaText(const std::string& name);
// The info text of a record that starts at file line `line` (> 0): the
// metadata with "line": <line> added ({"line": <line>} without metadata);
// the metadata itself for `line` <= 0.
std::string InfoText(const std::string& meta, int64_t line);

}  // namespace qvss::fileload
