// Format containers: a job's record encoder. A container turns one source
// message (key, value and meta bytes, and an info text) into the encoded
// record that a database segment reads, and tells the external table its
// FORMAT kind, formatter function and options.
//
// The containers are built from the job's source data formats (or, for
// callers that build record formats themselves, from formats and columns).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "qvss/server/format/fdata.h"
#include "qvss/server/format/format.h"

namespace qvss::format {

// "unknown data location": a single container on neither the value (0) nor
// the key (1).
extern const qv::Status ErrUnknownDataLocation;
// "must specify both KeyOption and ValueOption": the part rules of the
// key/value container.
extern const qv::Status ErrKeyValueOption;
// A protobuf row has no part reader in the key/value container.
extern const qv::Status ErrProtobufPart;

inline constexpr int kLocationValue = 0;
inline constexpr int kLocationKey = 1;

// Columns whose rows the database-side formatter renders as json text
// (Format::RendersJsonRecords), and the prefix of their part's options.
struct JsonRenderedPart {
  std::string optionPrefix;
  std::vector<std::string> columns;
};

// A job's record encoder. Holds configuration and pools only; safe for use by
// all reader tasks of a job at once.
class Container {
 public:
  virtual ~Container() = default;
  virtual qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes key, Bytes value, Bytes meta,
                                          std::string_view info) const = 0;
  // The external table's columns.
  virtual std::vector<shared::Column> GetColumns() const = 0;
  virtual std::string GetFormat() const = 0;
  virtual std::string GetFormatFunction() const = 0;
  virtual std::vector<std::string> GetFormatOption() const = 0;
  virtual std::vector<JsonRenderedPart> JsonRenderedParts() const { return {}; }
};

// One record format applied to the message value or key.
class SingleFormatContainer : public Container {
 public:
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes key, Bytes value, Bytes meta,
                                  std::string_view info) const override;
  std::vector<shared::Column> GetColumns() const override { return columns_; }
  std::string GetFormat() const override { return f_->GetFormat(); }
  std::string GetFormatFunction() const override { return f_->GetFormatFunction(); }
  std::vector<std::string> GetFormatOption() const override { return f_->GetFormatOption(); }
  std::vector<JsonRenderedPart> JsonRenderedParts() const override;

  // The inner format when it is the CSV or the delimited kind, else null.
  const Format* GetCSVDeliFormatContainer() const;
  const Format& GetFormatImpl() const { return *f_; }
  int Location() const { return loc_; }

 private:
  friend qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(
      std::shared_ptr<const Format>, int, std::vector<shared::Column>);
  SingleFormatContainer(std::shared_ptr<const Format> f, int loc, std::vector<shared::Column> columns)
      : f_(std::move(f)), loc_(loc), columns_(std::move(columns)) {}
  std::shared_ptr<const Format> f_;
  int loc_;
  std::vector<shared::Column> columns_;
};

// ErrUnknownDataLocation for a location other than 0 or 1.
qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(std::shared_ptr<const Format> f,
                                                                            int location,
                                                                            std::vector<shared::Column> columns = {});
// Over a job's source data format (NewFormat's error is returned as is).
qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(const shared::SourceDataFormatter* source,
                                                                            int location);

// One part of a key/value container: its format and its source format's
// columns.
struct ContainerPart {
  std::shared_ptr<const Format> format;
  std::vector<shared::Column> columns;

  // The part of a source data format; none for none.
  static qv::Result<std::optional<ContainerPart>> Of(const shared::SourceDataFormatter* source);
};

// The key/value/meta container: each present part framed by its own format,
// all inside one container frame (magic 0x4B46) read by multi_container_in.
class MultiFormatContainer : public Container {
 public:
  qv::Result<FDataPtr> FormatData(const FPool* pool, Bytes key, Bytes value, Bytes meta,
                                  std::string_view info) const override;
  std::vector<shared::Column> GetColumns() const override;
  std::string GetFormat() const override { return "CUSTOM"; }
  std::string GetFormatFunction() const override { return "multi_container_in"; }
  std::vector<std::string> GetFormatOption() const override;
  std::vector<JsonRenderedPart> JsonRenderedParts() const override;

 private:
  struct Component {
    std::shared_ptr<const Format> source;
    std::vector<shared::Column> columns;
    FPool pool;  // the part's own buffers
    std::string prefix;
    const CSVAndTextFormat* csv = nullptr;  // `source` when the container reads it as CSV itself
  };
  friend qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(
      std::optional<ContainerPart>, std::optional<ContainerPart>, std::optional<ContainerPart>);
  friend qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainerFromSingleSource(
      std::optional<ContainerPart>, std::optional<ContainerPart>);
  MultiFormatContainer() = default;
  static std::optional<Component> Make(std::optional<ContainerPart> p, const char* prefix);

  std::optional<Component> key_, value_, meta_;
};

// With meta, at least one of key and value; without meta, both; otherwise
// ErrKeyValueOption.
qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(std::optional<ContainerPart> key,
                                                                          std::optional<ContainerPart> value,
                                                                          std::optional<ContainerPart> meta);

// Exactly one of key and value, no meta; otherwise ErrKeyValueOption.
qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainerFromSingleSource(
    std::optional<ContainerPart> key, std::optional<ContainerPart> value);

// The same over the job's source data formats (each may be null).
qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(const shared::SourceDataFormatter* key,
                                                                          const shared::SourceDataFormatter* value,
                                                                          const shared::SourceDataFormatter* meta);
qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainerFromSingleSource(
    const shared::SourceDataFormatter* key, const shared::SourceDataFormatter* value);

// The option text of the external table's FORMAT clause.
std::string GetFormatOptions(const Container& c, const std::vector<std::string>& extra = {});

}  // namespace qvss::format
