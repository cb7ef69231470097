#include "qvsupport/gucinfo/gucinfo.h"

#include <gtest/gtest.h>

namespace gucinfo {
namespace {

const std::string kMemErr =
    "Valid units for this parameter are \"kB\", \"MB\", and \"GB\". Block conversion not implemented yet.";
const std::string kTimeErr = "Valid units for this parameter are \"ms\", \"s\", \"min\", \"h\", and \"d\".";

TEST(ParseIntTest, UnitsAndForms) {
  struct Case {
    std::string text;
    uint32_t flags;
    int64_t want;
    std::string err;  // exact error when not empty
  };
  const std::vector<Case> cases = {
      {"128MB", GUC_UNIT_KB, 131072, ""},
      {"1GB", GUC_UNIT_KB, 1048576, ""},
      {"64kB", GUC_UNIT_KB, 64, ""},
      {"125 MB ", GUC_UNIT_KB, 128000, ""},
      {"128", GUC_UNIT_KB, 128, ""},
      {"128MB", GUC_UNIT_BLOCKS, 0, kMemErr},
      {"128mb", GUC_UNIT_KB, 0, kMemErr},
      {"128MB x", GUC_UNIT_KB, 0, kMemErr},
      {"90s", GUC_UNIT_MIN, 1, ""},
      {"1500ms", GUC_UNIT_S, 1, ""},
      {"2h", GUC_UNIT_MS, 7200000, ""},
      {"5 min ", GUC_UNIT_S, 300, ""},
      {"1d", GUC_UNIT_MIN, 1440, ""},
      {"30s", GUC_UNIT_MS, 30000, ""},
      {"5sec", GUC_UNIT_S, 0, kTimeErr},
      {"5", GUC_UNIT_S, 5, ""},
      {"0x1F", 0, 31, ""},
      {"010", 0, 8, ""},
      {"-5", 0, -5, ""},
      {"0x", 0, 0, "ParseInt(): invalid syntax"},
      {"4294967296", 0, 0, "strconv.ParseInt: parsing \"4294967296\": value out of range"},
      {"-5MB", GUC_UNIT_KB, 0, "strconv.ParseInt: parsing \"-5MB\": invalid syntax"},
      {"", 0, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      // Without unit flags a number followed by text is an error, not 0.
      {"12abc", 0, 0, "ParseInt(): unexpected text \"abc\" after the number"},
      {"12 kB", 0x10, 0, "ParseInt(): Flag is out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, c.flags);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
      EXPECT_EQ(r.status().message(), c.err) << c.text;
    }
  }
}

TEST(GucReadersTest, TypedReadersCheckTheType) {
  struct Case {
    Guc g;
    std::string reader;
    std::string want;  // value as text, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"100", "integer", "default"}, "int", "100", true},
      {{"10x", "integer", "default"}, "int", "strconv.Atoi: parsing \"10x\": invalid syntax", false},
      {{"100", "string", "default"}, "int", "Cannot convert value of type string as int", false},
      {{"", "", ""}, "int", "Cannot convert value of type  as int", false},
      {{"0.5", "real", "default"}, "float", "0.5", true},
      {{"0.5", "integer", "default"}, "float", "Cannot convert value of type integer to float64", false},
      {{"on", "string", "configuration file"}, "string", "on", true},
      {{"100", "integer", "default"}, "string", "GUC of type integer should not be passed as a string", false},
      {{"T", "bool", "default"}, "bool", "true", true},
      {{"False", "bool", "default"}, "bool", "false", true},
      {{"on", "bool", "default"}, "bool", "true", true},
      {{"off", "bool", "default"}, "bool", "false", true},
      {{"yes", "bool", "default"}, "bool", "strconv.ParseBool: parsing \"yes\": invalid syntax", false},
      {{"on", "string", "default"}, "bool", "Cannot convert value of type string to bool", false},
      {{"125MB", "string", "default"}, "parseint", "128000", true},
      {{"125", "integer", "default"}, "parseint", "GUC of type integer should not be passed as a string", false},
  };
  for (const auto& c : cases) {
    std::string got;
    qv::Status err;
    if (c.reader == "int") {
      auto r = c.g.GetInt();
      err = r.ok() ? qv::Status() : r.status();
      if (r.ok()) got = std::to_string(*r);
    } else if (c.reader == "float") {
      auto r = c.g.GetFloat();
      err = r.ok() ? qv::Status() : r.status();
      if (r.ok()) got = *r == 0.5 ? "0.5" : "?";
    } else if (c.reader == "string") {
      auto r = c.g.GetString();
      err = r.ok() ? qv::Status() : r.status();
      if (r.ok()) got = *r;
    } else if (c.reader == "bool") {
      auto r = c.g.GetBool();
      err = r.ok() ? qv::Status() : r.status();
      if (r.ok()) got = *r ? "true" : "false";
    } else {
      auto r = c.g.ParseInt(GUC_UNIT_KB);
      err = r.ok() ? qv::Status() : r.status();
      if (r.ok()) got = std::to_string(*r);
    }
    EXPECT_EQ(err.ok(), c.ok) << c.reader << " " << c.g.Setting;
    EXPECT_EQ(c.ok ? got : err.message(), c.want) << c.reader << " " << c.g.Setting;
  }
}

}  // namespace
}  // namespace gucinfo
