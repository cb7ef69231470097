// What the benchmarks of puts and of file jobs share: the data API in a
// process of its own, qvsscli's put configuration, and one file load job run
// in process against a qvfdist server.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qvtestbed/testbed.h"

extern char** environ;

namespace qvbench {

// dataapi_serve started as a child: its pid, the port it serves, and the
// write end of its standard input, whose end stops it.
struct DataApi {
  pid_t pid = -1;
  int port = 0;  // 0: it did not start
  int input = -1;
};

inline DataApi StartDataApi(const char* program) {
  DataApi d;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return d;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int rc = posix_spawn(&d.pid, program, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  d.input = in[1];
  if (rc != 0) {
    d.pid = -1;
    ::close(out[0]);
    return d;
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  d.port = line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
  return d;
}

inline void StopDataApi(DataApi& d) {
  if (d.input >= 0) ::close(d.input);
  if (d.pid > 0) waitpid(d.pid, nullptr, 0);
  d = DataApi{};
}

// Writes to `config` qvsscli's put of the CSV file `file` (columns k bigint,
// name text, n int, note text) into public.`table` through the data API on
// `port`.
inline void WritePutConfig(const std::string& config, int port, const qvtestbed::ClusterInfo& cluster,
                           const std::string& table, const std::string& file) {
  nlohmann::json cols = nlohmann::json::array();
  for (auto [n, t] : {std::pair{"k", "bigint"}, {"name", "text"}, {"n", "int"}, {"note", "text"}})
    cols.push_back({{"Name", n}, {"Type", t}});
  nlohmann::json j = {
      {"Qvsshost", "127.0.0.1"},
      {"Qvssport", port},
      {"Qvdb",
       {{"Host", cluster.host}, {"Port", cluster.port}, {"Username", cluster.user}, {"Password", cluster.password},
        {"Database", "postgres"}}},
      {"WriteParam",
       {{"Schema", "public"},
        {"Table", table},
        {"InsertColumns", {"k", "name", "n", "note"}},
        {"Format",
         {{"FormatType", "CSV"},
          {"CsvOption",
           {{"Columns", cols}, {"Delimiter", ","}, {"Quote", "\""}, {"Escape", "\""}, {"Newline", "LF"}}}}},
        {"SplitFileOption", {{"FileChunkSize", 2000000}, {"FilePath", file}}}}}};
  std::ofstream(config) << j.dump();
}

}  // namespace qvbench
