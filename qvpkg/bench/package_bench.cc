// Times building and installing a package of a generated payload tree
// beside tar czf and tar xzf of the same tree, in the same run, and prints
// the ratios. Without sizes it runs two payloads: 20,000 small files in deep
// trees (about 1 KiB each), then 200 MB in 10,000 files.
//
//   qvpkg_bench [work-dir] [megabytes files]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/tui/controller.h"

using namespace qvpkg;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

int Sh(const std::string& cmd) {
  int rc = system(cmd.c_str());
  if (rc != 0) fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

// Half random, half text-like bytes: about what extension payloads compress to.
// Files sit three levels deep, 20 to a directory.
void Generate(const std::string& root, uint64_t total, int files) {
  std::mt19937_64 rng(42);
  uint64_t per = std::max<uint64_t>(1, total / static_cast<uint64_t>(files));
  std::string text = "select * from qorvane_catalog where relname = 'x' and oid > 16384; -- payload line\n";
  std::string buf;
  for (int i = 0; i < files; ++i) {
    std::string top = root + "/d" + std::to_string(i / 400);
    std::string mid = top + "/s" + std::to_string((i / 40) % 10);
    std::string dir = mid + "/t" + std::to_string((i / 20) % 2);
    if (i % 20 == 0) {
      mkdir(top.c_str(), 0755);
      mkdir(mid.c_str(), 0755);
      mkdir(dir.c_str(), 0755);
    }
    uint64_t size = per / 2 + rng() % per;
    buf.resize(size);
    for (uint64_t k = 0; k < size;) {
      if ((k / 512) % 2 == 0) {
        uint64_t r = rng();
        for (int b = 0; b < 8 && k < size; ++b, ++k) buf[k] = static_cast<char>(r >> (b * 8));
      } else {
        for (; k < size && (k / 512) % 2 == 1; ++k) buf[k] = text[k % text.size()];
      }
    }
    std::string path = dir + "/f" + std::to_string(i) + ".so";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(buf.data(), 1, buf.size(), f);
    fclose(f);
  }
}

// One payload: generated, built and installed beside tar; prints the ratios.
int RunPayload(const std::string& work, uint64_t mb_or_kb, bool kib, int files) {
  uint64_t total = kib ? mb_or_kb << 10 : mb_or_kb << 20;
  Sh("rm -rf '" + work + "' && mkdir -p '" + work + "/payload'");
  Generate(work + "/payload", total, files);
  FILE* spec = fopen((work + "/spec.yaml").c_str(), "w");
  fputs("Format: V2\nPkgname: bench\nVersion: '1.0'\nDescription: benchmark payload\n", spec);
  fclose(spec);
  Sh("find '" + work + "/payload' -type f -print0 | xargs -0 cat > /dev/null");  // warm the page cache

  auto [ctl, ui] = tui::TuiControllerImpl::New(true, true);

  auto t = Clock::now();
  if (Sh("tar czf '" + work + "/tar.tgz' -C '" + work + "/payload' .") != 0) return 1;
  double tar_c = Seconds(t);

  t = Clock::now();
  auto b = package::PackageBuilder::from_path(work + "/spec.yaml", work + "/payload", work + "/bench.qvpkg.tar.gz", true, 3,
                                              false);
  if (!b.ok() || !b->write_package(*ctl).ok()) {
    fprintf(stderr, "build failed\n");
    return 1;
  }
  double build = Seconds(t);

  Sh("mkdir -p '" + work + "/tar-out'");
  t = Clock::now();
  if (Sh("tar xzf '" + work + "/tar.tgz' -C '" + work + "/tar-out'") != 0) return 1;
  double tar_x = Seconds(t);

  t = Clock::now();
  auto inst = executer::install::PackageInstaller::from_simple_prefix(
      work + "/product", false, false, executer::hooks::HookExecutionRole::Coordinator,
      {executer::install::InstallSource::PackageFile(work + "/bench.qvpkg.tar.gz")});
  // The steps one by one, as simple_install_local runs them, with their times.
  qv::Status s;
  std::string steps;
  for (auto step : executer::install::kAllInstallSteps) {
    auto st = Clock::now();
    s = inst.run_step(step, *ctl);
    steps += "  " + executer::install::StepName(step) + " " + std::to_string(Seconds(st)) + " s\n";
    if (!s.ok()) break;
  }
  double install = Seconds(t);
  ctl->send(tui::Exit{});
  ui.join();
  if (!s.ok()) {
    fprintf(stderr, "install failed: %s\n", s.message().c_str());
    return 1;
  }
  struct stat a, c;
  stat((work + "/tar.tgz").c_str(), &a);
  stat((work + "/bench.qvpkg.tar.gz").c_str(), &c);
  printf("payload: %llu %s in %d files\n", static_cast<unsigned long long>(mb_or_kb), kib ? "KiB" : "MB", files);
  printf("tar czf      %7.2f s  (%lld bytes)\n", tar_c, static_cast<long long>(a.st_size));
  printf("qvpkg build  %7.2f s  (%lld bytes)  ratio %.2f\n", build, static_cast<long long>(c.st_size), build / tar_c);
  printf("tar xzf      %7.2f s\n", tar_x);
  printf("qvpkg install%7.2f s  ratio %.2f\n%s", install, install / tar_x, steps.c_str());
  fflush(stdout);
  if (getenv("QVPKG_BENCH_KEEP") == nullptr) Sh("rm -rf '" + work + "'");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : "/tmp/qvpkg-bench";
  if (argc > 3) return RunPayload(work, std::strtoull(argv[2], nullptr, 10), false, std::atoi(argv[3]));
  if (int rc = RunPayload(work + "/small", 20000, true, 20000); rc != 0) return rc;
  return RunPayload(work + "/large", 200, false, 10000);
}
