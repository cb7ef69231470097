// Rows of the target side: TupleImpl, the CSV and JSON tuple formatters, and
// the multi-target writer that fans one stream of tuples out to several
// target writers (one per output of an unload job).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/services/job_logger.h"

namespace qvss::common {

class TupleImpl : public Tuple {
 public:
  void AddColumn(const std::string& name, const std::string& type, std::optional<std::string> value) override;
  std::optional<ColumnValue> GetColumn(const std::string& name) const override;

 private:
  std::map<std::string, ColumnValue> values_;
};

// Trimmed and lower-cased: how tuples compare column names.
std::string StandardizeColumnName(const std::string& name);

// One line of CSV per tuple in the configured column order, the aliases as a
// header line before the first row when the format has a header. NULL is
// written as the format's Null text, never quoted, when that is set, else as
// an unquoted empty field; with ForceQuote every other value is quoted; rows
// end with the format's newline (LF by default, CR, or CR LF, which line
// breaks inside quoted values then use too).
class TupleFormatterCSV : public TupleFormatter {
 public:
  explicit TupleFormatterCSV(shared::CSVTargetDataFormat format);
  // Fails with "column:{name type alias} missing in tuple" for a configured
  // column the tuple lacks.
  qv::Result<std::string> FormatTuple(const Tuple& tuple) override;

 private:
  qv::Result<std::string> row(const Tuple& tuple);
  shared::CSVTargetDataFormat format_;
  std::atomic<int32_t> firstLine_{1};
  char32_t comma_;
  char quote_, escape_;
};

// One compact JSON object per tuple: members named by the columns' aliases in
// ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX,
// invalid UTF-8 as U+FFFD; the NewLine text after it for JSON lines.
// Columns the tuple lacks are left out.
class TupleFormatterJson : public TupleFormatter {
 public:
  explicit TupleFormatterJson(shared::JSONTargetDataFormat format) : format_(std::move(format)) {}
  qv::Result<std::string> FormatTuple(const Tuple& tuple) override;

 private:
  shared::JSONTargetDataFormat format_;
};

// `s` as a JSON string literal with the escapes above.
std::string JsonQuote(std::string_view s);

// The common part of target writers.
class BaseTargetWriter : public TargetWriter, public services::JobLogger {
 public:
  void LinkUpstream(std::shared_ptr<flow::GetFlow> flow) override {
    std::lock_guard<std::mutex> lk(mu_);
    upstream_ = std::move(flow);
  }
  std::shared_ptr<TupleFormatter> GetTupleFormatter() const { return tupleFormatter_; }
  void SetTupleFormatter(std::shared_ptr<TupleFormatter> f) { tupleFormatter_ = std::move(f); }

 protected:
  std::shared_ptr<flow::GetFlow> upstream() {
    std::lock_guard<std::mutex> lk(mu_);
    return upstream_;
  }
  std::shared_ptr<TupleFormatter> tupleFormatter_;

 private:
  std::mutex mu_;  // guards upstream_
  std::shared_ptr<flow::GetFlow> upstream_;
};

// Calls its writers in list order; the first error stops the walk.
class MultiTargetWriter : public BaseTargetWriter {
 public:
  void AddTargetWriter(std::shared_ptr<TargetWriter> w) { targetWriters_.push_back(std::move(w)); }
  qv::Status Init() override;
  qv::Status Commit() override;
  qv::Status Rollback() override;
  qv::Status Close() override;
  // Each tuple to every writer before the next tuple.
  qv::Status WriteTuple(const Tuple& tuple) override;
  qv::Status WriteTuples(const std::vector<TuplePtr>& tuples) override;
  // Takes TupleFlowData items from the upstream until it gives nothing (or
  // another kind of item) and writes their tuples.
  qv::Status Write(const qv::Context& ctx) override;

 private:
  template <class F>
  qv::Status each(F f) {
    for (auto& w : targetWriters_) QV_RETURN_IF_ERROR(f(*w));
    return qv::Status();
  }
  std::vector<std::shared_ptr<TargetWriter>> targetWriters_;
};

}  // namespace qvss::common
