// Times distributing a package file (default 256 MiB) to the SSH test hosts
// the way a cluster install does, beside parallel scp of the same file to
// the same hosts, in one run, and prints both rates, their ratio and the
// peak memory of the distributing process for a small and the full file.
//
// Needs root and running test hosts (testbed/qvhosts start):
//   qvpkg_distribute_bench [megabytes]
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/install_executer.h"
#include "qvpkg/src/tui/controller.h"
#include "qvpkg/test/cluster/hosts.h"
#include "qvtestbed/testbed.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The kernel keeps this high-water mark of resident memory for the process's whole life, so
// reading it last covers all earlier work. atol skips the blanks after the six characters of
// "VmHWM:" and stops at the unit. A result of 0 means the line was not found.
long PeakKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// As qvadmin: copy the file to every host, then remove the copies. Prints
// "<seconds> <peak kB>".
int Child(const std::string& file, const std::string& info) {
  setenv("QVPKG_NO_LOGFILE", "1", 1);
  auto hosts = qvpkg::cluster::info::HostInfo::from_path(info);
  if (!hosts.ok()) {
    fprintf(stderr, "%s\n", hosts.status().message().c_str());
    return 1;
  }
  // Both terminal descriptors point at /dev/null because stdout carries the result line that the
  // parent parses with sscanf.
  int null = open("/dev/null", O_RDWR);
  auto [ctl, ui] = qvpkg::tui::TuiControllerImpl::New(true, true, qvpkg::tui::TerminalIo{null, null});
  int rc = 0;
  {
    // The inner block destroys the executer, which was built with ctl, before Exit is sent and ui
    // is joined.
    auto exe = qvpkg::cluster::install_executer::MultiRemoteInstallExecuter::from_clusterinfo(ctl, file, *hosts);
    if (!exe.ok()) {
      fprintf(stderr, "%s\n", exe.status().message().c_str());
      rc = 1;
    } else {
      // The clock covers distribute_package() alone, not building the executer or the cleanup.
      // Cleanup is called even after a failed distribution.
      auto start = Clock::now();
      qv::Status s = exe->distribute_package();
      double secs = Seconds(start);
      (void)exe->cleanup_package();
      if (!s.ok()) {
        fprintf(stderr, "distribution failed: %s\n", s.message().c_str());
        rc = 1;
      } else {
        printf("%.3f %ld\n", secs, PeakKb());
      }
    }
  }
  ctl->send(qvpkg::tui::Exit{});
  ui.join();
  return rc;
}

// Returns the command's stdout, or an empty string when it cannot be started or exits non-zero. A
// failed child therefore never yields numbers that distribute in main could parse.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) out.clear();
  return out;
}

void Generate(const std::string& path, uint64_t bytes) {
  std::mt19937_64 rng(7);
  std::ofstream f(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  for (uint64_t done = 0; done < bytes; done += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      uint64_t r = rng();
      memcpy(&buf[i], &r, 8);
    }
    // The last block is cut to what remains: for 1.5 MiB the second write is 512 KiB. The fixed
    // seed repeats the same bytes on every run.
    f.write(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), bytes - done)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again with --child for each distribution, so the copy runs as
  // qvadmin and each peak belongs to a fresh process that handled one file.
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
  if (geteuid() != 0) {
    fprintf(stderr, "run as root: the hosts are reached as qvadmin\n");
    return 2;
  }
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  auto hosts = qvtestbed::Hosts();
  if (!hosts.ok()) {
    fprintf(stderr, "no test hosts (testbed/qvhosts start): %s\n", hosts.status().message().c_str());
    return 2;
  }
  const passwd* pw = getpwnam("qvadmin");
  if (!pw) return 2;
  std::string dir = std::string(QV_BINARY_DIR) + "/distribute-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string addrs;
  for (const auto& h : *hosts) addrs += h.address + " ";
  std::ofstream(dir + "/clusterinfo") << qvpkg::test::ClusterInfoLines(*hosts);
  // The child command begins with cd /, where a relative argv[0] would no longer resolve, so the
  // absolute path is used.
  std::string self = fs::canonical("/proc/self/exe");
  auto as_user = [&](const std::string& cmd) {
    return "cd / && runuser -u qvadmin -- env HOME=" + std::string(pw->pw_dir) + " " + cmd;
  };
  auto distribute = [&](const std::string& file, double& secs, long& peak) {
    std::string out = Run(as_user(self + " --child " + file + " " + dir + "/clusterinfo"));
    return sscanf(out.c_str(), "%lf %ld", &secs, &peak) == 2;
  };

  // Comparing the peaks of a 32 MiB file and the full one shows whether memory use grows with the
  // file size.
  std::string small = dir + "/small.qvpkg", big = dir + "/demo.qvpkg";
  Generate(small, 32ull << 20);
  Generate(big, mib << 20);
  (void)system(("chmod -R a+rX " + dir).c_str());
  double s_small = 0, s_big = 0;
  long peak_small = 0, peak_big = 0;
  if (!distribute(small, s_small, peak_small) || !distribute(big, s_big, peak_big)) {
    fprintf(stderr, "the distribution failed\n");
    return 1;
  }
  auto start = Clock::now();
  // The single quotes added below keep $a from the outer shell, so the inner sh expands it. The
  // copies run in the background at once, and wait holds the clock until the last has ended.
  std::string scp = "for a in " + addrs + "; do scp -q -o BatchMode=yes " + big + " $a:/tmp/scp-bench & done; wait";
  if (system(as_user("sh -c '" + scp + "'").c_str()) != 0) {
    fprintf(stderr, "scp failed\n");
    return 1;
  }
  double s_scp = Seconds(start);
  for (const auto& h : *hosts) fs::remove(h.tmp + "/scp-bench");
  fs::remove_all(dir);

  // Rates count the bytes delivered to all hosts together: 256 MiB to 4 hosts in 8 s is 1024 / 8 =
  // 128 MiB/s. The total cancels out of the ratio, so 5 s for scp against 10 s here prints 0.50.
  double total = static_cast<double>(mib) * static_cast<double>(hosts->size());
  printf("distribute %llu MiB to %zu hosts: %.1f MiB/s (%.2f s)\n", static_cast<unsigned long long>(mib),
         hosts->size(), total / s_big, s_big);
  printf("parallel scp:                  %.1f MiB/s (%.2f s)\n", total / s_scp, s_scp);
  printf("ratio qvpkg/scp: %.2f (aim 0.5 or more)\n", s_scp / s_big);
  printf("peak memory of the distributing process: %ld kB at 32 MiB, %ld kB at %llu MiB\n", peak_small, peak_big,
         static_cast<unsigned long long>(mib));
  return 0;
}
