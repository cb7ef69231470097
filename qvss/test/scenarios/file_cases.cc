// File jobs (URL, glob, EXEC) across the value formats and load modes, the
// data API through `qvsscli put`, and unload jobs to CSV and JSON lines.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "qv/sprintf.h"

#include "qvss/test/scenarios/jobs.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {
namespace {

const char* kTable = "CREATE TABLE {name}(k int, v text)";
const char* kIds = "SELECT coalesce(string_agg(k::text, ',' ORDER BY k), '') FROM {name}";

// A FILE job of the upper-case dialect: SOURCE lines, VALUE lines, further
// INPUT lines and OUTPUT lines below TABLE.
std::string V2File(const std::string& source, const std::string& value, const std::string& input = "",
                   const std::string& output = "", const std::string& version = "2") {
  return V2Head(version) + "FILE:\n  INPUT:\n    SOURCE:\n" + source + "    VALUE:\n" + value + input +
         "  OUTPUT:\n    TABLE: {name}\n" + output;
}
std::string Url(const std::string& file) { return "      URL: file://{dir}/" + file + "\n"; }
std::string Csv() { return V2Columns() + "      FORMAT: csv\n"; }

// A V3 file source job: the target's table lines, the source's lines.
std::string V3File(const std::string& source, const std::string& content, const std::string& table = "",
                   const std::string& qvdb = "") {
  return V3Target(table, qvdb) + "sources:\n  - file:\n" + source + "      content:\n" + content;
}
std::string V3Uri(const std::string& pattern) { return "      uri:\n        - file://{dir}/" + pattern + "\n"; }
std::string V3Csv() { return "        csv:\n" + V3Columns(); }

// Files below the case's directory.
std::function<std::string(Env&, const std::string&, const std::string&)> Files(
    std::vector<std::pair<std::string, std::string>> files) {
  return [files](Env&, const std::string&, const std::string& dir) {
    for (const auto& [name, text] : files) {
      std::string e = WriteFile(dir + "/" + name, text);
      if (!e.empty()) return e;
    }
    return std::string();
  };
}

// Checks that no process whose pid is listed in the case's file `pids` is
// alive (within 10 s) as the `sleep` the case's command started; those
// still alive are killed.
std::function<std::string(Env&, const std::string&, const std::string&)> NoneAlive(const std::string& pids) {
  return [pids](Env&, const std::string&, const std::string& dir) {
    std::vector<pid_t> listed;
    std::ifstream in(dir + "/" + pids);
    for (pid_t p; in >> p;) listed.push_back(p);
    if (listed.empty()) return "no pid in " + pids;
    auto alive = [&] {
      std::vector<pid_t> out;
      for (pid_t p : listed) {
        std::ifstream cmd("/proc/" + std::to_string(p) + "/cmdline");
        std::string argv0;
        if (std::getline(cmd, argv0, '\0') && argv0 == "sleep") out.push_back(p);
      }
      return out;
    };
    for (int i = 0; i < 100 && !alive().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string left;
    for (pid_t p : alive()) {
      left += " " + std::to_string(p);
      kill(p, SIGKILL);
    }
    return left.empty() ? std::string() : "still alive:" + left;
  };
}

// Files written by an Avro library of its own (avsc/make_fixtures.js), copied
// below the case's directory.
std::function<std::string(Env&, const std::string&, const std::string&)> AvscFixture(const std::string& file) {
  return [file](Env&, const std::string&, const std::string& dir) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/qvss/test/scenarios/avsc/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return "cannot read the fixture " + file;
    return WriteFile(dir + "/" + file, text.str());
  };
}
std::string AvroDoc() { return "      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: avro\n"; }

// A file job of one of the twelve-record containers (id, s) into (k, v),
// with room for rejected rows.
std::string TwelveJob(const std::string& file) {
  return V2File(Url(file), AvroDoc(), "    ERROR_LIMIT: 10\n",
                "    MAPPING:\n      k: (doc->>'id')::int\n      v: doc->>'s'\n");
}
// A twelve-record container whose block 2 (records 4 to 6) is damaged: its
// records are rejected, the other nine loaded.
Case TwelveLosingBlockTwo(const std::string& name, const std::string& file) {
  Case c;
  c.name = name;
  c.sql = kTable;
  c.job = TwelveJob(file);
  c.input = AvscFixture(file);
  c.check = kIds;
  c.want = "1,2,3,7,8,9,10,11,12";
  c.log = "inserted 9, rejected 3";
  return c;
}

// Rows "i,value i" for i in 1..n.
std::string NumberedRows(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",value " + std::to_string(i) + "\n";
  return text;
}
// The count and the sum of k of {name}.
const char* kCountSum = "SELECT count(*) || ',' || coalesce(sum(k), 0) || ',' || count(DISTINCT k) FROM {name}";

// A stop while the load's statement runs cancels it: the statement reads
// no further than the stop (each row it maps is counted by the sequence
// {name}_seen, and while {name}_ctl says slow, each takes 10 ms, so that
// the whole input would take over 30 s), nothing is loaded, and the next
// start loads the input once.
std::string StopCancelsStatement(Env& env, const std::string& name, const std::string&) {
  const std::string seen = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + name + "_seen";
  auto [rc, out] = env.Cli({"start", name});
  if (rc != 0) return "start: " + out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string v;
  while ((v = env.Query(seen)) == "0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (v == "0" || v.find("error") != std::string::npos) return "the statement never read a row: " + v;
  auto t0 = std::chrono::steady_clock::now();
  std::tie(rc, out) = env.Cli({"stop", name});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) return "stop: " + out;
  std::printf("  %s: the stop answered in %.1f s\n", name.c_str(), took);
  const std::string read = env.Query(seen);
  if (std::atoll(read.c_str()) >= 3000)
    return "the statement read on through all 3000 rows after the stop (" + read + " read, the stop took " +
           std::to_string(took) + " s)";
  if (std::string active = env.Query("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                     "'%" + name + "_slow(%' AND pid <> pg_backend_pid()");
      active != "0")
    return "the load's statement still runs after the stop answered: " + active;
  auto [src, sout] = env.Cli({"status", name});
  if (sout.find("status JOB_STOPPED") == std::string::npos) return "status after the stop: " + sout;
  if (std::string n = env.Query("SELECT count(*) FROM " + name); n != "0") return "rows after the stop: " + n;
  if (std::string r = env.Query("UPDATE " + name + "_ctl SET slow = false; SELECT 'ok'"); r != "ok") return r;
  std::tie(rc, out) = env.Cli({"start", name});
  if (rc != 0) return "the start after the stop: " + out;
  std::tie(rc, out) = env.Cli({"wait", name});
  if (rc != 0) return "the run after the stop: " + out;
  return "";
}

// twelve.avro changed by `change` (given the file and the offsets just past
// each of its sync markers), as `file` below the case's directory.
std::function<std::string(Env&, const std::string&, const std::string&)> TwelveChanged(
    const std::string& file, std::function<std::string(const std::string&, const std::vector<size_t>&)> change) {
  return [file, change](Env&, const std::string&, const std::string& dir) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/qvss/test/scenarios/avsc/twelve.avro", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string whole = text.str();
    if (!in || whole.size() < 16) return std::string("cannot read the fixture twelve.avro");
    const std::string sync = whole.substr(whole.size() - 16);
    std::vector<size_t> ends;
    for (size_t at = whole.find(sync); at != std::string::npos; at = whole.find(sync, at + 1)) ends.push_back(at + 16);
    // The header's marker and one after each of the four blocks.
    if (ends.size() != 5) return "twelve.avro has " + std::to_string(ends.size()) + " sync markers, not 5";
    return WriteFile(dir + "/" + file, change(whole, ends));
  };
}

// A data-API put of `data` in `format` ("CSV" or "DELIMITED") into {name};
// with `err_limit`, that many rows may be rejected, and the put's output
// must hold `want_out`. With `refused`, the put must fail (status 1) with
// that text in its output instead.
std::function<std::string(Env&, const std::string&, const std::string&)> Put(const std::string& format,
                                                                              const std::string& data,
                                                                              bool header = false,
                                                                              int err_limit = 0,
                                                                              const std::string& want_out = "",
                                                                              const std::string& newline = "LF",
                                                                              const std::string& refused = "") {
  return [=](Env& env, const std::string& name, const std::string& dir) {
    nlohmann::json cols = nlohmann::json::array({{{"Name", "k"}, {"Type", "int"}}, {{"Name", "v"}, {"Type", "text"}}});
    nlohmann::json csv = {{"Columns", cols}, {"Delimiter", ","}, {"Quote", "\""}, {"Escape", "\""},
                          {"Newline", newline}, {"Header", header}};
    nlohmann::json del = {{"Columns", cols}, {"Delimiter", "|"}};
    nlohmann::json j = {{"qvsshost", "127.0.0.1"},
                        {"qvssport", env.qvss->port},
                        {"qvdb",
                         {{"host", env.cluster.host},
                          {"port", env.cluster.port},
                          {"username", env.cluster.user},
                          {"password", env.cluster.password},
                          {"database", env.db}}},
                        {"writeparam",
                         {{"schema", "public"},
                          {"table", name},
                          {"insertcolumns", {"k", "v"}},
                          {"errlimitcount", err_limit},
                          {"format", {{"formattype", format}, {"csvoption", csv}, {"delimitedoption", del}}},
                          {"splitfileoption", {{"filechunksize", 32}, {"filepath", dir + "/data"}}}}}};
    std::string e = WriteFile(dir + "/data", data);
    if (e.empty()) e = WriteFile(dir + "/put.json", j.dump());
    if (!e.empty()) return e;
    auto [rc, out] = env.Cli({"put", dir + "/put.json"});
    if (!refused.empty()) {
      if (rc != 1) return "put exit " + std::to_string(rc) + " where a refusal was due: " + out;
      if (out.find(refused) == std::string::npos) return "put's output has no \"" + refused + "\": " + out;
      return std::string();
    }
    if (rc != 0) return "put exit " + std::to_string(rc) + ": " + out;
    if (out.find(want_out) == std::string::npos) return "put's output has no \"" + want_out + "\": " + out;
    return std::string();
  };
}

// An unload job of table {name}_src or a query to one file target.
std::string Unload(const std::string& input, const std::string& target) {
  return "version: v3\nsources:\n  - qvdb:\n      host: {host}\n      port: {port}\n      user: {user}\n"
         "      database: {db}\n" +
         input + "targets:\n  - file:\n" + target;
}

// Two CSV files of about 2.6 MiB each (a.csv, b.csv), read in several
// blocks that the segments share: rows of quoted line breaks, one of 50
// lines across the end of the first block, and rejected rows whose value
// ends in "<case>-<file>@<line>", the line the database's CSV reader gives
// the row in its file (the last line of a row that a quoted line break
// spans). `want` gets "<file>@<line>=<line>" per rejected row, in order.
std::vector<std::pair<std::string, std::string>> NumberedCsvFiles(const std::string& name, const std::string& eol,
                                                                  bool header, std::string& want) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* file : {"a", "b"}) {
    std::string text;
    int64_t line = 1;
    auto add = [&](const std::string& row) {
      text += row + eol;
      ++line;
      for (size_t at = row.find(eol); at != std::string::npos; at = row.find(eol, at + eol.size())) ++line;
    };
    auto bad = [&](int64_t at, const std::string& head, const std::string& tail) {
      std::string tag = std::string(file) + "@" + std::to_string(at);
      want += (want.empty() ? "" : " ") + tag + "=" + std::to_string(at);
      return "x," + head + name + "-" + tag + tail;
    };
    if (header) add("k,v");
    const std::string filler(80, 'p');
    bool across = false;
    for (int i = 1; text.size() < 2700000; ++i) {
      if (!across && text.size() > 1048576 - 2000) {
        std::string lines;
        for (int k = 0; k < 50; ++k) lines += (k ? eol : "") + std::string(60, 'q');
        add(std::to_string(i) + ",\"" + lines + "\"");
        across = true;
      } else if (i % 2300 == 0) {
        add(bad(line, "", ""));
      } else if (i == 5001) {
        add(bad(line + 1, "\"head" + eol, "\""));
      } else if (i % 997 == 0) {
        add(std::to_string(i) + ",\"first" + eol + "second\"");
      } else {
        add(std::to_string(i) + "," + filler);
      }
    }
    files.emplace_back(std::string(file) + ".csv", text);
  }
  return files;
}

// The error-log rows of a case's rejected rows: "<file>@<line>=<linenum>".
const char* kErrLines =
    "SELECT string_agg(substring(e.rawdata from '-([ab]@[0-9]+)\"?$') || '=' || coalesce(e.linenum::text, 'null'), ' ' "
    "ORDER BY substring(e.rawdata from '-([ab])@'), substring(e.rawdata from '@([0-9]+)\"?$')::int) "
    "FROM pg_foreign_table f, LATERAL qv_read_error_log(f.ftrelid::regclass::text) e "
    "WHERE e.rawdata LIKE '%{name}-%'";

}  // namespace

std::string PutData(Env& env, const std::string& name, const std::string& dir, const std::string& format,
                    const std::string& data, bool header, int err_limit, const std::string& want_out) {
  return Put(format, data, header, err_limit, want_out)(env, name, dir);
}

Group FileGroup() {
  Group g;
  g.name = "file";
  const std::string three = "1,a\n2,b\n3,c\n";
  std::string lfLines, crlfLines;
  auto lfFiles = NumberedCsvFiles("file_csv_line_numbers_lf_header", "\n", true, lfLines);
  auto crlfFiles = NumberedCsvFiles("file_csv_line_numbers_crlf", "\r\n", false, crlfLines);
  g.cases = {
      // A rejected row's line in the error log is its line in its file,
      // whichever segment read the block that holds it.
      {.name = "file_csv_line_numbers_lf_header",
       .sql = kTable,
       .job = V3File(V3Uri("*.csv"), V3Csv() + "          header: true\n", "", "      error_limit: \"100\"\n"),
       .input = Files(lfFiles),
       .check = kErrLines,
       .want = lfLines},
      {.name = "file_csv_line_numbers_crlf",
       .sql = kTable,
       .job = V3File(V3Uri("*.csv"), V3Csv(), "", "      error_limit: \"100\"\n"),
       .input = Files(crlfFiles),
       .check = kErrLines,
       .want = crlfLines},
      {.name = "file_v2_csv_url_header",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv() + "      CSV_OPTION:\n        HEADER: true\n"),
       .input = Files({{"in.csv", "k,v\n" + three}}),
       .check = kRows,
       .want = "1=a;2=b;3=c"},
      {.name = "file_v3_csv_glob",
       .sql = kTable,
       .job = V3File(V3Uri("part*.csv"), V3Csv()),
       .input = Files({{"part1.csv", "1,a\n"}, {"part2.csv", "2,b\n3,\"c,d\"\n"}, {"other.csv", "9,z\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c,d"},
      // CR LF line ends and none after the last line: loaded as COPY loads it.
      {.name = "file_v2_csv_crlf_no_final",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()),
       .input = Files({{"in.csv", "1,a\r\n2,\"b\r\nc\"\r\n3,c"}}),
       .check = kRows,
       .want = "1=a;2=b\r\nc;3=c"},
      {.name = "file_v2_exec_delimited",
       .sql = kTable,
       .job = V2File("      EXEC:\n        COMMAND: cat {dir}/in.txt\n",
                     V2Columns() + "      FORMAT: delimited\n      DELIMITED_OPTION:\n        DELIMITER: \"|\"\n"),
       .input = Files({{"in.txt", "1|a\n2|b b\n"}}),
       .check = kRows,
       .want = "1=a;2=b b"},
      {.name = "file_v3_exec_delimited_digest",
       .sql = kTable,
       .job = V3File("      exec:\n        command: cat in.txt\n        workdir: {dir}\n",
                     "        delimited:\n" + V3Columns() + "          delimiter: \";\"\n"),
       .input = Files({{"in.txt", "1;x\n2;y\n"}}),
       .check = kDigest,
       .want = "{digest_xy}"},
      {.name = "file_v2_jsonl_mapping_filter",
       .sql = kTable,
       .job = V2File(Url("in.json"),
                     "      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: jsonl\n", "",
                     "    MAPPING:\n      k: (doc->>'id')::int\n      v: upper(doc->>'item')\n"
                     "    FILTER: (doc->>'id')::int > 1\n"),
       .input = Files({{"in.json", "{\"id\": 1, \"item\": \"a\"}\n{\"id\": 2, \"item\": \"b\"}\n{\"id\": 3, \"item\": \"c\"}\n"}}),
       .check = kRows,
       .want = "2=B;3=C"},
      {.name = "file_v3_json_lines_jsonb",
       .sql = kTable,
       .job = V3File(V3Uri("in.json"), "        json:\n          column:\n            name: doc\n            type: jsonb\n"
                                       "          is_jsonl: true\n",
                     "          mapping:\n            k: (doc->>'id')::int\n            v: doc->>'item'\n"),
       .input = Files({{"in.json", "{\"id\": 5, \"item\": \"e\"}\n{\"id\": 6, \"item\": null}\n"}}),
       .check = kRows,
       .want = "5=e;6=<null>"},
      {.name = "file_v2_binary",
       .sql = kTable,
       .job = V2File(Url("in.bin"), "      COLUMNS:\n        - NAME: b\n          TYPE: bytea\n      FORMAT: binary\n", "",
                     "    MAPPING:\n      k: length(b)\n      v: encode(b, 'hex')\n"),
       .input = Files({{"in.bin", std::string("\x01\x00\xff", 3)}}),
       .check = kRows,
       .want = "3=0100ff"},
      {.name = "file_v2_custom_text_in",
       .sql = kTable,
       .job = V2File(Url("in.txt"),
                     V2Columns() + "      FORMAT: custom\n      CUSTOM_OPTION:\n        NAME: text_in\n"
                                   "        PARAMSTR: delimiter='|'\n"),
       .input = Files({{"in.txt", "1|a\n2|\\N\n"}}),
       .check = kRows,
       .want = "1=a;2=<null>"},
      {.name = "file_v3_custom_text_in_null",
       .sql = kTable,
       .job = V3File(V3Uri("in.txt"), "        custom:\n          name: text_in\n" + V3Columns() +
                                          "          options: delimiter='#',null='-'\n"),
       .input = Files({{"in.txt", "7#g\n8#-\n"}}),
       .check = kRows,
       .want = "7=g;8=<null>"},
      {.name = "file_v2_update_condition",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'keep'), (3, 'old')",
       .job = V2File(Url("in.csv"), Csv(), "",
                     "    MODE: update\n    MATCH_COLUMNS: [k]\n    UPDATE_COLUMNS: [v]\n"
                     "    UPDATE_CONDITION: into_table.v = 'old'\n"),
       .input = Files({{"in.csv", "1,new\n2,new\n4,new\n"}}),
       .check = kRows,
       .want = "1=new;2=keep;3=old"},
      {.name = "file_v3_merge_normal_delete",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old'), (3, 'old')",
       .job = V3File(V3Uri("in.csv"), V3Csv(),
                     "          mode:\n            merge:\n              match_columns: [k]\n"
                     "              update_columns: [v]\n              delete_condition: v = 'gone'\n"),
       .input = Files({{"in.csv", "1,new\n2,gone\n4,added\n"}}),
       .check = kRows,
       .want = "1=new;3=old;4=added"},
      {.name = "file_v2_merge_fast_order",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = V2File(Url("in.csv"), Csv(), "", "    MODE: merge\n    MATCH_COLUMNS: [k]\n    ORDER_COLUMNS: [v]\n"),
       .input = Files({{"in.csv", "1,a\n1,c\n1,b\n3,x\n"}}),
       .check = kRows,
       .want = "1=c;2=old;3=x"},
      {.name = "file_v3_merge_upsert_delete",
       .sql = "CREATE TABLE {name}(k int PRIMARY KEY, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = V3File(V3Uri("in.csv"), V3Csv(),
                     "          mode:\n            merge:\n              match_columns: [k]\n"
                     "              delete_condition: v = 'gone'\n"),
       .input = Files({{"in.csv", "1,new\n2,gone\n3,added\n"}}),
       .check = kRows,
       .want = "1=new;2=old;3=added"},  // flagged rows are left out of the upsert
      {.name = "file_v2_prepare_teardown",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (9, 'stale'); "
              "CREATE TABLE {name}_done(n int)",
       .job = V2File(Url("in.csv"), Csv()) + "  TASK:\n    PREPARE_SQL: TRUNCATE {name}\n"
                                            "    TEARDOWN_SQL: INSERT INTO {name}_done SELECT count(*) FROM {name}\n",
       .input = Files({{"in.csv", three}}),
       .check = "SELECT (" + std::string(kRows) + ") || ' done ' || (SELECT string_agg(n::text, ',') FROM {name}_done)",
       .want = "1=a;2=b;3=c done 3"},
      {.name = "file_v2_error_limit_rejects",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv(), "    ERROR_LIMIT: 5\n"),
       .input = Files({{"in.csv", "1,a\nx,bad\n3,c\n"}}),
       .check = kRows,
       .want = "1=a;3=c"},
      // Without an error limit no row is logged as rejected: the failure
      // says so instead of printing an error-log query that finds nothing.
      {.name = "file_v2_bad_row_without_error_limit",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()),
       .input = Files({{"in.csv", "1,a\nx,bad\n"}}),
       .wait = 1,
       .check = kRows,
       .want = "",
       .log = "No rows are logged as rejected: without an error limit the load stops at its first bad row."},
      {.name = "file_v3_error_limit_exceeded",
       .sql = kTable,
       .job = V3File(V3Uri("in.csv"), V3Csv(), "", "      error_limit: \"2\"\n"),
       .input = Files({{"in.csv", "1,a\nx,bad\n3,c\ny,bad\nz,bad\nu,bad\nw,bad\n"}}),
       .wait = 1,
       .check = kRows,
       .want = "",
       .errlog = "u,bad|w,bad|x,bad|y,bad|z,bad"},
      // Avro from another encoder: bytes and fixed values (zero bytes
      // included) exact as base64, decimals' two's complement whole, doubles
      // and floats in their shortest text; the record whose string holds
      // U+0000, which text cannot hold, is rejected with the reason.
      {.name = "file_avro_bytes_base64",
       .sql = kTable,
       .job = V2File(Url("values.avro"), AvroDoc() + "      AVRO_OPTION:\n        BYTES_TO_BASE64: true\n",
                     "    ERROR_LIMIT: 5\n",
                     "    MAPPING:\n      k: (doc->>'id')::int\n"
                     "      v: concat_ws(' ', encode(decode(doc->>'b', 'base64'), 'hex'), "
                     "encode(decode(doc->>'f', 'base64'), 'hex'), encode(decode(doc->>'dec', 'base64'), 'hex'), "
                     "encode(decode(doc->>'decf', 'base64'), 'hex'), doc->>'d', doc->>'fl', doc->>'s')\n"),
       .input = AvscFixture("values.avro"),
       .check = kRows,
       .want = "1={hex_all} 00d41d8c00b20400e9800998ecf80000 0100 0000000000003039 0.1 0.1 plain;"
               "2= 00000000000000000000000000000000 010000 ffffffffffffcfc7 1e+100 1.5 \u00e9\U0001F600\"\\;"
               "3=00 ffffffffffffffffffffffffffffff00 ff00 0000000000000000 -2.5e-308 -0.0 ;"
               "5=01ff7f22 30313233343536373839616263646566 0101 0102030405060708 0.30000000000000004 "
               "3.4028235e+38 x\u00e9",
       .log = "inserted 4, rejected 1"},
      // Without base64 every byte is one character; a zero byte, which text
      // and jsonb cannot hold, rejects its record (four of five here).
      {.name = "file_avro_values_plain",
       .sql = kTable,
       .job = V2File(Url("values.avro"), AvroDoc(), "    ERROR_LIMIT: 5\n",
                     "    MAPPING:\n      k: (doc->>'id')::int\n      v: doc::text\n"),
       .input = AvscFixture("values.avro"),
       .check = kRows,
       .want = "5={\"id\": 5, \"b\": \"\\u0001\\u00FF\x7f\\\"\", \"f\": \"0123456789abcdef\", \"s\": \"x\\u00E9\", "
               "\"dec\": \"\\u0001\\u0001\", \"decf\": \"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\", "
               "\"d\": 0.30000000000000004, \"fl\": 3.4028235e+38}",
       .log = "inserted 1, rejected 4"},
      // NaN and the infinities load into float8 and float4.
      {.name = "file_avro_nan_infinity",
       .sql = kTable,
       .job = V2File(Url("special.avro"), AvroDoc(), "",
                     "    MAPPING:\n      k: (doc->>'id')::int\n"
                     "      v: (doc->>'d')::float8 || ' ' || (doc->>'fl')::float4\n"),
       .input = AvscFixture("special.avro"),
       .check = kRows,
       .want = "1=NaN NaN;2=Infinity -Infinity;3=-Infinity Infinity;4=1.5 0.25"},
      // JSON cannot hold them: a record whose NaN or infinity goes into a
      // json or jsonb column is rejected, with why; the parts that reach such
      // a column are what counts, so a record whose floats go to float
      // columns beside it loads.
      {.name = "file_avro_nonfinite_into_jsonb",
       .sql = "CREATE TABLE {name}(k int, j jsonb)",
       .job = V2File(Url("special.avro"), AvroDoc(), "    ERROR_LIMIT: 10\n",
                     "    MAPPING:\n      k: (doc->>'id')::int\n      j: doc\n"),
       .input = AvscFixture("special.avro"),
       .check = "SELECT string_agg(k || '=' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "4={\"d\": 1.5, \"fl\": 0.25, \"id\": 4}",
       .errmsg = "goes into a json or jsonb column, and JSON cannot hold NaN or Infinity",
       .log = "inserted 1, rejected 3"},
      {.name = "file_avro_nonfinite_part_into_json",
       .sql = "CREATE TABLE {name}(k int, v text, j json)",
       .job = V2File(Url("special.avro"), AvroDoc(), "    ERROR_LIMIT: 10\n",
                     "    MAPPING:\n      k: (doc->>'id')::int\n"
                     "      v: (doc->>'d')::float8 || ' ' || (doc->>'fl')::float4\n"
                     "      j: json_build_object('id', doc->'id', 'fl', doc -> 'fl')\n"),
       .input = AvscFixture("special.avro"),
       .check = "SELECT string_agg(k || '=' || v || ' ' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "4=1.5 0.25 {\"id\" : 4, \"fl\" : 0.25}",
       .errmsg = "the float ",
       .log = "inserted 1, rejected 3"},
      {.name = "file_avro_finite_part_into_json",
       .sql = "CREATE TABLE {name}(k int, v text, j json)",
       .job = V2File(Url("special.avro"), AvroDoc(), "    ERROR_LIMIT: 10\n",
                     "    MAPPING:\n      k: (doc->>'id')::int\n"
                     "      v: (doc->>'d')::float8 || ' ' || (doc->>'fl')::float4\n"
                     "      j: json_build_object('id', doc->'id', 'd', doc->>'d')\n"),
       .input = AvscFixture("special.avro"),
       .check = "SELECT string_agg(k || '=' || v || ' ' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "1=NaN NaN {\"id\" : 1, \"d\" : \"NaN\"};2=Infinity -Infinity {\"id\" : 2, \"d\" : \"Infinity\"};"
               "3=-Infinity Infinity {\"id\" : 3, \"d\" : \"-Infinity\"};4=1.5 0.25 {\"id\" : 4, \"d\" : \"1.5\"}"},
      // A damaged block loses only its own records, each rejected: a
      // damaged size, a record that runs past the block's size, records
      // that decode and end before it. Reading goes on at the next block.
      // Loaded and rejected add up to the 12 records written.
      TwelveLosingBlockTwo("file_avro_damaged_block", "damaged_size.avro"),
      TwelveLosingBlockTwo("file_avro_undecodable_record", "undecodable.avro"),
      TwelveLosingBlockTwo("file_avro_short_records", "short_records.avro"),
      // The container's tail, cut inside the last block's frame (one byte
      // of it: its record count) or bytes after the last sync marker, is
      // lost as one rejected record; the whole blocks before it load.
      {.name = "file_avro_cut_in_block_frame",
       .sql = kTable,
       .job = TwelveJob("cut.avro"),
       .input = TwelveChanged("cut.avro",
                              [](const std::string& f, const std::vector<size_t>& ends) {
                                return f.substr(0, ends[3] + 1);
                              }),
       .check = kIds,
       .want = "1,2,3,4,5,6,7,8,9",
       .log = "inserted 9, rejected 1"},
      {.name = "file_avro_bytes_after_last_sync",
       .sql = kTable,
       .job = TwelveJob("trailing.avro"),
       .input = TwelveChanged("trailing.avro",
                              [](const std::string& f, const std::vector<size_t>&) { return f + "trailing bytes\n"; }),
       .check = kIds,
       .want = "1,2,3,4,5,6,7,8,9,10,11,12",
       .log = "inserted 12, rejected 1"},
      // Without an error limit the damaged tail fails the load: nothing loads.
      {.name = "file_avro_bytes_after_last_sync_no_limit",
       .sql = kTable,
       .job = V2File(Url("trailing.avro"), AvroDoc(), "",
                     "    MAPPING:\n      k: (doc->>'id')::int\n      v: doc->>'s'\n"),
       .input = TwelveChanged("trailing.avro",
                              [](const std::string& f, const std::vector<size_t>&) { return f + "trailing bytes\n"; }),
       .wait = 1,
       .refusal = "follow its last sync marker",
       .check = kIds,
       .want = ""},
      // A run that fails before it loads anything (its table is gone) and a
      // restart that resumes it: it loads, and no earlier run's load
      // stands for it.
      {.name = "file_rerun_after_failed_start",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()),
       .input = Files({{"in.csv", NumberedRows(1000)}}),
       .check = kCountSum,
       .want = "1000,500500,1000",
       .after = RerunAfterFailedStart(kTable)},
      // A job that failed and is submitted again is Submitted, across
      // restarts, until it is started.
      {.name = "file_resubmit_after_failed_start",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()),
       .input = Files({{"in.csv", NumberedRows(1000)}}),
       .check = kCountSum,
       .want = "1000,500500,1000",
       .after = ResubmitAfterFailedStart(kTable)},
      {.name = "file_stop_cancels_statement",
       .sql = "CREATE TABLE {name}(k int, v text); CREATE TABLE {name}_ctl(slow bool); "
              "INSERT INTO {name}_ctl VALUES (true); CREATE SEQUENCE {name}_seen; "
              "CREATE FUNCTION {name}_slow(t text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
              "PERFORM nextval('{name}_seen'); IF (SELECT slow FROM {name}_ctl) THEN PERFORM pg_sleep(0.01); "
              "END IF; RETURN t; END $$",
       .job = V2File(Url("in.csv"), Csv(), "", "    MAPPING:\n      k: k\n      v: {name}_slow(v)\n"),
       .input = Files({{"in.csv", NumberedRows(3000)}}),
       .start = {},
       .check = kCountSum,
       .want = "3000,4501500,3000",
       .after = StopCancelsStatement},
      // A block whose records cannot be counted fails the load, with where.
      {.name = "file_avro_uncountable_block",
       .sql = kTable,
       .job = TwelveJob("uncountable.avro"),
       .input = AvscFixture("uncountable.avro"),
       .wait = 1,
       .refusal = "block 2 at byte 202 of the container is damaged, and its records cannot be counted",
       .check = kIds,
       .want = ""},
      // Refused configurations: the text, and nothing loaded.
      {.name = "file_v1_refused",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv(), "", "", "1"),
       .input = Files({{"in.csv", three}}),
       .refusal = "Invalid Version: 1",
       .check = kRows,
       .want = ""},
      {.name = "file_v2_csv_meta_refused",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv(),
                     "    META:\n      COLUMNS:\n        - NAME: m\n          TYPE: json\n      FORMAT: json\n"),
       .input = Files({{"in.csv", three}}),
       .refusal = "CSV is not supported with META",
       .check = kRows,
       .want = ""},
      {.name = "file_v2_url_and_exec_refused",
       .sql = kTable,
       .job = V2File(Url("in.csv") + "      EXEC:\n        COMMAND: cat {dir}/in.csv\n", Csv()),
       .input = Files({{"in.csv", three}}),
       .refusal = "File url and EXEC can only exist one",
       .check = kRows,
       .want = ""},
      {.name = "file_v2_exec_missing_refused",
       .sql = kTable,
       .job = V2File("      EXEC:\n        COMMAND: qv-no-such-command {dir}/in.csv\n", Csv()),
       .refusal = "Exec command not exist",
       .check = kRows,
       .want = ""},
      {.name = "file_v3_merge_without_match_refused",
       .sql = kTable,
       .job = V3File(V3Uri("in.csv"), V3Csv(), "          mode:\n            merge:\n              update_columns: [v]\n"),
       .input = Files({{"in.csv", three}}),
       .refusal = "missing match columns in update/merge mode",
       .check = kRows,
       .want = ""},
      // Line ends that are not the declared Newline under a header: refused
      // naming the file, the byte and the Newline, as put refuses them.
      {.name = "file_csv_header_lf_rows_under_crlf",
       .sql = kTable,
       .job = V3File(V3Uri("in.csv"), V3Csv() + "          header: true\n          newline: CRLF\n"),
       .input = Files({{"in.csv", "k,v\n1,a\n"}}),
       .wait = 1,
       .refusal = "the header row of {dir}/in.csv holds a line feed without a carriage return before it at byte 3, "
                  "outside a quoted field, which Newline CRLF does not allow: set Newline to the file's line end",
       .check = kRows,
       .want = ""},
      {.name = "file_csv_header_cr_rows_under_lf",
       .sql = kTable,
       .job = V3File(V3Uri("in.csv"), V3Csv() + "          header: true\n          newline: LF\n"),
       .input = Files({{"in.csv", "k,v\r1,a\r2,b\r"}}),
       .wait = 1,
       .refusal = "in.csv holds a carriage return at byte 3, outside a quoted field, which Newline LF does not allow",
       .check = kRows,
       .want = ""},
      {.name = "file_v2_csv_header_lf_rows_under_cr",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv() + "      CSV_OPTION:\n        HEADER: true\n        NEWLINE: CR\n"),
       .input = Files({{"in.csv", "k,\"v\r\nw\"\n1,a\n"}}),
       .wait = 1,
       .refusal = "in.csv holds a line feed at byte 8, outside a quoted field, which Newline CR does not allow",
       .check = kRows,
       .want = ""},
      {.name = "file_v2_no_match_refused",
       .sql = kTable,
       .job = V2File(Url("nothing*.csv"), Csv()),
       .wait = 1,
       .refusal = "File not found: ",
       .check = kRows,
       .want = ""},
      // The data API.
      {.name = "put_csv_header", .sql = kTable, .input = Put("CSV", "k,v\n1,a\n2,\"b\nc\"\n3,d\n", true),
       .check = kRows, .want = "1=a;2=b\nc;3=d"},
      {.name = "put_csv_header_quoted_break", .sql = kTable,
       .input = Put("CSV", "\"k\nkey\",v\n1,a\n2,b\n", true), .check = kRows, .want = "1=a;2=b"},
      {.name = "put_csv_no_final_newline", .sql = kTable, .input = Put("CSV", "1,a\n2,b", false),
       .check = kRows, .want = "1=a;2=b"},
      // Line ends that are not the declared Newline, in a file of one chunk
      // with a header: refused naming the Newline, nothing loaded.
      {.name = "put_csv_header_lf_rows_under_crlf", .sql = kTable,
       .input = Put("CSV", "k,v\n1,a\n", true, 0, "", "CRLF", "which Newline CRLF does not allow"),
       .check = kRows, .want = ""},
      {.name = "put_csv_header_cr_rows_under_lf", .sql = kTable,
       .input = Put("CSV", "k,v\r1,a\r", true, 0, "", "LF", "which Newline LF does not allow"),
       .check = kRows, .want = ""},
      {.name = "put_csv_crlf_rows_under_crlf", .sql = kTable,
       .input = Put("CSV", "k,v\r\n1,a\r\n2,\"b\r\nc\"\r\n", true, 0, "", "CRLF"),
       .check = kRows, .want = "1=a;2=b\r\nc"},
      {.name = "put_rejected_rows_counted", .sql = kTable,
       .input = Put("CSV", "1,a\nx,bad\n3,c\n", false, 5, "put: 2 rows loaded, 1 rows rejected"),
       .check = kRows, .want = "1=a;3=c"},
      {.name = "put_delimited", .sql = kTable, .input = Put("DELIMITED", "1|a\n2|b\n\n3|c\n"),
       .check = kRows, .want = "1=a;2=b;3=c"},
      // Unload: a table to CSV, a query to JSON lines.
      {.name = "unload_table_csv",
       .sql = "CREATE TABLE {name}_src(k int, v text); INSERT INTO {name}_src VALUES (1, 'a'), (2, 'b,c')",
       .job = Unload("      tables:\n        - table: {name}_src\n          schema: public\n",
                     "      url: file://{dir}/out.csv\n      content:\n        csv:\n          columns:\n"
                     "            - name: k\n              header: K\n            - name: v\n              header: V\n"
                     "          header: true\n"),
       .out_file = "{dir}/out.csv",
       .out_want = "K,V\n1,a\n2,\"b,c\"\n"},
      {.name = "unload_query_jsonl",
       .job = Unload("      queries:\n        - SELECT g AS k, 'v' || g AS v FROM generate_series(1, 3) g\n",
                     "      url: file://{dir}/out.json\n      content:\n        json:\n          columns:\n"
                     "            - name: k\n              key: id\n            - name: v\n              key: value\n"
                     "          is_jsonl: true\n"),
       .out_file = "{dir}/out.json",
       .out_want = "{\"id\":\"1\",\"value\":\"v1\"}\n{\"id\":\"2\",\"value\":\"v2\"}\n{\"id\":\"3\",\"value\":\"v3\"}\n"},
      {.name = "unload_two_targets",
       .sql = "CREATE TABLE {name}_src(k int, v text); INSERT INTO {name}_src VALUES (1, NULL), (2, 'x\"y')",
       .job = Unload("      tables:\n        - table: {name}_src\n",
                     "      url: file://{dir}/out.csv\n      content:\n        csv:\n          columns:\n"
                     "            - name: k\n            - name: v\n"
                     "  - file:\n      url: file://{dir}/out.json\n      content:\n        json:\n          columns:\n"
                     "            - name: k\n              key: k\n            - name: v\n              key: v\n"
                     "          is_jsonl: true\n"),
       .out_file = "{dir}/out.json",
       .out_want = "{\"k\":\"1\",\"v\":null}\n{\"k\":\"2\",\"v\":\"x\\\"y\"}\n"},
      // A row whose only value is NULL is an empty line: every row is
      // written, the NULLs as empty lines and the empty text quoted.
      {.name = "unload_null_only_rows",
       .sql = "CREATE TABLE {name}_src(v text); INSERT INTO {name}_src VALUES ('a'), (NULL), (''), (NULL), ('b')",
       .job = Unload("      tables:\n        - table: {name}_src\n",
                     "      url: file://{dir}/out.csv\n      content:\n        csv:\n          columns:\n"
                     "            - name: v\n"),
       .out_file = "{dir}/out.csv",
       .out_want = "a\n\n\"\"\n\nb\n"},
      // force_quote and newline as COPY TO writes them.
      {.name = "unload_force_quote_crlf",
       .sql = "CREATE TABLE {name}_src(k int, v text); INSERT INTO {name}_src VALUES (1, 'a'), (2, NULL)",
       .job = Unload("      tables:\n        - table: {name}_src\n",
                     "      url: file://{dir}/out.csv\n      content:\n        csv:\n          columns:\n"
                     "            - name: k\n            - name: v\n          force_quote: true\n"
                     "          newline: CRLF\n          null_string: none\n"),
       .out_file = "{dir}/out.csv",
       .out_want = "\"1\",\"a\"\r\n\"2\",none\r\n"},
      // A row over the 4 MiB that the qvfdist server takes fails with that
      // reason, not as a parse error.
      {.name = "unload_row_over_4mib",
       .job = Unload("      queries:\n        - SELECT 1 AS k, repeat('x', 5 * 1024 * 1024) AS v\n",
                     "      url: file://{dir}/out.csv\n      content:\n        csv:\n          columns:\n"
                     "            - name: k\n            - name: v\n"),
       .wait = 1,
       .refusal = "a row that writing segments post may be at most 4 MiB"},
      {.name = "unload_delimited_refused",
       .job = Unload("      queries: SELECT 1 AS k\n",
                     "      url: file://{dir}/out.txt\n      content:\n        delimited:\n          columns:\n"
                     "            - name: k\n          delimiter: \"|\"\n"),
       .refusal = "format is not supported for foreign target yet"},
      // qvss killed while the command still writes: the file job's one
      // transaction went with it, and the run after the restart loads every
      // line once.
      {.name = "file_restart_exec",
       .sql = kTable,
       .job = V2File("      EXEC:\n        COMMAND: sh -c 'cat {dir}/a.csv; sleep 6; cat {dir}/b.csv'\n", Csv()),
       .input = Files({{"a.csv", "1,a\n2,b\n"}, {"b.csv", "3,c\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .kill_when = "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query ILIKE "
                    "'insert into%{name}%'"},
      // The same with a command that leaves a process of its own running:
      // it ends with the qvss that was killed, and with the run after the
      // restart when its input ends.
      {.name = "file_exec_no_orphan",
       .sql = kTable,
       .job = V2File("      EXEC:\n        COMMAND: sh -c 'sleep 600 >/dev/null 2>&1 & echo $! >> {dir}/pids; "
                     "cat {dir}/a.csv; sleep 6; cat {dir}/b.csv'\n",
                     Csv()),
       .input = Files({{"a.csv", "1,a\n2,b\n"}, {"b.csv", "3,c\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .kill_when = "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query ILIKE "
                    "'insert into%{name}%'",
       .after = NoneAlive("pids")},
      // A teardown that fails once the rows are committed: the job ends in
      // that error, and neither its retries nor the resume after a restart
      // load the rows a second time.
      {.name = "file_teardown_after_commit",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()) + "  TASK:\n    TEARDOWN_SQL: SELECT 1/0\n"
                                            "SCHEDULE:\n  MAX_RETRIES: 2\n  RETRY_INTERVAL: 1s\n",
       .input = Files({{"in.csv", three}}),
       .wait = 1,
       .refusal = "the load is committed, but the teardown failed",
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .restart = "kill"},
      // qvss killed while the teardown of a committed load runs: the
      // restart finds the recorded load transaction committed, runs only
      // the teardown, and the rows stay once.
      {.name = "file_kill_in_teardown",
       .sql = kTable,
       .job = V2File(Url("in.csv"), Csv()) + "  TASK:\n    TEARDOWN_SQL: SELECT pg_sleep(2)\n",
       .input = Files({{"in.csv", three}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .kill_when = "SELECT count(*) FROM {name}"},
      // The job store fills up during the load (the command fills it once
      // the job is stored as running): the finished run cannot be recorded,
      // and the restart does not run it again.
      {.name = "file_full_store_restart",
       .sql = kTable,
       .job = V2File("      EXEC:\n        COMMAND: sh -c 'until grep -qs 2 {store}/*/status_code; do sleep 0.1; done; "
                     "dd if=/dev/zero of={store}/filler bs=4k >/dev/null 2>&1; cat {dir}/in.csv'\n",
                     Csv()),
       .input = Files({{"in.csv", three}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .restart = "kill",
       .store_size = "256k"},
  };
  g.setup = [](Env& env) {
    // Bytes 00..ff in hexadecimal, as values.avro's first record holds them.
    std::string all;
    for (int i = 0; i < 256; ++i) all += qv::Sprintf("%02x", i);
    env.vars["hex_all"] = all;
    env.vars["digest_xy"] = env.Query("SELECT md5(string_agg(t::text, '|' ORDER BY t::text)) FROM "
                                      "(VALUES (1, 'x'), (2, 'y')) t(k, v)");
    return true;
  };
  return g;
}

}  // namespace scenarios
