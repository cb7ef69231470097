#include <gtest/gtest.h>

#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/common/jobconfig/shared/validate_node.h"
#include "qvss/common/jobconfig/shared/yaml_strict.h"
#include "qvss/log.h"

namespace qvss::shared {
namespace {

// A per-kind job record of the shape the upper-case readers use.
struct TestSource {
  static constexpr std::string_view kTypeName = "test.Source";
  std::vector<std::string> Brokers;
  int64_t PollTimeout = 0;
  int32_t Plain = 0;
  std::string Partitions;
  ConfigInputOption Value;
  std::optional<ConfigTransformer> Transformer;
  template <class V> void Fields(V& v) {
    v({"Brokers", "BROKERS"}, Brokers);
    v({"PollTimeout", "POLL_TIMEOUT", "200"}, PollTimeout);
    v({"Plain", "PLAIN"}, Plain);
    v({"Partitions", "PARTITIONS"}, Partitions);
    v({"Value", "VALUE"}, Value);
    v({"Transformer", "TRANSFORMER"}, Transformer);
  }
};

struct TestJob {
  static constexpr std::string_view kTypeName = "test.Job";
  QorvaneConnection Connection;
  TestSource Source;
  std::optional<ConfigQorvaneOutput> Output;
  std::vector<ConfigQorvaneOutput> Outputs;
  ConfigCommit Commit;
  ConfigTask Task;
  ConfigMetadata Metadata;
  ConfigSchedule Schedule;
  ConfigAlert Alert;
  std::string Host2;
  template <class V> void Fields(V& v) {
    v({"QorvaneConnection", "", "", true}, Connection);
    v({"Source", "SOURCE"}, Source);
    v({"Output", "OUTPUT"}, Output);
    v({"Outputs", "OUTPUTS", "EMPTY"}, Outputs);
    v({"Commit", "COMMIT"}, Commit);
    v({"Task", "TASK"}, Task);
    v({"Metadata", "METADATA"}, Metadata);
    v({"Schedule", "SCHEDULE"}, Schedule);
    v({"Alert", "ALERT"}, Alert);
    v({"Host2", "HOST2", "$hostname"}, Host2);
  }
};

const char* kJob = R"(
DATABASE: db
USER: u
PASSWORD: "SHADOW:abc"
HOST: h
PORT: 5432
SOURCE:
  BROKERS: [b1:9092]
  VALUE:
    FORMAT: CSV
    COLUMNS:
      - NAME: a
        TYPE: int
  TRANSFORMER:
    PATH: /x.so
OUTPUT:
  TABLE: t
  MAPPING:
    a: x+1
OUTPUTS:
  - TABLE: u
COMMIT:
  MAX_ROW: 10
TASK:
  PREPARE_SQL: select 1
)";

qv::Result<TestJob> Read(const std::string& text) {
  TestJob job;
  QV_RETURN_IF_ERROR(DecodeStrict(text, job));
  QV_RETURN_IF_ERROR(ValidateNode(job));
  return job;
}

TEST(ValidateNodeTest, DefaultsAndRequiredFields) {
  auto r = Read(kJob);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const TestJob& j = *r;
  EXPECT_EQ(j.Connection.Port, 5432);
  EXPECT_TRUE(j.Connection.IsPasswordShadowed());
  EXPECT_EQ(j.Connection.GetPassword(), "abc");
  EXPECT_EQ(j.Source.PollTimeout, 200);
  EXPECT_EQ(j.Source.Plain, 0);
  ASSERT_TRUE(j.Source.Transformer);
  EXPECT_EQ(j.Source.Transformer->Transform, "Transform");
  EXPECT_EQ(j.Source.Transformer->OnInit, "");
  EXPECT_EQ(j.Output->Schema, "public");
  EXPECT_EQ(j.Output->Mode, "insert");
  EXPECT_EQ(j.Output->Filter, "");
  ASSERT_EQ(j.Output->Mapping.items.size(), 1u);
  EXPECT_EQ(j.Output->Mapping.items[0], (ColumnMap{"a", "x+1"}));
  // Records inside lists are not examined.
  EXPECT_EQ(j.Outputs[0].Schema, "");
  EXPECT_EQ(j.Metadata.Schema, "$Output.Schema");
  EXPECT_EQ(j.Schedule.RetryInterval, "5m");
  EXPECT_EQ(j.Schedule.RunningDuration, "-1s");
  EXPECT_EQ(j.Alert.Timeout, "-1s");
  EXPECT_EQ(j.Alert.Command, "");
  EXPECT_FALSE(j.Host2.empty());
  // Option blocks with the EMPTY default are neither filled nor required.
  EXPECT_EQ(j.Source.Value.CSVOption.Delimiter, "");
}

TEST(ValidateNodeTest, MissingMessagesNameTheField) {
  struct Case {
    std::string from, to, want;
  };
  for (const auto& c : std::vector<Case>{
           {"DATABASE: db", "DATABASE: ''", "missing Database"},
           {"    PATH: /x.so", "    PATH: ''", "missing Path"},
           {"  BROKERS: [b1:9092]", "  BROKERS: []", "missing Brokers"},
           {"    FORMAT: CSV", "    FORMAT: ''", "missing Format"},
           {"  TABLE: t", "  TABLE: ''", ""},  // Table is accepted missing
       }) {
    std::string text = kJob;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    auto r = Read(text);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), c.want) << c.to;
  }
}

struct Odd {
  std::map<std::string, std::string> Props;
  uint64_t Count = 0;
  template <class V> void Fields(V& v) {
    v({"Props", "PROPS"}, Props);
    v({"Count", "COUNT", "3"}, Count);
  }
};

struct BadDefault {
  int64_t N = 0;
  template <class V> void Fields(V& v) { v({"N", "N", "abc"}, N); }
};

TEST(ValidateNodeTest, KindsWithoutDefaults) {
  Odd odd;
  EXPECT_EQ(ValidateNode(odd).message(), "missing map type Props");
  odd.Props["k"] = "v";
  EXPECT_EQ(ValidateNode(odd).message(), "Unsupported type uint64");

  BadDefault bad;
  EXPECT_EQ(ValidateNode(bad).message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST(StrictYamlTest, UndeclaredAndRepeatedKeys) {
  TestJob job;
  qv::Status s = DecodeStrict("DATABASE: a\nDATABSE: b\nSOURCE:\n  BROKERS: [x]\n  BROKERS: [y]\n", job);
  EXPECT_EQ(s.message(),
            "yaml: unmarshal errors:\n  line 2: unknown key DATABSE at the top of the job file (its keys: DATABASE, "
            "USER, PASSWORD, HOST, PORT, SOURCE, OUTPUT, OUTPUTS, COMMIT, TASK, METADATA, SCHEDULE, ALERT, HOST2)\n"
            "  line 5: key \"BROKERS\" already set in map");
  EXPECT_EQ(DecodeStrict("PORT: abc\n", job).message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64");
  EXPECT_FALSE(DecodeStrict("PORT: [1\n", job).ok());
  // Keys are matched exactly; a field without a key cannot be set.
  EXPECT_FALSE(DecodeStrict("database: a\n", job).ok());
  ConfigInputOption section;
  EXPECT_FALSE(DecodeStrict("FORMAT: CSV\nCSV_OPTION:\n  '': dataAPI\n", section).ok());
  EXPECT_EQ(section.CSVOption.FormatJob, "");
}

TEST(StrictYamlTest, ColumnMappingForms) {
  const char* forms[] = {
      "OUTPUT:\n  MAPPING:\n    a: x+1\n",
      "OUTPUT:\n  MAPPING:\n    - NAME: a\n      EXPRESSION: x+1\n",
      "OUTPUT:\n  MAPPING:\n    - a: x+1\n",
      "OUTPUT:\n  MAPPING:\n    '\"a\"': x+1\n",
  };
  for (const char* f : forms) {
    TestJob job;
    ASSERT_TRUE(DecodeStrict(f, job).ok()) << f << DecodeStrict(f, job).message();
    ASSERT_EQ(job.Output->Mapping.items.size(), 1u) << f;
    EXPECT_EQ(job.Output->Mapping.items[0], (ColumnMap{"a", "x+1"})) << f;
  }
  TestJob job;
  EXPECT_FALSE(DecodeStrict("OUTPUT:\n  MAPPING: 3\n", job).ok());
  EXPECT_FALSE(DecodeStrict("OUTPUT:\n  MAPPING:\n    - NAME: a\n      EXPR: x\n      b: [1]\n", job).ok());
  YAML::Node out = EncodeColumnMappings(ColumnMappings{{{"a", "x+1"}, {"b", "y"}}});
  EXPECT_EQ(out["a"].as<std::string>(), "x+1");
  EXPECT_EQ(out["b"].as<std::string>(), "y");
}

TEST(RecordChecksTest, OutputInputAndErrorLimit) {
  ConfigQorvaneOutput o;
  o.Mode = "Insert";
  EXPECT_TRUE(o.Validate().Is(ErrUnknownMode));
  o.Mode = "merge";
  EXPECT_TRUE(o.Validate().Is(ErrMissingMatchColumns));
  o.MatchColumns = {"id"};
  EXPECT_TRUE(o.Validate().ok());
  ConfigQorvaneInput in;
  EXPECT_TRUE(in.Validate().Is(ErrMissingTableOrQuery));
  in.Query = "select 1";
  EXPECT_TRUE(in.Validate().ok());
  EXPECT_TRUE(in.IsCustomQuery());

  EXPECT_EQ(*ErrorLimit("").Get(), std::make_pair(int64_t{0}, 0));
  EXPECT_EQ(*ErrorLimit("0").Get(), std::make_pair(int64_t{0}, 0));
  EXPECT_EQ(*ErrorLimit("100").Get(), std::make_pair(int64_t{100}, 0));
  EXPECT_EQ(*ErrorLimit("25%").Get(), std::make_pair(int64_t{0}, 25));
  for (const char* bad : {"0%", "100%", "%", "-3", "1.5", "abc", "+5%", " 5"}) {
    EXPECT_TRUE(ErrorLimit(bad).Get().status().Is(ErrLimitInvalid)) << bad;
  }
}

TEST(RecordChecksTest, UnsupportedSideStops) {
  try {
    PanicUnsupported("foreign source kafka job");
    FAIL() << "returned";
  } catch (const LogPanic& p) {
    EXPECT_EQ(p.message, "unsupported by foreign source kafka job");
  }
}

TEST(RecordChecksTest, ScheduleAndAlert) {
  ConfigSchedule s;
  s.RetryInterval = "abc";
  s.RunningDuration = "-1s";
  EXPECT_TRUE(s.Validate().ok());
  EXPECT_EQ(s.RetryInterval, "");
  EXPECT_EQ(s.GetRunningDuration().count(), 0);
  s.MaxRetries = 3;
  s.RetryInterval = "abc";
  qv::Status st = s.Validate();
  EXPECT_TRUE(st.Is(ErrInvalidRetryInterval));
  EXPECT_EQ(st.message().rfind("Invalid value for RETRY_INTERVAL: ", 0), 0u) << st.message();
  s.RetryInterval = "2m";
  s.RunningDuration = "1h";
  s.AutoStopRestartInterval = "";
  ASSERT_TRUE(s.Validate().ok());
  EXPECT_EQ(s.GetRetryInterval(), std::chrono::minutes(2));
  EXPECT_EQ(s.GetRunningDuration(), std::chrono::hours(1));
  s.MaxRetries = -2;
  EXPECT_TRUE(s.Validate().Is(ErrInvalidMaxRetry));
  s.MaxRetries = 0;
  s.MaxRestartTimes = -2;
  EXPECT_TRUE(s.Validate().Is(ErrInvalidMaxRestartTimes));
  s.MaxRestartTimes = -1;
  for (const char* ok : {"7:05:09", "07:05:09", "7:5:9", "23:59:59", "NULL", ""}) {
    s.QuitAtEOFAfter = ok;
    EXPECT_TRUE(s.Validate().ok()) << ok;
  }
  for (const char* bad : {"24:00:00", "7:05:60", "007:05:09", "07:05"}) {
    s.QuitAtEOFAfter = bad;
    EXPECT_TRUE(s.Validate().Is(ErrInvalidQuitAtEOFAfter)) << bad;
  }

  ConfigAlert a;
  a.Command = "NULL";
  a.Timeout = "30s";
  ASSERT_TRUE(a.Validate().ok());
  EXPECT_EQ(a.GetAlertCommand(), "");
  EXPECT_EQ(a.GetAlertTimeout(), std::chrono::seconds(30));
  a.Timeout = "30x";
  EXPECT_TRUE(a.Validate().Is(ErrInvalidTimeout));
}

ConfigInputOption Section(std::string format, std::vector<Column> cols = {}) {
  ConfigInputOption o;
  o.Format = std::move(format);
  o.Columns = std::move(cols);
  return o;
}

qv::Result<std::shared_ptr<SourceDataFormatter>> Build(const ConfigInputOption& o) {
  return NewSourceDataFormatterFromConfigInputOption(&o);
}

TEST(FormatsTest, BuilderCases) {
  EXPECT_EQ(*NewSourceDataFormatterFromConfigInputOption(nullptr), nullptr);
  EXPECT_EQ(Build(Section("json")).status().message(),
            "json formatter is not supported!");

  auto json = Build(Section("JSON"));
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE((*json)->GetColumns().empty());
  auto csv = Build(Section("CSV"));
  ASSERT_TRUE(csv.ok());
  EXPECT_TRUE((*csv)->GetColumns().empty());

  auto jsonb = Build(Section("JSON", {{"v", "jsonb", ""}}));
  ASSERT_TRUE(jsonb.ok());
  EXPECT_EQ((*jsonb)->GetColumns(), (std::vector<Column>{{"v", "JSONB", ""}}));
  EXPECT_TRUE(Build(Section("JSON", {{"v", "text", ""}}))
                  .status()
                  .Is(ErrInvalidTypeForJSON));

  auto jsonl = Build(Section("JSONL", {{"v", "", ""}}));
  ASSERT_TRUE(jsonl.ok());
  auto* jl = dynamic_cast<JSONSourceDataFormat*>(jsonl->get());
  ASSERT_NE(jl, nullptr);
  EXPECT_TRUE(jl->IsJsonl);
  EXPECT_EQ(jl->NewLine, "\n");
  EXPECT_EQ(jl->Column.Type, "JSON");

  auto avro = Build(Section("AVRO", {{"id", "int", ""}}));
  ASSERT_TRUE(avro.ok());
  EXPECT_EQ((*avro)->GetColumns(), (std::vector<Column>{{"id", "JSON", ""}}));
  auto both = Section("AVRO", {{"id", "int", ""}});
  both.AvroOption.SchemaURL = "http://r";
  both.AvroOption.SchemaPathOnQvdb = "/s.avsc";
  EXPECT_TRUE(Build(both).status().Is(ErrOneSchemaOnly));

  auto bin = Build(Section("BINARY", {{"b", "", ""}}));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ((*bin)->GetColumns(), (std::vector<Column>{{"b", "BYTEA", ""}}));

  EXPECT_EQ(Build(Section("CSV", {{"a", "", ""}})).status().message(),
            "TYPE is missing for Input.Columns a");
  EXPECT_EQ(Build(Section("PROTOBUF", {{"", "int", ""}})).status().message(),
            "NAME is missing for Input.Columns");
  EXPECT_EQ(Build(Section("DELIMITED", {{"a", "int", ""}})).status().message(),
            "Delimited formatter need 'DELIMITER' config");

  auto crlf = Section("CSV");
  crlf.CSVOption.NewLine = "crlf";
  EXPECT_EQ(Build(crlf).status().message(),
            "newline valid options: [CR, LF, CRLF]");
  CSVTargetDataFormatOpts topts;
  topts.NewLine = "CRLF";
  EXPECT_TRUE(NewCSVTargetDataFormat({}, topts).ok());
  topts.NewLine = "\r\n";
  EXPECT_FALSE(NewCSVTargetDataFormat({}, topts).ok());

  auto custom = Section("CUSTOM", {{"a", "int", ""}});
  custom.CustomOption.Name = "fmt";
  custom.CustomOption.ParamStr = "a='1', b='x''y'";
  auto cf = Build(custom);
  ASSERT_TRUE(cf.ok());
  EXPECT_EQ(dynamic_cast<CustomSourceDataFormat*>(cf->get())->Options,
            (std::vector<std::string>{"a='1'", "b='x''y'"}));
  custom.CustomOption.ParamStr = "a='" + std::string(60, 'x') + "'";
  EXPECT_TRUE(Build(custom).status().Is(ErrParamOptionTooLong));
  custom.CustomOption.ParamStr = "a";
  EXPECT_EQ(Build(custom).status().message(),
            "invalid parameter string for custom format: missing equal sign before eof");
}

TEST(FormatsTest, CustomParamString) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", ""},
           {"a='1', b=\"2\"", "a='1'|b=\"2\""},
           {"k='v,w' , x='y'", "expect comma at 7"},  // a blank after a value is not a comma
           {"a= '1'", "expect single/double quote at 2"},
           {"a='1' b='2'", "expect comma at 5"},
           {"a='1',", "missing key"},
           {"a", "missing equal sign before eof"},
           {"a=", "missing value"},
           {"a='1", "missing quote before eof"},
           {"=1", "missing key at 0"},
           {"a,b", "unexpected , at 1"},
       }) {
    auto r = ParseCustomParamString(c.in);
    std::string got;
    if (!r.ok()) {
      got = r.status().message();
    } else {
      for (size_t i = 0; i < r->size(); ++i) got += (i ? "|" : "") + (*r)[i];
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(FormatsTest, MetaVerify) {
  Meta m;
  m.Format = "avro";
  m.Columns = {{"m", "json", ""}};
  EXPECT_TRUE(m.Verify().Is(ErrFormatInMetaInvalid));
  EXPECT_EQ(m.Format, "JSON");
  EXPECT_EQ(ErrFormatInMetaInvalid.message(), "format in meta is invalid, only JSON is supported");
  m.Columns.push_back({"n", "json", ""});
  EXPECT_TRUE(m.Verify().Is(ErrColumnNumberInMetaInvalid));
  m.Columns = {{"m", "text", ""}};
  EXPECT_EQ(m.Verify().message(), "column type in meta is invalid, only [JSON | JSONB] is supported");
  m.Format = "json";
  m.Columns = {{"m", "jsonb", ""}};
  ASSERT_TRUE(m.Verify().ok());
  EXPECT_EQ(m.Columns[0].Type, "JSONB");
}

TEST(FormatsTest, ExternalTableColumnList) {
  EXPECT_EQ(FormatColumnsToString({{"a", "INT", ""}, {"__IGNORED__", "text", ""}, {"__IGNORED__", "text", ""},
                                   {"c", "bigserial", ""}, {"d", "SERIAL", ""}}),
            "a int, __IGNORED__1 text, __IGNORED__2 text, c bigint, d int");
  EXPECT_EQ(FormatColumnsToString({{"__IGNORED__", "text", ""}}), "");
  EXPECT_EQ(FormatColumnsToString({}), "");
  EXPECT_EQ(FormatColumnsToString({{"\"Mixed\"", "text", ""}}), "\"Mixed\" text");
}

}  // namespace
}  // namespace qvss::shared
