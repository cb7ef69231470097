#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/framework/dbutil/row_iter.h"
#include "qvsupport/utils/bitmask.h"
#include "qvsupport/utils/csv.h"
#include "qvsupport/utils/dump.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/hostfile.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/prompt.h"
#include "qvsupport/utils/sequence.h"
#include "qvsupport/utils/strconv.h"
#include "qvsupport/utils/time.h"
#include "qvsupport/utils/version.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvsupport_utils_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CompareVersionStringTest, NumericPartByPart) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},       {"1.10.0", "1.9.0", 1}, {"1.9.0", "1.10.0", -1}, {"1.2", "1.2.0.0", 0},
      {"7.2", "7.2.0", 0},      {"2.x", "1.0", 1},      {"1.1.0", "1.1.0", 0},   {"0.9", "1", -1},
  };
  for (const auto& c : cases) {
    auto r = CompareVersionString(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a << " vs " << c.b << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  auto bad = CompareVersionString("1.a", "1.b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Unable to compare 1.a and 1.b: strconv.Atoi: parsing \"a\": invalid syntax");
  EXPECT_FALSE(CompareVersionString("1.2rc", "1.2").ok()) << "trailing text is not a number";
}

TEST(StrconvTest, WholeTextMustBeTheNumber) {
  EXPECT_EQ(*ParseInt("+42"), 42);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_TRUE(ParseInt("9223372036854775808").status().Is(ErrRange));
  EXPECT_EQ(*ParseInt("0x1F", 0, 32), 31);
  EXPECT_EQ(*ParseInt("010", 0, 32), 8);
  EXPECT_TRUE(ParseInt("2147483648", 0, 32).status().Is(ErrRange));
  for (const char* bad : {"", "12x", " 1", "1 ", "0x", "08", "--1"}) {
    EXPECT_TRUE(ParseInt(bad, 0).status().Is(ErrSyntax)) << bad;
  }
  EXPECT_EQ(Atoi("5432x").status().message(), "strconv.Atoi: parsing \"5432x\": invalid syntax");
  EXPECT_DOUBLE_EQ(*ParseFloat("0.25"), 0.25);
  EXPECT_FALSE(ParseFloat("0.25s").ok());
}

TEST(GucFromConfFileTest, LastMatchingLineWins) {
  TempDir d;
  d.Write("postgresql.conf",
          "# log_directory = 'commented'\n"
          "log_directory = 'pg_log'   # where logs go\n"
          "log_directory_mode = 0700\n"
          "port=6000\n"
          "log_directory=logs\n"
          "shared_preload_libraries = \"qvhost\"\n"
          "broken_line\n");
  auto v = GetGucValueFromConfFile(" log_directory ", d.path());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->found);
  EXPECT_EQ(v->value, "logs");
  auto q = GetGucValueFromConfFile("shared_preload_libraries", d.path());
  EXPECT_EQ(q->value, "qvhost");
  auto missing = GetGucValueFromConfFile("work_mem", d.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->value, "");
  auto word_only = GetGucValueFromConfFile("broken_line", d.path());
  EXPECT_FALSE(word_only->found) << "the name must be followed by a blank or '='";
  EXPECT_EQ(GetGucValueFromConfFile("  ", d.path()).status().message(),
            "Failed to validate, given guc is not a valid name");
  EXPECT_EQ(GetGucValueFromConfFile("port", d.path() + "/nope").status().message(),
            "Failed to open " + d.path() + "/nope/postgresql.conf file");
}

TEST(ParseTimeTest, DateAndDateTimeForms) {
  auto d = ParseTime("2024-03-05");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->form, TimeForm::kDate);
  auto dt = ParseTime("2024-03-05 14:30");
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(dt->form, TimeForm::kDateTime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(dt->time - d->time).count(), 14 * 60 + 30);
  EXPECT_EQ(ParseDate(dt->time), d->time);
  // Years the clock cannot hold are refused, not wrapped.
  for (const char* bad : {"2024-3-5", "2024-03-05 1:30", "2024-03-05T14:30", "2024-13-01", "2024-03-05 14:30:00",
                          "0001-01-01", "9999-12-31 23:59"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST(StrftimeTest, LogFileNameStamps) {
  using namespace std::chrono;
  auto utc = [](int64_t secs) { return system_clock::time_point(seconds(secs)); };
  struct Case {
    std::string layout, text;
    int64_t want;  // seconds since the epoch
  };
  // 2024-03-05 14:30:07 UTC is 1709649007.
  for (const Case& c : std::vector<Case>{
           {"qvdb-%Y-%m-%d_%H%M%S.csv", "qvdb-2024-03-05_143007.csv", 1709649007},
           {"%y%m%d %I:%M:%S %p", "240305 02:30:07 PM", 1709649007},
           {"%a %b %e %H:%M:%S %Y", "Tue Mar  5 14:30:07 2024", 1709649007},
           {"%A, %d %B %Y %H:%M:%S %z", "Tuesday, 05 March 2024 16:30:07 +0200", 1709649007},
           {"%Y%m%d%H%M%S %Z", "20240305143007 UTC", 1709649007},
           {"%Y-%m-%d %H:%M:%S%q%", "2024-03-05 14:30:07", 1709649007},
       }) {
    auto t = StrftimeParseInLocation(c.layout, c.text, TimeZone::UTC());
    ASSERT_TRUE(t.ok()) << c.layout << ": " << t.status().message();
    EXPECT_EQ(*t, utc(c.want)) << c.layout;
  }
  EXPECT_EQ(*StrftimeParseInLocation("%Y%m%d%H%M%S", "20240305143007", TimeZone::Fixed(3600)), utc(1709649007 - 3600));
  for (const auto& [layout, text] : std::vector<std::pair<std::string, std::string>>{
           {"qvdb-%Y.log", "qvdb-24.log"}, {"%Y-%m", "2024-03x"}, {"%m", "13"}, {"x%Y", "y2024"}, {"%p", "XM"},
           // outside the clock's years (a layout without a year means year 1)
           {"", ""}, {"%H:%M", "10:30"}, {"%Y", "1600"}, {"%Y", "2263"}}) {
    EXPECT_FALSE(StrftimeParseInLocation(layout, text, TimeZone::UTC()).ok()) << layout << " " << text;
  }
}

TEST(PromptTest, OnlyYesWordsAreYes) {
  struct Case {
    std::string input;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"Y\n", true}, {"yes\n", true}, {"YES", true}, {"  y  trailing", true},
                                         {"yep\n", false}, {"n\n", false}, {"", false}, {"\n", false}}) {
    std::istringstream in(c.input);
    EXPECT_EQ(DisplaySupportGenericPrompt("Continue?", in), c.want) << c.input;
  }
}

TEST(PathTest, EnsurePathAndSetupBinaries) {
  EnvGuard g("PATH");
  ::setenv("PATH", "", 1);
  ASSERT_TRUE(EnsurePath("/usr/bin").ok());
  EXPECT_EQ(Getenv("PATH"), "/usr/bin");
  ASSERT_TRUE(EnsurePath("/usr/bin").ok());
  EXPECT_EQ(Getenv("PATH"), "/usr/bin");
  EXPECT_FALSE(EnsurePath("/definitely/not/here").ok());
  ASSERT_TRUE(EnsurePath("/bin").ok());
  EXPECT_EQ(Getenv("PATH"), "/usr/bin:/bin");

  std::string a = "md5sum", b = "no-such-command-qv", c = "stat";
  qv::Status s = SetupBinaries({&a, &b, &c});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(a, "/usr/bin/md5sum");
  EXPECT_EQ(b, "");
  EXPECT_EQ(c, "stat");
  EXPECT_EQ(s.message(),
            "Failed to find no-such-command-qv command in $PATH: exec: \"no-such-command-qv\": executable file not "
            "found in $PATH");
  EXPECT_EQ(CleanPath("/opt//qv/./bin/../bin/"), "/opt/qv/bin");
}

TEST(RunCommandTest, OutputsApartOrMergedAndExitStatus) {
  auto r = RunCommand({"sh", "-c", "cat; echo out; echo err >&2; exit 3"}, CommandOptions{std::string("in\n"), false});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status.message(), "exit status 3");
  EXPECT_EQ(r.result.out, "in\nout\n");
  EXPECT_EQ(r.result.err, "err\n");
  auto m = RunCommand({"sh", "-c", "echo a; echo b >&2"}, CommandOptions{std::nullopt, true});
  EXPECT_TRUE(m.status.ok());
  EXPECT_EQ(m.result.out, "a\nb\n");
  EXPECT_FALSE(RunCommand({"no-such-command-qv"}).started);
}

// A child that writes more than a pipe holds before it reads its input does
// not stall the feeding of that input. (The child gives up after 20 seconds,
// should the two sides ever wait for each other.)
TEST(RunCommandTest, LargeInputAndOutputTogether) {
  std::string input(1 << 20, 'i');
  auto r = RunCommand({"timeout", "20", "sh", "-c", "head -c 1048576 /dev/zero; wc -c"},
                      CommandOptions{input, false});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.result.out.size(), (1u << 20) + 8);
  EXPECT_EQ(r.result.out.substr(1 << 20), "1048576\n");
}

TEST(QVVersionTest, ThreeNumbersAfterTheProductName) {
  EXPECT_EQ(*ParseQVVersion("postgres (Qorvane Database) 7.2.0 build commit:abc\n"), "7.2.0");
  EXPECT_EQ(ParseQVVersion("postgres (PostgreSQL) 15.2").status().message(), "could not find version string");
  EXPECT_FALSE(ParseQVVersion("postgres (Qorvane Database) 7.2").ok());
}

TEST(ReadHostfileTest, EveryLineCountsIncludingTheLastWithoutLineEnd) {
  TempDir d;
  std::string p = d.Write("hosts", "sdw1\n\n  sdw2  \nsdw1\r\nsdw3");
  auto hosts = ReadHostfile(p);
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(std::set<std::string>(hosts->begin(), hosts->end()), (std::set<std::string>{"sdw1", "sdw2", "sdw3"}));
  EXPECT_EQ(hosts->size(), 3u);
  auto missing = ReadHostfile(d.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("ReadHostfile() failed: ", 0), 0u);
}

// A result set built on the client, as libpq would return it.
PGresult* MakeResult(const std::vector<std::string>& cols, const std::vector<std::vector<const char*>>& rows) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> attrs(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    attrs[i] = PGresAttDesc{const_cast<char*>(cols[i].c_str()), 0, 0, 0, 25, -1, -1};
  }
  PQsetResultAttrs(res, static_cast<int>(cols.size()), attrs.data());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < cols.size(); ++c) {
      const char* v = rows[r][c];
      PQsetvalue(res, static_cast<int>(r), static_cast<int>(c), const_cast<char*>(v), v ? static_cast<int>(strlen(v)) : -1);
    }
  }
  return res;
}

TEST(DumpRowsToFileTest, EveryFieldEndsWithTheDelimiterAndNullIsEmpty) {
  TempDir d;
  PGresult* res = MakeResult({"name", "value"}, {{"a", "1"}, {"b", nullptr}, {"", "x|y"}});
  std::string p = d.path() + "/out.txt";
  ASSERT_TRUE(DumpRowsToFile(res, p, '|').ok());
  EXPECT_EQ(ReadFile(p), "name|value|\na|1|\nb||\n|x|y|\n");
  struct stat st;
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // A link planted at the path is not followed.
  std::string link = d.path() + "/link.txt";
  ASSERT_EQ(::symlink((d.path() + "/target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(DumpRowsToFile(res, link, '|').ok());
  EXPECT_FALSE(fs::exists(d.path() + "/target"));

  // The same result through the row readers.
  dbutil::Rows rows(res, nullptr);
  auto table = dbutil::GetResultsArray(rows);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(*table, (std::vector<dbutil::Row>{{"a", "1"}, {"b", ""}, {"", "x|y"}}));
  auto it = dbutil::NewRowIter(rows);
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(it->Columns(), (std::vector<std::string>{"name", "value"}));
  EXPECT_FALSE(it->GetNextRow().ok()) << "a row is read only after Next";
}

TEST(CSVWriterTest, QuotesWhereNeeded) {
  std::ostringstream out;
  CSVWriter w(out);
  w.Write({"plain", "a,b", "say \"hi\"", "", " lead", "two\nlines"});
  w.Flush();
  EXPECT_EQ(out.str(), "plain,\"a,b\",\"say \"\"hi\"\"\",,\" lead\",\"two\nlines\"\n");
}

TEST(BitmaskAndSequenceTest, FlagsAndUniqueNumbers) {
  Bitmask m;
  EXPECT_FALSE(m.IsSet());
  m.AddFlag(0x400 | 0x1000);
  EXPECT_TRUE(m.HasFlag(0xC00));
  m.ClearFlag(0x400);
  EXPECT_FALSE(m.HasFlag(0xC00));
  m.ToggleFlag(0x3000);
  EXPECT_EQ(m.Value(), 0x2000u);

  auto seq = MakeUIntChannelIterator();
  std::vector<std::vector<uint64_t>> got(4);
  {
    std::vector<std::jthread> ts;
    for (auto& g : got) ts.emplace_back([&] { for (int i = 0; i < 1000; ++i) g.push_back(seq->Next()); });
  }
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 0u);
  EXPECT_EQ(*all.rbegin(), 3999u);
}

TEST(ExternalProgramsTest, VersionAdminHomeAndClusterControl) {
  EnvGuard g("PATH");
  TempDir d;
  std::string log = d.path() + "/calls";
  for (const std::string& prog : {std::string("qvstart"), std::string("qvstop")}) {
    std::string p = d.Write(prog, "#!/bin/sh\necho \"" + prog + " $*\" >> " + log + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string pg = d.Write("postgres", "#!/bin/sh\necho \"postgres (Qorvane Database) 7.2.1 build dev\" >&2\n");
  ::chmod(pg.c_str(), 0755);
  ::setenv("PATH", (d.path() + ":" + Getenv("PATH")).c_str(), 1);
  auto v = GetQVVersion();
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(*v, "7.2.1") << "standard error is read too";
  EXPECT_TRUE(dbutil::StartQVDB().ok());
  EXPECT_TRUE(dbutil::StopQVDB().ok());
  EXPECT_EQ(ReadFile(log), "qvstart -a\nqvstop -af\n");
  d.Write("qvstop", "#!/bin/sh\nexit 4\n");
  EXPECT_EQ(dbutil::StopQVDB().message(), "exit status 4");

  auto home = GetQvadminHomeDir();
  if (home.ok()) {
    EXPECT_EQ(home->front(), '/');
  } else {
    EXPECT_EQ(home.status().message().rfind("Unable to determine qvadmin home directory path: \n", 0), 0u);
  }
}

TEST(DefaultOptionsTest, EnvironmentAndKerberos) {
  EnvGuard u("USER"), pu("PGUSER"), pd("PGDATABASE"), ph("PGHOST"), pp("PGPORT"), ps("SSLMODE"), k("PGKRBSRVNAME");
  ::setenv("USER", "alice", 1);
  ::unsetenv("PGUSER");
  ::setenv("PGDATABASE", "", 1);  // set but empty counts as unset
  ::unsetenv("PGHOST");
  ::setenv("PGPORT", "6000", 1);
  ::unsetenv("SSLMODE");
  dbutil::Options o = dbutil::GetDefaultPGOptions();
  EXPECT_EQ(o, (dbutil::Options{{"user", "alice"}, {"host", "localhost"}, {"port", "6000"}, {"dbname", "alice"},
                                {"sslmode", "disable"}}));
  o["password"] = "secret";
  EXPECT_EQ(dbutil::FormatOptions(o), "map[dbname:alice host:localhost password:******** port:6000 sslmode:disable user:alice]");
  ::setenv("PGKRBSRVNAME", "", 1);
  auto db = dbutil::QVDBConnectWithOptions(o, true);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(std::getenv("PGKRBSRVNAME"), nullptr);
  EXPECT_EQ((*db)->options().at("options"), "-c qv_role=utility");
}

TEST(EnvDirsTest, HomeAndQVHOME) {
  EnvGuard h("HOME"), q("QVHOME");
  TempDir d;
  ::setenv("HOME", d.path().c_str(), 1);
  EXPECT_TRUE(GetHomeDir().found);
  ::setenv("HOME", (d.path() + "/gone").c_str(), 1);
  FoundPath gone = GetHomeDir();
  EXPECT_FALSE(gone.found);
  EXPECT_EQ(gone.path, d.path() + "/gone");
  ::unsetenv("HOME");
  EXPECT_EQ(GetHomeDir().path, "");

  ::unsetenv("QVHOME");
  EXPECT_EQ(CheckQVHOME().message(), "$QVHOME is not set in os environment");
  std::string file = d.Write("f", "x");
  ::setenv("QVHOME", file.c_str(), 1);
  EXPECT_EQ(CheckQVHOME().message(), "$QVHOME is set but the path " + file + " is a file and should be a directory\n");
  ::setenv("QVHOME", d.path().c_str(), 1);
  EXPECT_TRUE(CheckQVHOME().ok());
}

}  // namespace
}  // namespace utils
