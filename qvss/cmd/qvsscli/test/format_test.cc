/*
 * Checks the text the client prints (tables, times, progress rows, status lines, dry-run results
 * and masked job files) and two helpers that read its flags. The functions are called directly,
 * without a server or a child process, on messages and strings built in each test and on job files
 * from QV_TESTDATA. Many checks compare whole lines, spaces and tabs included, so a new width or
 * separator in the formatter has to be matched here.
 */
#include "qvss/cmd/qvsscli/format.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An unreadable fixture yields an empty string and no failure of its own.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QV_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

google::protobuf::Timestamp Ts(int64_t s, int32_t n = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(s);
  t.set_nanos(n);
  return t;
}

TEST(JobName, FromFileOrFlag) {
  struct Case {
    std::string file, name, want;
  } cases[] = {
      {"jobs/orders.yaml", "", "orders"}, {"a.b.yml", "", "a.b"}, {"noext", "", "noext"},
      {".yaml", "", ""},                  {"/x/y/.yaml", "", ""}, {"jobs/orders.yaml", "given", "given"},
  };
  // Just the last extension goes, so a.b.yml keeps its inner dot and becomes a.b. A file called
  // .yaml leaves an empty name, and a given name wins over the file.
  for (const auto& c : cases) EXPECT_EQ(determineJobName(c.file, c.name), c.want) << c.file;
}

TEST(KafkaReset, CountsTheFlags) {
  auto none = newKafkaReset({});
  ASSERT_TRUE(none.ok());
  // No flag is not an error: the status is OK and the optional inside is empty, so a caller has to
  // check both levels before using the value.
  EXPECT_FALSE(none->has_value());
  auto ts = newKafkaReset({false, false, "not-checked"});
  ASSERT_TRUE(ts.ok());
  // The timestamp text passes through as it is; this step does not parse it.
  EXPECT_EQ((*ts)->timestamp(), "not-checked");
  auto latest = newKafkaReset({false, true, ""});
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE((*latest)->latest());
  for (ResetFlags two : {ResetFlags{true, true, ""}, ResetFlags{true, false, "1"}, ResetFlags{true, true, "1"}}) {
    auto r = newKafkaReset(two);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "too many force reset flags");
  }
}

TEST(ResultTable, SuccessThenFailed) {
  api::StopJobResponse r;
  auto* s = r.add_success_jobs();
  s->set_job_name("a");
  s->set_job_id("id-a");
  auto* f = r.add_failed_jobs();
  f->set_job_name("b");
  f->set_failed_reason("no such job");
  // The first two columns are 36 wide and Result is 8: "JobName" is 7 characters plus 29 spaces,
  // "id-a" 4 plus 32. The failed job has no id, so its column is 36 spaces. The success line ends
  // in a space because its reason is empty.
  std::string want = std::string("JobName") + std::string(29, ' ') + "JobID" + std::string(31, ' ') + "Result  Reason\n" +
                     "a" + std::string(35, ' ') + "id-a" + std::string(32, ' ') + "success \n" + "b" +
                     std::string(35, ' ') + std::string(36, ' ') + "failed  no such job\n";
  EXPECT_EQ(FormatResp(r.success_jobs(), r.failed_jobs()), want);
}

TEST(ListInstance, Columns) {
  api::Instance in;
  in.set_id("0123456789abcdef0123456789abcdef0123");
  in.set_cluster_id("c1");
  in.set_host("h");
  in.set_port(5000);
  EXPECT_EQ(PortText(in), "5000[grpc]");
  in.set_qvfdistport(8080);
  in.set_debugport(6060);
  EXPECT_EQ(PortText(in), "5000[grpc],8080[qvfdist],6060[debug]");
  // Ports that are zero are left out, so an instance without any gives an empty text and not
  // "0[grpc]".
  EXPECT_EQ(PortText(api::Instance()), "");
  std::string row = ListInstanceRow(in);
  // ClusterId takes the first 18 characters, and the 12 after it hold the first eight of the id
  // plus four spaces.
  EXPECT_EQ(row.substr(18, 12), "01234567    ");
  EXPECT_THAT(row, Not(HasSubstr("89abcdef")));
  struct {
    int64_t s;
    const char* want;
  } ages[] = {{0, "0s"}, {45, "45s"}, {125, "2m5s"}, {3600, "1h0m0s"}, {90061, "25h1m1s"}};
  // Units above the largest non-zero one are dropped, but those below it stay, so 3600 gives
  // 1h0m0s. Hours do not turn into days: 90061 = 25 * 3600 + 60 + 1 gives 25h1m1s.
  for (const auto& a : ages) EXPECT_EQ(AgeText(a.s), a.want);
  EXPECT_EQ(ClusterRoleText(0), "coordinator");
  EXPECT_EQ(ClusterRoleText(1), "worker");
  EXPECT_EQ(ClusterRoleText(7), "unknown");
}

TEST(Times, Layouts) {
  auto t = Ts(1767236645, 123456789);  // 2026-01-01 03:04:05.123456789 UTC
  // The fraction is cut to five digits, not rounded: .123456789 would round to .12346.
  EXPECT_EQ(ProgressTime(&t), "20260101 03:04:05.12345");
  EXPECT_EQ(ProgressTime(nullptr), "19700101 00:00:00.00000");
  EXPECT_EQ(RFC3339Time(t), "2026-01-01T03:04:05.123456789Z");
  // Trailing zeros of the fraction are dropped, so 500000000 nanoseconds print as .5.
  EXPECT_EQ(RFC3339Time(Ts(1767236645, 500000000)), "2026-01-01T03:04:05.5Z");
  auto whole = Ts(1767236645);
  EXPECT_EQ(LongTime(&whole), "2026-01-01 03:04:05 +0000 UTC");
}

// Adds one partition record to r, which keeps ownership of the returned pointer. Equal begin and
// end offsets make a partition without new messages, whatever size and num say.
api::JobProgressRecord* AddRecord(api::GetCurrentProgressResponse* r, int part, int64_t begin, int64_t end,
                                  int64_t size, int64_t num, int64_t start_s, int64_t end_s) {
  auto* p = r->add_partition_records();
  p->mutable_record()->set_partition_id(part);
  p->mutable_record()->set_begin_offset(begin);
  p->mutable_record()->set_end_offset(end);
  *p->mutable_record()->mutable_start_time() = Ts(start_s);
  *p->mutable_record()->mutable_end_time() = Ts(end_s);
  p->set_msg_size(size);
  p->set_msg_num(num);
  return p;
}

TEST(Progress, RowsAndSpeed) {
  api::GetCurrentProgressResponse r;
  r.set_inserted_record_num(7);
  AddRecord(&r, 0, 0, 5, 3072, 5, 100, 102);  // 1536 B/s
  AddRecord(&r, 1, 3, 3, 999, 9, 100, 101);   // nothing new: not shown, not counted
  AddRecord(&r, 2, 0, 1, 1024, 1, 100, 104);
  auto parts = ProgressRows(r, true);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "0    \t\t19700101 00:01:40.00000\t19700101 00:01:42.00000\t0           \t5           \t3072           \t1.50KB/sec");
  EXPECT_THAT(parts[1], HasSubstr("\t1024           \t256B/sec"));
  auto stats = ProgressRows(r, false);
  // Partition 1 is left out of the sums: 5 + 1 = 6 messages and 3072 + 1024 = 4096 bytes. The 7
  // inserted rows come from the response itself and not from the records. A speed of exactly 1024
  // still prints in bytes, while 1536 above became 1.50KB.
  ASSERT_EQ(stats.size(), 1u);
  // First start to last end: 4 s for 4096 bytes.
  EXPECT_EQ(stats[0], "19700101 00:01:40.00000\t19700101 00:01:44.00000\t\t6         \t4096           \t7         \t0         \t1024B/sec");

  api::GetCurrentProgressResponse idle;
  // Offsets and times both stand still. The partition list is empty, but the summary keeps a row
  // of zeros, and its speed must come out as 0 although the elapsed time it would divide by is
  // zero. A response without any records, checked below, gives no summary row at all.
  AddRecord(&idle, 0, 4, 4, 10, 1, 100, 100);
  EXPECT_TRUE(ProgressRows(idle, true).empty());
  auto zero = ProgressRows(idle, false);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_THAT(zero[0], HasSubstr("\t\t0         \t0              \t"));
  EXPECT_THAT(zero[0], HasSubstr("0B/sec"));
  EXPECT_TRUE(ProgressRows(api::GetCurrentProgressResponse(), false).empty());
  EXPECT_EQ(ProgressHeader(false), "StartTime\t\t\tEndTime\t\t\tMsgNum\t\tMsgSize\t\tInsertedRecords\tRejectedRecords\tSpeed");
}

TEST(Status, Line) {
  api::JobStatus s;
  s.set_code(api::JOB_ERROR);
  s.set_msg("boom");
  *s.mutable_time() = Ts(1767236645);
  EXPECT_EQ(StatusLine("j", &s), "Job j, status JOB_ERROR, errmsg [boom], time 2026-01-01T03:04:05Z");
  // A missing status still gives a complete line, with the unspecified code and a marker in place
  // of the time.
  EXPECT_EQ(StatusLine("j", nullptr), "Job j, status JOB_UNSPECIFIED, errmsg [], time (timestamp: nil Timestamp)");
}

TEST(ListJob, RowsFromEitherDialect) {
  api::JobInfo kafka;
  kafka.set_name("k");
  kafka.set_id("id1");
  kafka.mutable_status()->set_code(api::JOB_RUNNING);
  // For a running job the message names the instance, which the Status column shows as "(on
  // instance-2)".
  kafka.mutable_status()->set_msg("instance-2");
  kafka.set_yaml_content(ReadFixture("kafka.yaml"));
  auto row = ListJobFields(kafka);
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(ListJobTable({*row}),
            qv::Sprintf("%-36s%-36s%-16s%-8s%-16s%-16s%-32s%-16s%-8s\n", "JobName", "JobID", "QVHost", "QVPort",
                        "DataBase", "Schema", "Table", "Topic", "Status") +
                qv::Sprintf("%-36s%-36s%-16s%-8d%-16s%-16s%-32s%-16s%-8s\n", "k", "id1", "127.0.0.1", 5432, "shop",
                            "public", "orders", "orders", "JOB_RUNNING(on instance-2)"));

  api::JobInfo file;
  file.mutable_status()->set_code(api::JOB_STOPPED);
  file.set_yaml_content(ReadFixture("file.yaml"));
  row = ListJobFields(file);
  ASSERT_TRUE(row.ok()) << row.status().message();
  // Skips the name and id, which this job leaves unset. A file job has no topic, so the Topic
  // column carries its file address.
  EXPECT_EQ((std::vector<std::string>(row->begin() + 2, row->end())),
            (std::vector<std::string>{"coordinator", "6000", "db", "public", "t", "file:///data/in.csv", "JOB_STOPPED"}));

  api::JobInfo unload;
  unload.set_yaml_content(ReadFixture("unload.yaml"));
  row = ListJobFields(unload);
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ((std::vector<std::string>(row->begin() + 2, row->end())),
            (std::vector<std::string>{"coordinator", "5432", "db", "s", "t1", "", "JOB_UNSPECIFIED"}));

  api::JobInfo bad;
  bad.set_yaml_content("::: not a job");
  EXPECT_FALSE(ListJobFields(bad).ok());
}

// A value as long as its column or longer widens the column for every row,
// so each column starts at one offset on every line: the job list and the
// result table alike.
TEST(Tables, LongValuesKeepColumnsAligned) {
  // The name has 40 characters for a column of 36 and the topic 47 for one of 16. The ids of 36
  // characters fill their column exactly, the case in which no space would be left before the next
  // value.
  const std::string longName(40, 'n'), longTopic = "file:///data/" + std::string(30, 'x') + ".csv";
  api::StopJobResponse r;
  auto* ok = r.add_success_jobs();
  ok->set_job_name(longName);
  ok->set_job_id("id-a");
  auto* f = r.add_failed_jobs();
  f->set_job_name("b");
  f->set_job_id(std::string(36, 'i'));
  f->set_failed_reason("no such job");
  struct {
    std::string table;
    std::vector<const char*> columns;
  } tables[] = {
      {ListJobTable({{longName, "id1", "h", "5432", "db", "public", "t", longTopic, "JOB_RUNNING"},
                     {"short", std::string(36, 'i'), "h", "5432", "db", "public", "t", "x", "JOB_STOPPED"}}),
       {"JobID", "QVHost", "Topic", "Status"}},
      {FormatResp(r.success_jobs(), r.failed_jobs()), {"JobID", "Result"}},
  };
  for (const auto& t : tables) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = t.table.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(t.table.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 3u) << t.table;
    for (const char* field : t.columns) {
      size_t col = lines[0].find(field);
      ASSERT_NE(col, std::string::npos);
      for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), col) << field << "\n" << t.table;
        // A space just before the header's offset and a non-space at it together prove that the
        // value starts there. col - 1 is valid because the first column is not among those
        // checked.
        EXPECT_EQ(lines[i][col - 1], ' ') << field << " in line " << i << "\n" << t.table;
        EXPECT_NE(lines[i][col], ' ') << field << " in line " << i << "\n" << t.table;
      }
    }
  }
}

// Columns line up on a terminal: a column starts at the same display
// column in every row, whatever characters the values before it hold.
TEST(Tables, ColumnsAlignByDisplayWidth) {
  EXPECT_EQ(DisplayWidth("muller"), 6u);
  EXPECT_EQ(DisplayWidth("m\xc3\xbcller"), 6u);          // ü, two bytes
  EXPECT_EQ(DisplayWidth("mu\xcc\x88ller"), 6u);         // u and a combining diaeresis
  EXPECT_EQ(DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4u);  // two wide characters
  EXPECT_EQ(DisplayWidth("a\xff" "b"), 3u);                  // a stray byte takes a column
  const std::vector<std::string> names = {"muller", "m\xc3\xbcller", "mu\xcc\x88ller",
                                          "\xe6\x97\xa5\xe6\x9c\xac-orders"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& n : names) rows.push_back({n, "id-" + n.substr(0, 1), "h", "5432", "db", "public", "t", "x", "JOB_RUNNING"});
  const std::string table = ListJobTable(rows);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(table.substr(at, nl - at));
  ASSERT_EQ(lines.size(), names.size() + 1) << table;
  // The header is plain ASCII, so its byte offset is also its display column. In the rows the two
  // can differ, which is why the text before the id is measured with DisplayWidth.
  const size_t col = lines[0].find("JobID");
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t id = lines[i].find("id-");
    ASSERT_NE(id, std::string::npos) << lines[i];
    EXPECT_EQ(DisplayWidth(lines[i].substr(0, id)), col) << lines[i];
  }
}

TEST(DryRun, ObjectText) {
  auto o = ParseDryRunObject("jobid: abc\njobname: orders\njobtype: kafka-source\nresult: |\n  BEGIN;\n  COMMIT;\n");
  ASSERT_TRUE(o.ok());
  // The key "result" disappears and its block is printed as it stands, followed by one more line
  // end that separates it from the next object.
  EXPECT_EQ(o->ToString(), "jobid: abc\njobname: orders\njobtype: kafka-source\nBEGIN;\nCOMMIT;\n\n");
  EXPECT_FALSE(ParseDryRunObject("[1, 2").ok());
}

TEST(Mask, EverySecretValue) {
  // Secrets appear here as plain and quoted values, under dotted keys, as a block on the next
  // line, as a list below its key and inside a flow map. nested_Token also checks that the key is
  // matched without regard to case. Ordinary values such as group.id must survive, or the masked
  // text would be of no use.
  std::string yaml =
      "PASSWORD: pw1\n"
      "KAFKA:\n"
      "  PROPERTIES:\n"
      "    sasl.password: \"pw2\"\n"
      "    ssl.key.password: pw3\n"
      "    group.id: g1\n"
      "s3:\n"
      "  secret: pw4\n"
      "  token: |\n"
      "    pw5\n"
      "  nested_Token:\n"
      "    - pw6\n"
      "  flow: {db_password: pw7, user: u}\n";
  std::string masked = MaskJobSecrets(yaml);
  for (const char* secret : {"pw1", "pw2", "pw3", "pw4", "pw5", "pw6", "pw7"}) EXPECT_THAT(masked, Not(HasSubstr(secret)));
  EXPECT_THAT(masked, HasSubstr("g1"));
  EXPECT_THAT(masked, HasSubstr("u"));
  // Text that is not YAML is still masked line by line.
  std::string broken = MaskJobSecrets("password: pw8\n  - : [\n");
  EXPECT_THAT(broken, Not(HasSubstr("pw8")));
}

}  // namespace
}  // namespace cmd
