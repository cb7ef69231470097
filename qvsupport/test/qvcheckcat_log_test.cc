// qvcheckcat on checker logs, run as the real program: the front's checks,
// the split action and the pgclass_extra action's scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <map>

#include "program_runner.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Every regular file below `dir`, by relative path, with its content.
Tree ReadTree(const std::string& dir) {
  Tree t;
  // A missing directory reads as an empty tree. Empty directories leave no entry either, so tests
  // that care about a directory itself ask fs::exists.
  if (!fs::exists(dir)) return t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) t[fs::relative(e.path(), dir).string()] = Program::Read(e.path().string());
  }
  return t;
}

// Gives each test a scratch directory with the input logs at its top and the program's working
// directory in work/ below. Relative -outdir values therefore land under work/, and output that
// strays upwards shows up beside the logs.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvcheckcat_log_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    work_ = dir_ + "/work";
    fs::create_directory(work_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteLog(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // A std::string is streamed by its full length, so a NUL inside the text reaches the file too.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Runs qvcheckcat in the work directory.
  ProgramRun Run(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    // The tool's name has to be the first argument; args is taken by value, so the caller's list
    // is not changed.
    args.insert(args.begin(), "qvcheckcat");
    return prog_.Run(args, {}, work_, input);
  }

  // One program serves all runs of a test; its destructor removes their log files from /tmp.
  Program prog_;
  std::string dir_, work_;
};

// A log line of the checker with its time stamp.
std::string L(const std::string& ts, const std::string& text) { return ts + ":000001 qvcheckcat:cdw:qvadmin-" + text + "\n"; }

// These 14 names are the total behind the expected "out of 14" messages, and in the split test
// each one becomes a file name in alpha's directory. Adding a name here also changes the counts
// spelled out in the fixture and in the expected messages.
const std::vector<std::string> kAllChecks = {
    "unique_index_violation", "duplicate",  "missing_extraneous", "inconsistent",        "foreign_key",
    "acl",                    "pgclass",    "namespace",          "distribution_policy", "dependency",
    "owner",                  "part_integrity", "part_constraint", "orphaned_toast_tables"};

// A summary before any section; "alpha" runs all 14 checks; "beta" starts a
// check before its first time stamp, runs "owner" twice and reports an
// issue; "gamma" reports none.
std::string SplitFixture() {
  // No database has been named yet at this point, so none of these lines may turn up in the output
  // tree.
  std::string s = "SUMMARY REPORT\n=====\nCompleted 0 test(s)\nFound 1 catalog issue(s)\nstray summary line\n";
  // The stamp of this line is not the one that names the directory: the expected name is
  // alpha-20240101:10:00:00, from the first stamped line after it.
  s += L("20240101:09:59:59", "[INFO]:-Connected as user 'qvadmin' to database 'alpha', port '5432'");
  for (const std::string& c : kAllChecks) {
    s += L("20240101:10:00:00", "[INFO]:-Performing test '" + c + "'");
    s += L("20240101:10:00:01", "[INFO]:-" + c + " ran");
    // The only alpha check with an error, so with -errorsonly 13 of its 14 files are expected to
    // be empty and acl to hold this one line.
    if (c == "acl") s += L("20240101:10:00:02", "[ERROR]:-acl is broken");
  }
  s += L("20240101:10:00:03", "[INFO]:-Check complete");
  // Stands between the end of the checks and the summary, and is expected in no output file.
  s += "dropped after check complete\n";
  s += "SUMMARY REPORT\n=====\nCompleted 14 test(s)\nFound no catalog issue\nalpha summary tail\n";
  s += "Connected as user 'qvadmin' to database 'beta', port '5432'\n";
  // The section and its first check both open without a stamp. The directory name has to wait for
  // the next line, which gives beta-20240102:11:00:00, and the acl lines must still be kept.
  s += "Performing test 'acl'\n";
  s += L("20240102:11:00:00", "[INFO]:-acl first line");
  s += "  | acl table row |\n";
  s += "plain acl line\n";
  s += L("20240102:11:00:01", "[INFO]:-Performing test 'owner'");
  s += L("20240102:11:00:02", "[WARNING]:-owner warn");
  // The repeated name must not overwrite or extend the first result: "owner warn" stays in owner,
  // and what follows here goes to owner_.
  s += L("20240102:11:00:03", "[INFO]:-Performing test 'owner'");
  s += L("20240102:11:00:04", "[FAIL]:-owner second");
  s += "SUMMARY REPORT\n=====\nCompleted 2 test(s)\nFound 1 catalog issue(s)\nbeta detail\n";
  // As with alpha, the stamp of the next line counts, so the directory is gamma-20240103:12:00:01.
  s += L("20240103:12:00:00", "[INFO]:-Connected as user 'qvadmin' to database 'gamma', port '5432'");
  s += L("20240103:12:00:01", "[INFO]:-Performing test 'namespace'");
  s += L("20240103:12:00:02", "[INFO]:-namespace ok");
  s += "SUMMARY REPORT\n=====\nCompleted 1 test(s)\nFound no catalog issue\n";
  return s;
}

// Splits the same log twice, with and without -errorsonly, and compares the whole output tree with
// a map built by hand. The messages on the console are the same in both modes.
TEST_F(LogTest, SplitCutsSectionsChecksAndSummaries) {
  std::string log = WriteLog("checker.log", SplitFixture());
  for (bool errorsOnly : {false, true}) {
    SCOPED_TRACE(errorsOnly ? "-errorsonly" : "all lines");
    // An output directory that already exists is refused, so the second pass needs a work
    // directory without the "out" of the first.
    fs::remove_all(work_);
    fs::create_directory(work_);
    std::vector<std::string> args = {"-split", "-infile", log, "-outdir", "out"};
    if (errorsOnly) args.push_back("-errorsonly");
    ProgramRun r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Output written in directory out/"), std::string::npos);
    EXPECT_NE(r.out.find("Done."), std::string::npos);
    EXPECT_NE(r.out.find("[alpha-20240101:10:00:00] -> found 14 out of 14 qvcheckcat tests in file (OFFLINE mode "
                         "qvcheckcat execution)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[beta-20240102:11:00:00] -> found 2 out of 14 qvcheckcat tests in file (ONLINE or SINGLE "
                         "mode qvcheckcat execution)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Test 'owner' already marked as done!"), std::string::npos);

    Tree want;
    const std::string a = "alpha-20240101:10:00:00/", b = "beta-20240102:11:00:00/", g = "gamma-20240103:12:00:01/";
    for (const std::string& c : kAllChecks) {
      // The "Performing test" line itself is not part of a check's output. With -errorsonly the
      // INFO line goes as well, yet the file is still expected, with empty content.
      std::string body = errorsOnly ? "" : L("20240101:10:00:01", "[INFO]:-" + c + " ran");
      if (c == "acl") body += L("20240101:10:00:02", "[ERROR]:-acl is broken");
      want[a + c] = body;
    }
    if (errorsOnly) {
      want[a + "summary_report"] = "";  // "Found no catalog issue" ends the section
      // The filter keeps the table row, which carries no severity, but drops "plain acl line" and
      // the INFO line.
      want[b + "acl"] = "  | acl table row |\n";
      want[b + "owner"] = L("20240102:11:00:02", "[WARNING]:-owner warn");
      want[b + "owner_"] = L("20240102:11:00:04", "[FAIL]:-owner second");
      // The heading lines up to and including "Found 1 catalog issue(s)" are filtered out; only
      // the detail after them stays.
      want[b + "summary_report"] = "beta detail\n";
      want[g + "namespace"] = "";
      want[g + "summary_report"] = "";
    } else {
      // The "SUMMARY REPORT" line only opens the section and is not stored, so the file starts at
      // the "=====" line.
      want[a + "summary_report"] = "=====\nCompleted 14 test(s)\nFound no catalog issue\nalpha summary tail\n";
      want[b + "acl"] = L("20240102:11:00:00", "[INFO]:-acl first line") + "  | acl table row |\nplain acl line\n";
      want[b + "owner"] = L("20240102:11:00:02", "[WARNING]:-owner warn");
      want[b + "owner_"] = L("20240102:11:00:04", "[FAIL]:-owner second");
      want[b + "summary_report"] = "=====\nCompleted 2 test(s)\nFound 1 catalog issue(s)\nbeta detail\n";
      want[g + "namespace"] = L("20240103:12:00:02", "[INFO]:-namespace ok");
      want[g + "summary_report"] = "=====\nCompleted 1 test(s)\nFound no catalog issue\n";
    }
    // Comparing whole maps catches a file too many as well as one missing or one with wrong
    // content.
    EXPECT_EQ(ReadTree(work_ + "/out"), want);
    // The summary before any section belongs to no database: it is never
    // written outside the output directory.
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(work_)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{"out"});
  }
}

// Database and check names from the log become directory and file names, so a name holding a
// slash, ".." or a NUL must make the run fail with a "refusing" message. Nothing may appear
// outside the chosen output directory, whether in work/ or a level above it.
TEST_F(LogTest, SplitRefusesNamesThatAreNotOneFileName) {
  // The last entry passes its length, 50, because building a string from the bare literal would
  // stop at the NUL after "d" and lose the rest of the line.
  for (const std::string& bad : {
           "Connected as user 'u' to database '../x', port '1'\n" + L("20240101:10:00:00", "x"),
           "Connected as user 'u' to database 'a/b', port '1'\n" + L("20240101:10:00:00", "x"),
           "Connected as user 'u' to database '..', port '1'\n" + L("20240101:10:00:00", "x"),
           "Connected as user 'u' to database 'db', port '1'\n" + L("20240101:10:00:00", "Performing test '../evil'"),
           "Connected as user 'u' to database 'db', port '1'\n" + L("20240101:10:00:00", "Performing test 'a/b'"),
           // A NUL ends the name where the system reads it.
           std::string("Connected as user 'u' to database 'd\0b', port '1'\n", 50) + L("20240101:10:00:00", "x"),
       }) {
    SCOPED_TRACE(bad);
    fs::remove_all(work_);
    fs::create_directory(work_);
    fs::create_directory(work_ + "/out");  // the tree exists: anything escaping it would show beside it
    std::string log = WriteLog("bad.log", bad);
    // The output directory sits one level below out/, so a single ".." is noticed: the database
    // '../x' would give out/x-20240101:10:00:00, which the loop below reports because it does not
    // begin with out/split.
    ProgramRun r = Run({"-split", "-infile", log, "-outdir", "out/split"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("refusing"), std::string::npos) << r.out;
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      std::string rel = fs::relative(e.path(), work_).string();
      if (rel != "out" && rel.rfind("out/split", 0) != 0) outside.push_back(rel);
    }
    // The message is evaluated only when the expectation fails, and then outside has a first
    // element.
    EXPECT_TRUE(outside.empty()) << outside[0];
    // Looks one level further up, where only the work directory and the input log belong.
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "work" || n == "bad.log") << n;
    }
  }
}

// Runs a table of command lines against exit status and message, then checks which output
// directories exist. The later checks rely on the directory names used in the table, so o1 to o5
// must stay distinct.
TEST_F(LogTest, FrontChoosesTheActionAndChecksInputAndOutput) {
  // A stamped line with no database section: a valid input that yields nothing to write.
  std::string log = WriteLog("c.log", L("20240101:10:00:00", "nothing"));
  // A section with a check is written before the read fails.
  std::string overlong = WriteLog("long.log", "Connected as user 'u' to database 'db', port '1'\n" +
                                                  L("20240101:10:00:00", "Performing test 'acl'") + "first\n" +
                                                  std::string(70000, 'x') + "\n");
  // Has to exist before the table runs, for the case that expects "taken" to be refused as an
  // output directory.
  fs::create_directory(work_ + "/taken");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in the output
  } cases[] = {
      {{}, 0, "COMMANDS:"},
      {{"-split"}, 1, "No input file specified"},
      {{"-split", "-infile", dir_ + "/none.log"}, 1, "Input file '" + dir_ + "/none.log' does not exist"},
      {{"-pgclass_extra", "-a"}, 1, "Input file or input dir not specified ('', '')"},
      {{"-pgclass_extra", "-a", "-indir", dir_ + "/nodir"}, 1, "Input dir '" + dir_ + "/nodir' does not exist"},
      {{"-split", "-infile", log, "-outdir", "taken"}, 1,
       "Output directory 'taken' exists. Please remove it or choose another directory."},
      // -depfix and -split together run split, which needs no database.
      {{"-depfix", "-split", "-infile", log, "-outdir", "o1"}, 0, "Output written in directory o1/"},
      {{"-depshow", "-outdir", "o2"}, 1, "No database specified on command line (-db <dbname>) and PGDATABASE is empty."},
      // A line beyond the reader's 64 KiB is a read failure, not a cut line.
      {{"-split", "-infile", overlong, "-outdir", "o5"}, 1, "token too long"},
      // The repair actions ask first; no answer is no.
      {{"-pgclass_extra", "-infile", log, "-outdir", "o3"}, 1, "Canceling pgclass_extra due to user request"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = {"qvcheckcat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Calls the program directly because the fixture's Run passes no environment. PGDATABASE must
    // be removed, or a value set where the tests run would spoil the case that expects it to be
    // empty. Standard input stays empty, which is the missing answer to the prompt.
    ProgramRun r = prog_.Run(args, {{"PGDATABASE", std::nullopt}}, work_);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  // A run refused for want of a database, or cancelled at the prompt, must not have created its
  // output directory.
  EXPECT_FALSE(fs::exists(work_ + "/o2"));
  EXPECT_FALSE(fs::exists(work_ + "/o3"));
  EXPECT_FALSE(fs::exists(work_ + "/o5")) << "a failed split leaves its partial output";
  // The prompt says yes: the action runs.
  ProgramRun yes = Run({"-pgclass_extra", "-infile", log, "-outdir", "o4"}, "yes\n");
  // The log holds no findings, so success here shows that the answer was accepted, not that
  // scripts were written.
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_NE(yes.out.find("Do you still wish to continue ?"), std::string::npos);
  // Without -outdir the name is made from the action, the input's base name
  // and the time (a log without time stamps creates no directory in it).
  ProgramRun def = Run({"-split", "-infile", log});
  EXPECT_EQ(def.status, 0) << def.out;
  const std::string head = "Output written in directory qvcheckcat-split-c.log-";
  size_t at = def.out.find(head);
  ASSERT_NE(at, std::string::npos) << def.out;
  // The name ends in a stamp of 15 characters and a slash: eight characters, a dash at index 8,
  // six more, and the slash at index 15.
  std::string stamp = def.out.substr(at + head.size(), 16);
  EXPECT_EQ(stamp.size(), 16u);
  EXPECT_EQ(stamp[8], '-') << stamp;
  EXPECT_EQ(stamp[15], '/') << stamp;
  // The split into o1 succeeded and named the directory in its message, but a log without sections
  // gives no files, so the directory was not made.
  EXPECT_FALSE(fs::exists(work_ + "/o1"));
}

// The repair-script frame for one instance.
std::string Script(const std::string& host, int port, const std::string& db, const std::string& body) {
  // The quoting is part of what is tested. The shell turns 'dbname='\''sales'\''' into the single
  // argument dbname='sales', and the quotes around EOF stop it from expanding anything in the SQL
  // body.
  return "#!/bin/sh\nPGOPTIONS='-c qv_role=utility' psql -a -h '" + host + "' -p " + std::to_string(port) + " -d 'dbname='\\''" + db +
         "'\\''' <<'EOF'\n" + body + "EOF\n";
}

std::string Finding(const std::string& oid, const std::string& name, const std::string& test, const std::string& on) {
  // Builds one entry of a summary report. `on` lists the instances as "name (host:port)" and must
  // begin with a space, since the text before it ends in "on".
  return "Relation oid: " + oid + "\nRelation name: " + name + "\n\n\nSome header line\nName of test which found this issue: " +
         test + "\nExtra relation metadata for {'oid': " + oid + "} on" + on + "\n\n";
}

// Checks which findings lead to a DROP statement and how these are grouped into files, first from
// a whole log, then from directories laid out like the split action's output. The last part covers
// how the database is read from a directory name.
TEST_F(LogTest, PgclassExtraWritesOneDropScriptPerInstance) {
  const std::string mx = "missing_extraneous_pg_class";
  std::string s;
  s += L("20240101:09:59:59", "[INFO]:-Connected as user 'qvadmin' to database 'sales', port '5432'");
  s += L("20240101:10:00:00", "[INFO]:-Performing test 'missing_extraneous'");
  s += Finding("1", "public.outside_summary", mx, " seg0 (sdw1:40000)");  // not in the summary: ignored
  s += "SUMMARY REPORT\n";
  // One finding on three instances: the same statement is expected in seg0.sh, seg1.sh and
  // coordinator.sh, each script with its own host and port.
  s += Finding("16384", "public.t1", mx, " seg0 (sdw1:40000) seg1 (sdw2:40001) coordinator (cdw:5432)");
  // Relations in these four schemas must never be dropped, so oid 16385 leaves no trace in the
  // expected tree.
  for (const std::string& sys : {"pg_catalog.x", "pg_temp_3.x", "qv_toolkit.x", "information_schema.x"}) {
    s += Finding("16385", sys, mx, " seg0 (sdw1:40000)");
  }
  // Same instance as t1 on seg0, so its statement follows t1's in seg0.sh instead of starting a
  // new script.
  s += Finding("16386", "public.t2", mx, " seg0 (sdw1:40000)");
  // Reported by a different test, so no DROP is expected although the relation is an ordinary one.
  s += Finding("16387", "public.other_test", "duplicate", " seg0 (sdw1:40000)");
  // Another instance named seg0: a script of its own.
  s += Finding("16388", "odd sch\"ema.ta ble\"x", mx, " seg0 (h$(touch pwned);x:40009)");
  s += L("20240102:09:59:59", "[INFO]:-Connected as user 'qvadmin' to database 'hr', port '5432'");
  s += L("20240102:10:00:00", "[INFO]:-starting");
  s += "SUMMARY REPORT\n";
  s += Finding("17000", "hr.people", mx, " seg1 (sdw2:40001)");
  // A database without findings gets no directory at all, which is checked after the tree
  // comparison.
  s += L("20240103:09:59:59", "[INFO]:-Connected as user 'qvadmin' to database 'clean', port '5432'");
  s += L("20240103:10:00:00", "[INFO]:-starting");
  s += "SUMMARY REPORT\nFound no catalog issue\n";
  std::string log = WriteLog("pg.log", s);
  // -a answers the prompt in advance; with the empty standard input used here the run would
  // otherwise be cancelled.
  ProgramRun r = Run({"-pgclass_extra", "-a", "-infile", log, "-outdir", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Done."), std::string::npos);
  const std::string sa = "sales-20240101:10:00:00/", hr = "hr-20240102:10:00:00/";
  Tree want = {
      {sa + "seg0.sh", Script("sdw1", 40000, "sales",
                              "DROP TABLE IF EXISTS \"public\".\"t1\" CASCADE;\nDROP TABLE IF EXISTS \"public\".\"t2\" "
                              "CASCADE;\n")},
      {sa + "seg0_.sh", Script("h$(touch pwned);x", 40009, "sales",
                               "DROP TABLE IF EXISTS \"odd sch\"\"ema\".\"ta ble\"\"x\" CASCADE;\n")},
      {sa + "seg1.sh", Script("sdw2", 40001, "sales", "DROP TABLE IF EXISTS \"public\".\"t1\" CASCADE;\n")},
      {sa + "coordinator.sh", Script("cdw", 5432, "sales", "DROP TABLE IF EXISTS \"public\".\"t1\" CASCADE;\n")},
      {hr + "seg1.sh", Script("sdw2", 40001, "hr", "DROP TABLE IF EXISTS \"hr\".\"people\" CASCADE;\n")},
  };
  EXPECT_EQ(ReadTree(work_ + "/out"), want);
  EXPECT_FALSE(fs::exists(work_ + "/out/clean-20240103:10:00:00"));
  // The scripts are plain files for review, not executables.
  struct stat st;
  ASSERT_EQ(::stat((work_ + "/out/" + sa + "seg0.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // A database directory of the split action as input: only its summary
  // report is read, and the output directory takes its name.
  std::string in = dir_ + "/split/sales-20240101:10:00:00";
  fs::create_directories(in);
  std::ofstream(in + "/summary_report") << Finding("16384", "public.t1", mx, " seg0 (sdw1:40000)");
  // The path ends in a slash, and the database must still be read from the last component: the
  // message below names 'hr'.
  std::string empty = dir_ + "/split/hr-20240102:10:00:00/";
  fs::create_directories(empty);
  std::ofstream(empty + "summary_report") << "Found no catalog issue\n";
  ProgramRun d = Run({"-pgclass_extra", "-a", "-indir", in, "-outdir", "fromdir"});
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(ReadTree(work_ + "/fromdir"),
            (Tree{{sa + "seg0.sh", Script("sdw1", 40000, "sales", "DROP TABLE IF EXISTS \"public\".\"t1\" CASCADE;\n")}}));
  ProgramRun n = Run({"-pgclass_extra", "-a", "-indir", empty, "-outdir", "nothing"});
  // Having nothing to dump is a success, and the output directory is not created.
  EXPECT_EQ(n.status, 0) << n.out;
  EXPECT_NE(n.out.find("Nothing to dump for database 'hr'"), std::string::npos) << n.out;
  EXPECT_FALSE(fs::exists(work_ + "/nothing"));

  // The database is all of the name before the time stamp, dashes and all;
  // a directory whose name holds no time stamp is refused.
  struct Case {
    std::string dir, want_db;  // empty want_db: refused
  } cases[] = {{"sales-2024-20240101:10:00:00", "sales-2024"},
               {"a-b-c-20240101:10:00:00", "a-b-c"},
               {"sales-2024", ""},
               {"sales", ""}};
  int k = 0;
  for (const auto& c : cases) {
    std::string dir = dir_ + "/split/" + c.dir;
    fs::create_directories(dir);
    std::ofstream(dir + "/summary_report") << Finding("16384", "public.t1", mx, " seg0 (sdw1:40000)");
    // Each case writes to a directory of its own, named0, named1 and so on, because one that
    // already exists would be refused.
    std::string out = "named" + std::to_string(k++);
    ProgramRun r = Run({"-pgclass_extra", "-a", "-indir", dir, "-outdir", out});
    if (c.want_db.empty()) {
      EXPECT_EQ(r.status, 1) << c.dir << "\n" << r.out;
      EXPECT_NE(r.out.find("cannot tell the database from the directory name \"" + c.dir + "\""), std::string::npos)
          << r.out;
      EXPECT_FALSE(fs::exists(work_ + "/" + out)) << c.dir;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.dir << "\n" << r.out;
    // The subdirectory keeps the full input name while the script connects to the database alone:
    // a-b-c-20240101:10:00:00 goes with a-b-c.
    EXPECT_EQ(ReadTree(work_ + "/" + out),
              (Tree{{c.dir + "/seg0.sh",
                     Script("sdw1", 40000, c.want_db, "DROP TABLE IF EXISTS \"public\".\"t1\" CASCADE;\n")}}))
        << c.dir;
  }
}

}  // namespace
}  // namespace qvsupport_test
