// The data-API configuration of an open request, and the S3 settings.
#include <gtest/gtest.h>

#include "qvss/common/jobconfig/dataconfig/data_config.h"
#include "qvss/common/jobconfig/s3config/s3_config.h"

namespace qvss {
namespace {

TEST(DataConfig, ErrorLimitsAndColumns) {
  // A non-zero first argument wins over the percentage: (10, 5) gives "10", (0, 5) gives "5%", and
  // two zeros give a plain "0".
  EXPECT_EQ(dataconfig::convertErrorLimit(0, 5), "5%");
  EXPECT_EQ(dataconfig::convertErrorLimit(0, 0), "0");
  EXPECT_EQ(dataconfig::convertErrorLimit(10, 5), "10");

  api::OpenRequest req;
  req.set_tablename("t");
  req.set_stagingschema("stage");
  auto* ins = req.mutable_insertoption();
  ins->add_insertcolumns("a");
  ins->add_insertcolumns("b");
  ins->set_errorlimitpercentage(1);
  auto c = dataconfig::GetDataConfigByOpenRequest(&req);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(req.Format_case(), api::OpenRequest::kProto);  // the request now names protobuf
  EXPECT_EQ((*c)->Input.ErrorLimit.String(), "1%");
  EXPECT_EQ((*c)->Output.Schema, "");
  EXPECT_EQ((*c)->Output.Mode, "insert");
  // The staging schema ends up here and does not reach Output.Schema, which stays empty.
  EXPECT_EQ((*c)->Metadata.Schema, "stage");
  EXPECT_EQ((*c)->GetConfigKeyByID(0), "");
  auto cols = (*c)->Input.Content->GetColumns();
  ASSERT_EQ(cols.size(), 2u);
  // With no format in the request, the insert columns a and b stand in as source columns, typed
  // __IGNORED__.
  EXPECT_EQ(cols[1], (shared::Column{"b", "__IGNORED__", ""}));

  // Reuses the request that the first call switched to protobuf; mutable_csv moves the format to
  // CSV. The declared column x then replaces a and b as the source column list, although both are
  // still in the insert option.
  auto* csv = req.mutable_csv();
  auto* col = csv->add_columns();
  col->set_name("x");
  col->set_type("int");
  c = dataconfig::GetDataConfigByOpenRequest(&req);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto f = std::dynamic_pointer_cast<shared::CSVSourceDataFormat>((*c)->Input.Content);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Columns, (std::vector<shared::Column>{{"x", "int", ""}}));
  EXPECT_EQ(f->FormatJob, "dataAPI");
}

TEST(DataConfig, Errors) {
  api::OpenRequest none;
  // A format alone is not enough: without an insert or update option the request has no mode.
  none.mutable_json();
  auto c = dataconfig::GetDataConfigByOpenRequest(&none);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "GetDataConfigByOpenRequest failed: Invalid operation mode");

  api::OpenRequest update;
  update.mutable_updateoption()->set_errorlimitcount(1);
  update.mutable_avro();
  c = dataconfig::GetDataConfigByOpenRequest(&update);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "GetDataConfigByOpenRequest failed: error limit is invalid, can not be value 1");
  update.mutable_updateoption()->set_errorlimitcount(0);
  update.mutable_updateoption()->add_matchcolumns("id");
  c = dataconfig::GetDataConfigByOpenRequest(&update);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The match column is not taken for a source column, unlike the insert columns in the test
  // above.
  EXPECT_TRUE((*c)->Input.Content->GetColumns().empty());
  EXPECT_EQ((*c)->Output.MatchColumns, std::vector<std::string>{"id"});

  api::OpenRequest json;
  json.mutable_insertoption();
  json.mutable_json()->mutable_column()->set_name("j");
  json.mutable_json()->mutable_column()->set_type("text");
  c = dataconfig::GetDataConfigByOpenRequest(&json);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "GetDataConfigByOpenRequest failed: Invalid type for JSON format");
}

TEST(S3Param, CheckAndIni) {
  s3config::S3Param p;
  ASSERT_TRUE(p.Check("default").ok());
  // Check stores the section name that Format2Ini prints in brackets, which is why the header
  // turns into [sec] below. A field set after Check, such as Version, shows up without another
  // call.
  EXPECT_EQ(p.Format2Ini(), "[default]\n");
  p.Version = "2";
  EXPECT_EQ(p.Format2Ini(), "[default]\nversion = 2\n");
  p.NewLine = "\r\n";
  p.ChunkSize = 0;
  p.ThreadNum = 4;
  p.VerifyCert = true;
  p.LogLevel = "debug";
  ASSERT_TRUE(p.Check("sec").ok());
  // ChunkSize was set to 0 and is left out; the CR LF is written as escaped text in quotes, so the
  // setting stays on one line.
  EXPECT_EQ(p.Format2Ini(), "[sec]\nversion = 2\nthreadnum = 4\nqvcheckcloud_newline = \"\\r\\n\"\nloglevel = debug\n"
                            "verifycert = true\n");
  EXPECT_EQ(s3config::Format2Ini(nullptr), "");
  EXPECT_TRUE(s3config::CheckS3Param(nullptr, "x").ok());

  struct Case {
    void (*set)(s3config::S3Param&);
    const qv::Status* err;
  } cases[] = {
      {[](s3config::S3Param& q) { q.Version = "3"; }, &s3config::errInvalidVersion},
      {[](s3config::S3Param& q) { q.NewLine = "\n\n"; }, &s3config::errInvalidNewline},
      {[](s3config::S3Param& q) { q.LogLevel = "trace"; }, &s3config::errInvalidLoglevel},
      {[](s3config::S3Param& q) { q.LogType = "file"; }, &s3config::errInvalidLogtype},
  };
  // Each case starts from a fresh S3Param, so the one bad field alone decides the error.
  for (const auto& c : cases) {
    s3config::S3Param q;
    c.set(q);
    EXPECT_TRUE(q.Check("default").Is(*c.err));
  }
  EXPECT_EQ(s3config::errInvalidNewline.message().size(), 38u);
}

// One Config is mended step by step, which also pins the order of the checks: URL present, scheme
// in lower case, input content, then match columns. MERGE is given in upper case and goes through
// Standardize before Validate asks for its match columns.
TEST(S3Config, Validate) {
  s3config::Config c;
  EXPECT_TRUE(c.Validate().Is(s3config::errMissingURL));
  c.Source.URL = "S3://b/p";
  EXPECT_TRUE(c.Validate().Is(s3config::errWrongURL));
  c.Source.URL = "s3://b/p";
  c.DBConnection.Port = 5432;
  EXPECT_TRUE(c.Validate().Is(s3config::errMissingInputValue));
  c.Input.Content = std::make_shared<shared::ProtobufSourceDataFormat>();
  c.Output.Mode = "MERGE";
  c.Standardize();
  EXPECT_TRUE(c.Validate().Is(shared::ErrMissingMatchColumns));
}

}  // namespace
}  // namespace qvss
