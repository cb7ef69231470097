// What the load benchmarks share: the peak resident size of a process and
// the generated CSV input.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <chrono>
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

}  // namespace qvbench
