// What the load benchmarks share: the peak resident size of a process, the
// generated CSV input, the COPY baseline, the ceiling line (the database
// reading the same file itself into the same INSERT ... SELECT) and the
// pgloader peer.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qvbench {

// VmHWM of the process (kB); this process when `pid` is 0; -1 when unknown.
inline long PeakRssKiB(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Writes rows "i,name <7i>,<i mod 1000>,"a note, with a comma<pad> <i mod 13>""
// (columns bigint, text, int, text) until `rows` rows (negative: no limit)
// or at least `bytes` bytes (0: no limit); returns the bytes written.
inline size_t GenerateCsv(const std::string& path, long rows, size_t bytes, const std::string& pad = "") {
  std::ofstream out(path);
  std::string buf;
  size_t written = 0;
  for (long i = 0; (rows < 0 || i < rows) && (bytes == 0 || written + buf.size() < bytes); i++) {
    buf += std::to_string(i) + ",name " + std::to_string(i * 7) + "," + std::to_string(i % 1000) +
           ",\"a note, with a comma" + pad + " " + std::to_string(i % 13) + "\"\n";
    if (buf.size() > (1 << 20)) {
      out << buf;
      written += buf.size();
      buf.clear();
    }
  }
  out << buf;
  return written + buf.size();
}

// COPY <table> FROM STDIN CSV of the file over a new connection (`conninfo`),
// in blocks of 1 MiB; the seconds it took, or -1 when it failed.
inline double CopyCsvFile(const std::string& conninfo, const std::string& table, const std::string& path) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  PQclear(PQexec(pg, ("COPY " + table + " FROM STDIN CSV").c_str()));
  {
    std::ifstream in(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) PQputCopyData(pg, buf.data(), in.gcount());
  }
  PQputCopyEnd(pg, nullptr);
  PGresult* r = PQgetResult(pg);
  const bool copied = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  PQfinish(pg);
  return copied ? seconds : -1;
}

// Runs one statement; false (and the error printed) when it fails.
inline bool ExecOk(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

// The ceiling of a load: the database reads the CSV file itself, through a
// readable external table with the columns `columns` ("k bigint, ...") and a
// file location, in one INSERT INTO <table> SELECT * FROM it, as a load's
// external table (same format) feeds the same statement from qvfdist. What a
// load cannot beat on this server: its insert path and CSV parser without
// any transfer. The seconds, or -1.
// With `asProcess`, the same statement also runs once more as a process of
// its own into `processTable`: psql -c over a new connection, timed from its
// start to its end, which is what a loader run once per input cannot beat,
// its start, connection and end included; -1 there when it failed.
inline double CeilingInsertSelect(const std::string& conninfo, const std::string& table, const std::string& columns,
                                  const std::string& path,
                                  const std::string& format = "'CSV'(escape as E'\\x22' newline 'LF')",
                                  const std::string& processTable = "", double* asProcess = nullptr) {
  chmod(path.c_str(), 0644);
  PGconn* pg = PQconnectdb(conninfo.c_str());
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);  // "... does not exist, skipping"
  const std::string ext = "qvbench_ceiling_" + table;
  bool ok = PQstatus(pg) == CONNECTION_OK && ExecOk(pg, "DROP EXTERNAL TABLE IF EXISTS " + ext) &&
            ExecOk(pg, "CREATE READABLE EXTERNAL TABLE " + ext + "(" + columns + ") LOCATION('file://localhost" +
                           path + "') FORMAT " + format + " ENCODING 'UTF8'");
  double seconds = -1;
  if (ok) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ExecOk(pg, "INSERT INTO " + table + " SELECT * FROM " + ext))
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (asProcess) {
      *asProcess = -1;
      const std::string sql = "INSERT INTO " + processTable + " SELECT * FROM " + ext;
      const auto p0 = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("psql", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", conninfo.c_str(), "-c", sql.c_str(), nullptr);
        _exit(127);
      }
      int st = 0;
      if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        *asProcess = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    }
    ExecOk(pg, "DROP EXTERNAL TABLE " + ext);
  }
  PQfinish(pg);
  return seconds;
}

// pgloader (Debian's package) loading the CSV file into `table` (its columns
// named in `names`, "k,name,n,note") of the database at `url`
// (postgresql://user:password@host:port/db): the seconds, or -1 when it
// failed or is not installed. Its command file goes beside the data.
inline double PgloaderCsv(const std::string& url, const std::string& table, const std::string& names,
                          const std::string& path) {
  const std::string load = path + ".load";
  {
    std::ofstream out(load);
    out << "LOAD CSV FROM '" << path << "' (" << names << ")\n"
        << "  INTO " << url << "?tablename=" << table << " (" << names << ")\n"
        << "  WITH fields optionally enclosed by '\"', fields escaped by double-quote, fields terminated by ','\n"
        << "  SET client_min_messages to 'warning';\n";
  }
  const std::string cmd = "pgloader --quiet '" + load + "' > '" + load + ".out' 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "pgloader failed (%d), see %s.out\n", rc, load.c_str());
  else std::remove((load + ".out").c_str());
  std::remove(load.c_str());
  return rc == 0 ? seconds : -1;
}

// With --stats 1 a load benchmark's cluster preloads pg_stat_statements;
// this prints its statements of the database, most time first, and resets
// them: calls, total milliseconds, rows and the text's start.
inline void PrintStatementStats(const std::string& conninfo, const char* title, int top = 12) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  ExecOk(pg, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  PGresult* r = PQexec(pg, ("SELECT calls, round(total_exec_time::numeric, 1), rows, "
                            "left(regexp_replace(query, '\\s+', ' ', 'g'), 150) FROM pg_stat_statements "
                            "ORDER BY total_exec_time DESC LIMIT " + std::to_string(top)).c_str());
  std::printf("statements (%s): calls, total ms, rows, text\n", title);
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i)
      std::printf("  %8s %10s %10s  %s\n", PQgetvalue(r, i, 0), PQgetvalue(r, i, 1), PQgetvalue(r, i, 2),
                  PQgetvalue(r, i, 3));
  } else {
    std::printf("  (none: %s)", PQerrorMessage(pg));
  }
  PQclear(r);
  ExecOk(pg, "SELECT pg_stat_statements_reset()");
  PQfinish(pg);
}

}  // namespace qvbench
