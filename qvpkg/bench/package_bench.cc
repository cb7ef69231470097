// Times building and installing a package of a generated payload tree
// beside tar czf and tar xzf of the same tree, in the same run, and prints
// the ratios. Without sizes it runs three payloads: 20,000 small files in
// deep trees (about 1 KiB each), 20,000 tiny files (20 to 400 bytes) in
// 9,000 directories, where per-file and per-directory costs show, then
// 200 MB in 10,000 files.
//
//   qvpkg_bench [work-dir] [megabytes files | tiny]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Tiny files of 20 to 400 bytes, text-like, spread over `dirs` leaf
// directories under one level of parents (100 leaves each).
void GenerateTiny(const std::string& root, int files, int dirs) {
  std::mt19937_64 rng(7);
  std::string text = "CREATE FUNCTION qv_ext_f(int) RETURNS int AS 'MODULE_PATHNAME' LANGUAGE C STRICT;\n";
  for (int d = 0; d < dirs; ++d) {
    std::string top = root + "/p" + std::to_string(d / 100);
    if (d % 100 == 0) mkdir(top.c_str(), 0755);
    mkdir((top + "/l" + std::to_string(d % 100)).c_str(), 0755);
  }
  for (int i = 0; i < files; ++i) {
    int d = static_cast<int>(static_cast<int64_t>(i) * dirs / files);
    std::string path = root + "/p" + std::to_string(d / 100) + "/l" + std::to_string(d % 100) + "/f" + std::to_string(i) + ".sql";
    size_t size = 20 + rng() % 381;
    std::string buf;
    while (buf.size() < size) buf += text.substr(0, size - buf.size());
    buf[rng() % size] = static_cast<char>('a' + rng() % 26);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(buf.data(), 1, buf.size(), f);
    fclose(f);
  }
}

// One payload, made by `generate` in the directory given: built and
// installed beside tar; prints the ratios.
int RunPayload(const std::string& work, const std::string& what,
               const std::function<void(const std::string&)>& generate) {
  Sh("rm -rf '" + work + "' && mkdir -p '" + work + "/payload'");
  generate(work + "/payload");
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
  printf("payload: %s\n", what.c_str());
  printf("tar czf      %7.2f s  (%lld bytes)\n", tar_c, static_cast<long long>(a.st_size));
  printf("qvpkg build  %7.2f s  (%lld bytes)  ratio %.2f\n", build, static_cast<long long>(c.st_size), build / tar_c);
  printf("tar xzf      %7.2f s\n", tar_x);
  printf("qvpkg install%7.2f s  ratio %.2f\n%s", install, install / tar_x, steps.c_str());
  fflush(stdout);
  if (getenv("QVPKG_BENCH_KEEP") == nullptr) Sh("rm -rf '" + work + "'");
  return 0;
}

// Random files of about total / files bytes each.
std::function<void(const std::string&)> Sized(uint64_t total, int files) {
  return [=](const std::string& root) { Generate(root, total, files); };
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : "/tmp/qvpkg-bench";
  auto tiny = [](const std::string& root) { GenerateTiny(root, 20000, 9000); };
  const std::string tiny_what = "20000 files of 20-400 bytes in 9000 directories";
  if (argc == 3 && std::string(argv[2]) == "tiny") return RunPayload(work, tiny_what, tiny);
  if (argc > 3) {
    uint64_t mb = std::strtoull(argv[2], nullptr, 10);
    int files = std::atoi(argv[3]);
    return RunPayload(work, std::to_string(mb) + " MB in " + std::to_string(files) + " files", Sized(mb << 20, files));
  }
  if (int rc = RunPayload(work + "/small", "20000 KiB in 20000 files", Sized(20000ull << 10, 20000)); rc != 0) return rc;
  if (int rc = RunPayload(work + "/tiny", tiny_what, tiny); rc != 0) return rc;
  return RunPayload(work + "/large", "200 MB in 10000 files", Sized(200ull << 20, 10000));
}
