// S3 jobs against testbed/s3fake: formats, modes, ERROR_LIMIT, refusals and
// a mid-load kill of qvss.
#include <filesystem>
#include <sstream>

#include "qvss/test/scenarios/jobs.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {
namespace {

const char* kTable = "CREATE TABLE {name}(k int, v text)";

// Objects below bucket/<case>/ of the endpoint's root.
std::function<std::string(Env&, const std::string&, const std::string&)> Objects(
    std::vector<std::pair<std::string, std::string>> objects) {
  return [=](Env& env, const std::string& name, const std::string&) {
    for (const auto& [key, text] : objects) {
      std::string e = WriteFile(env.vars["s3root"] + "/bucket/" + name + "/" + key, text);
      if (!e.empty()) return e;
    }
    return std::string();
  };
}

// A job of the endpoint at `port`, TLS or not (`encryption`), with the
// location's options after the URL.
std::string S3JobAt(const std::string& port, const std::string& encryption, const std::string& content,
                    const std::string& table, const std::string& qvdb, const std::string& s3param,
                    const std::string& prefix, const std::string& options) {
  return V3Target(table, qvdb) + "sources:\n  - s3:\n      uri: \"s3://127.0.0.1:" + port + "/bucket/{name}/" +
         prefix + options + "\"\n      content:\n" + content +
         "      s3param:\n        accessid: {s3key}\n        secret: {s3secret}\n        token: {s3token}\n"
         "        encryption: " + encryption + "\n" + s3param;
}
std::string S3Job(const std::string& content, const std::string& table = "", const std::string& qvdb = "",
                  const std::string& s3param = "", const std::string& prefix = "") {
  return S3JobAt("{s3port}", "false", content, table, qvdb, s3param, prefix, "");
}
std::string Csv() { return "        csv:\n" + V3Columns(); }

}  // namespace

std::string S3JobText(const std::string& content, const std::string& table, const std::string& qvdb,
                      const std::string& source) {
  return S3Job(content, table, qvdb, source);
}

Group S3Group() {
  Group g;
  g.name = "s3";
  std::string big;
  for (int i = 1; i <= 400000; ++i) big += std::to_string(i) + ",value number " + std::to_string(i) + "\n";
  // 5,000 objects over five listing pages, fetched a few at a time; and
  // one listing page of 1,000 keys of about 1,000 bytes (over 1 MiB).
  std::vector<std::pair<std::string, std::string>> many, longKeys;
  for (int i = 1; i <= 5000; ++i) many.push_back({"o" + std::to_string(i) + ".csv", std::to_string(i) + ",x\n"});
  const std::string dirs = std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') + "/";
  for (int i = 1; i <= 1000; ++i)
    longKeys.push_back({dirs + std::string(220, 'g') + std::to_string(i) + ".csv", std::to_string(i) + ",x\n"});
  g.cases = {
      {.name = "s3_csv_objects",
       .sql = kTable,
       .job = S3Job(Csv()),
       .input = Objects({{"a.csv", "1,a\n2,b\n"}, {"b.csv", "3,c\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c"},
      // A run that fails before it loads (its table is gone) and a restart
      // that resumes it: it loads, and no earlier run's load stands for it.
      {.name = "s3_rerun_after_failed_start",
       .sql = kTable,
       .job = S3Job(Csv()),
       .input = Objects({{"a.csv", "1,a\n2,b\n"}, {"b.csv", "3,c\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .after = RerunAfterFailedStart(kTable)},
      {.name = "s3_json_mapping_filter",
       .sql = kTable,
       .job = S3Job("        json:\n          column:\n            name: doc\n            type: json\n"
                    "          is_jsonl: true\n",
                    "          mapping:\n            k: (doc->>'k')::int\n            v: doc->>'v'\n"
                    "          filter: (doc->>'k')::int <> 2\n"),
       .input = Objects({{"a.json", "{\"k\": 1, \"v\": \"a\"}\n{\"k\": 2, \"v\": \"b\"}\n{\"k\": 3, \"v\": \"c\"}\n"}}),
       .check = kRows,
       .want = "1=a;3=c"},
      {.name = "s3_delimited_merge",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = S3Job("        delimited:\n" + V3Columns() + "          delimiter: \"|\"\n",
                    "          mode:\n            merge:\n              match_columns: [k]\n"
                    "              update_columns: [v]\n              delete_condition: v = 'gone'\n"),
       .input = Objects({{"a.txt", "1|new\n2|gone\n3|added\n"}}),
       .check = kRows,
       .want = "1=new;3=added"},
      {.name = "s3_custom_update",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = S3Job("        custom:\n          name: text_in\n" + V3Columns() + "          options: delimiter=','\n",
                    "          mode:\n            update:\n              match_columns: [k]\n"
                    "              update_columns: [v]\n"),
       .input = Objects({{"a.txt", "2,new\n3,new\n"}}),
       .check = kRows,
       .want = "1=old;2=new"},
      {.name = "s3_error_limit",
       .sql = kTable,
       .job = S3Job(Csv(), "", "      error_limit: \"5\"\n"),
       .input = Objects({{"a.csv", "1,a\nx,bad\n3,c\n"}}),
       .check = kRows,
       .want = "1=a;3=c"},
      {.name = "s3_error_limit_over",
       .sql = kTable,
       .job = S3Job(Csv(), "", "      error_limit: \"2\"\n"),
       .input = Objects({{"a.csv", "1,a\nx,bad\ny,bad\nz,bad\nu,bad\nw,bad\n"}}),
       .wait = 1,
       .check = kRows,
       .want = "",
       .errlog = "u,bad|w,bad|x,bad|y,bad|z,bad"},
      {.name = "s3_bad_log_level_refused",
       .sql = kTable,
       .job = S3Job(Csv(), "", "", "        loglevel: loud\n"),
       .refusal = "Log level should be any of 'DEBUG/INFO/WARNING/ERROR'",
       .check = kRows,
       .want = ""},
      {.name = "s3_url_scheme_refused",
       .sql = kTable,
       .job = [] {
         std::string t = S3Job(Csv());
         return t.replace(t.find("s3://"), 5, "S3://");
       }(),
       // The S3 reading fails, and the file is no other kind of job.
       .refusal = "build job instance failed, check the config",
       .check = kRows,
       .want = ""},
      {.name = "s3_wrong_secret",
       .sql = kTable,
       .job = V3Target() + "sources:\n  - s3:\n      uri: \"s3://127.0.0.1:{s3port}/bucket/{name}/\"\n"
                           "      content:\n" + Csv() +
              "      s3param:\n        accessid: {s3key}\n        secret: wrong\n        token: {s3token}\n"
              "        encryption: false\n",
       .input = Objects({{"a.csv", "1,a\n"}}),
       .wait = 1,
       .refusal = "SignatureDoesNotMatch",
       .check = kRows,
       .want = ""},
      // The key prefix is the whole prefix written, blank included, decoded
      // once; objects beside it stay out.
      {.name = "s3_prefix_blank",
       .sql = kTable,
       .job = S3Job(Csv(), "", "", "", "my data/"),
       .input = Objects({{"my data/a.csv", "1,a\n"}, {"my/b.csv", "8,out\n"}, {"my datum.csv", "9,out\n"}}),
       .check = kRows,
       .want = "1=a"},
      {.name = "s3_prefix_percent_encoded",
       .sql = kTable,
       .job = S3Job(Csv(), "", "", "", "my%20data/"),
       .input = Objects({{"my data/a.csv", "1,a\n"}, {"my/b.csv", "8,out\n"}}),
       .check = kRows,
       .want = "1=a"},
      {.name = "s3_prefix_matches_nothing",
       .sql = kTable,
       .job = S3Job(Csv(), "", "", "", "none/"),
       .input = Objects({{"some/a.csv", "1,a\n"}}),
       .check = kRows,
       .want = "",
       .log = "no object matches the prefix \"\"{name}/none/\"\""},  // the log is CSV: quotes doubled
      {.name = "s3_5000_objects",
       .sql = kTable,
       .job = S3Job(Csv()),
       .input = Objects(many),
       .check = "SELECT count(*) || '/' || count(DISTINCT k) || '/' || min(k) || '/' || max(k) FROM {name}",
       .want = "5000/5000/1/5000"},
      {.name = "s3_listing_page_over_1mib",
       .sql = kTable,
       .job = S3Job(Csv()),
       .input = Objects(longKeys),
       .check = "SELECT count(*) || '/' || count(DISTINCT k) FROM {name}",
       .want = "1000/1000"},
      // The second endpoint speaks TLS with a certificate of a CA the
      // database hosts do not trust, and serves region eu-west-3: verifycert
      // and the location's region reach the reader.
      {.name = "s3_tls_verifycert_false",
       .sql = kTable,
       .job = S3JobAt("{s3tlsport}", "true", Csv(), "", "", "        verifycert: false\n", "", " region=eu-west-3"),
       .input = Objects({{"a.csv", "1,a\n2,b\n"}}),
       .check = kRows,
       .want = "1=a;2=b"},
      {.name = "s3_tls_verifycert_true",
       .sql = kTable,
       .job = S3JobAt("{s3tlsport}", "true", Csv(), "", "", "        verifycert: true\n", "", " region=eu-west-3"),
       .input = Objects({{"a.csv", "1,a\n"}}),
       .wait = 1,
       .refusal = "SSL certificate problem",
       .check = kRows,
       .want = ""},
      {.name = "s3_tls_region_default_refused",
       .sql = kTable,
       .job = S3JobAt("{s3tlsport}", "true", Csv(), "", "", "        verifycert: false\n", "", ""),
       .input = Objects({{"a.csv", "1,a\n"}}),
       .wait = 1,
       .refusal = "with status 400: AuthorizationHeaderMalformed",
       .check = kRows,
       .want = ""},
      // qvss killed while the segments read: the one transaction went with
      // it, and the run after the restart loads every row once.
      {.name = "s3_restart",
       .sql = kTable,
       .job = S3Job(Csv()),
       .input = Objects({{"a.csv", big}, {"b.csv", big}, {"c.csv", big}}),
       .check = "SELECT count(*) || '/' || count(DISTINCT k) FROM {name}",
       .want = "1200000/400000",
       .kill_when = "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query ILIKE "
                    "'insert into%{name}%'"},
      // The same while the teardown of a committed load runs: the restart
      // finds the load committed and loads nothing again.
      {.name = "s3_kill_in_teardown",
       .sql = kTable,
       .job = S3Job(Csv(), "", "", "      task:\n        teardown_statement: SELECT pg_sleep(2)\n"),
       .input = Objects({{"a.csv", "1,a\n2,b\n"}, {"b.csv", "3,c\n"}}),
       .check = kRows,
       .want = "1=a;2=b;3=c",
       .kill_when = "SELECT count(*) FROM {name}"},
  };
  // Two endpoints over one root with the same credentials: plain HTTP, and
  // TLS serving eu-west-3 only.
  g.setup = [](Env& env) {
    env.vars["s3root"] = env.dir + "/s3root";
    std::filesystem::create_directories(env.vars["s3root"] + "/bucket");
    const std::string cmd = "QVS3FAKE_BIN=" QVS3FAKE_BIN " " QVS3FAKE_SCRIPT " ";
    auto start = [&](const std::string& dir, const std::string& opts, const std::string& port_var) {
      int rc = 0;
      std::string out = Shell(cmd + "start --dir " + dir + " --root " + env.vars["s3root"] + opts + " 2>&1", &rc);
      if (rc != 0) {
        std::printf("s3fake: %s\n", out.c_str());
        return false;
      }
      std::istringstream vars(Shell(cmd + "env --dir " + dir));
      for (std::string l; std::getline(vars, l);) {
        if (l.rfind("export ", 0) == 0) l = l.substr(7);
        auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string k = l.substr(0, eq), v = l.substr(eq + 1);
        if (k == "QVS3_PORT") env.vars[port_var] = v;
        if (k == "QVS3_ACCESS_KEY") env.vars["s3key"] = v;
        if (k == "QVS3_SECRET") env.vars["s3secret"] = v;
        if (k == "QVS3_TOKEN") env.vars["s3token"] = v;
      }
      return !env.vars[port_var].empty();
    };
    return start(env.dir + "/s3fake", "", "s3port") &&
           start(env.dir + "/s3fake-tls", " --tls --region eu-west-3 --credentials " + env.dir + "/s3fake/credentials",
                 "s3tlsport");
  };
  g.teardown = [](Env& env) {
    for (const char* d : {"/s3fake", "/s3fake-tls"})
      Shell("QVS3FAKE_BIN=" QVS3FAKE_BIN " " QVS3FAKE_SCRIPT " stop --dir " + env.dir + d + " 2>&1");
  };
  return g;
}

}  // namespace scenarios
