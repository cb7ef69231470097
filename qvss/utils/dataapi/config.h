// The data-API client's configuration file (JSON): the server, the database
// account, the target table, the data format and the data file.
//
// Keys are matched to the field names without regard to case; missing keys
// keep their zero values. Fields the client does not use (Command, the
// listing parameters, TableData, GRPCMaxRecvMsgSize) are not kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"

namespace qvss::dataapi {

struct Column {
  std::string Name;
  std::string Type;
};

struct CsvOption {
  std::vector<Column> Columns;
  std::string Delimiter, Quote, Null, Escape, ForceNotNull, Newline;
  bool FillMissingFields = false;
  bool Header = false;
};

struct DelimitedOption {
  std::vector<Column> Columns;
  std::string Delimiter;
};

struct AvroOption {
  std::string SourceColumnName, SchemaURL, SchemaPathOnQvdb, SchemaCaOnQvdb, SchemaCertOnQvdb, SchemaKeyOnQvdb,
      SchemaMinTlsVersion;
  bool BytesToBase64 = false;
  bool IgnoreDeserializeError = false;
};

struct JsonOption {
  Column Columns;  // one column
};

struct BinaryOption {
  std::string SourceColumnName;
};

struct CustomOption {
  std::vector<Column> Columns;
  std::string Name;
  std::vector<std::string> Options;
};

struct FormatParam {
  // "CSV", "DELIMITED", "JSON", "AVRO", "BINARY", "CUSTOM"; anything else
  // is read as protobuf rows. Compared exactly.
  std::string FormatType;
  CsvOption Csv;
  DelimitedOption Delimited;
  AvroOption Avro;
  JsonOption Json;
  BinaryOption Binary;
  CustomOption Custom;
};

struct SplitFileParam {
  int64_t FileChunkSize = 0;  // bytes per chunk; 0 makes every non-empty file fail
  std::string FilePath;
};

struct WriteParams {
  std::string Schema, Table, StagingSchema;
  std::vector<std::string> InsertColumns, MatchColumns, UpdateColumns;
  std::string Condition;
  int32_t ErrLimitCount = 0;
  int32_t ErrLimitPercent = 0;
  FormatParam Format;
  SplitFileParam SplitFileOption;
};

struct QvdbAccount {
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  std::string Password;  // never logged
  std::string Database;
};

struct KeepAliveParam {
  std::string Time, Timeout;
  bool PermitWithoutStream = false;
  // Parsed by validate.
  std::chrono::nanoseconds time{0}, timeout{0};
};

struct Config {
  WriteParams WriteParam;
  std::string Qvsshost;
  int32_t Qvssport = 0;
  QvdbAccount Qvdb;
  std::string CertPath;  // empty: no TLS
  // The name the server's certificate must carry; "qvss_s" when the file
  // names none.
  std::string TLSServerName = "qvss_s";
  std::optional<KeepAliveParam> KeepAlive;
  int32_t SessionTimeout = 0;

  // With KeepAlive present, both of its durations must parse.
  qv::Status validate();
};

// Reads, decodes and validates a configuration file.
qv::Result<Config> GetConfig(const std::string& path);
// The same for a text already read (the file decoder; fuzzed).
qv::Result<Config> ParseConfig(const std::string& text);

}  // namespace qvss::dataapi
