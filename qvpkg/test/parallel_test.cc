// Building and installing on several threads: the package file and the
// installed tree must not depend on the thread count, and failures are
// those a single thread would report.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <variant>

#include <gtest/gtest.h>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/package/builder.h"
#include "qvpkg/src/package/tar.h"
#include "qvpkg/src/parallel.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

using package::GzipWriter;
using package::PackageBuilder;

// Checks that neither the package file nor the installed tree depends on the number of threads,
// and that errors come out as in a serial run. GzipWriter is tested first on its own, writing into
// this in-memory sink, whose bytes are then unpacked with zlib. The package tests build with 1, 2
// and 8 threads, taking the single-threaded result as the baseline, which is why 1 comes first in
// those loops. The last test exercises the primitives ParallelForEach and OrderedWorkQueue
// directly.
class StringSink : public package::ByteSink {
 public:
  // Always succeeds, so an error seen from GzipWriter cannot have come from the sink.
  qv::Status Write(const char* data, size_t n) override {
    out.append(data, n);
    return qv::Status::OK();
  }
  std::string out;
};

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib accept a gzip wrapper only, so a raw
  // or zlib stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  // Each pass drains up to 64 KiB. The loop ends at the end of the member or on an error;
  // truncated input gives Z_BUF_ERROR once no progress is possible, so it cannot spin forever.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // inflate stops after the first member, so if each block had been written as a member of its
  // own, the rest would still be counted here.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

// Half random, half repeated text: both stored and compressed blocks.
std::string Mixed(size_t n, unsigned seed) {
  // A fixed seed makes the bytes repeatable: the same n and seed give the same data in every run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  const std::string text = "create function f() returns int as 'select 1' language sql;\n";
  // Runs of 8192 bytes alternate: 0 to 8191 are random, 8192 to 16383 are text, and so on. Data of
  // up to 8192 bytes is therefore all random.
  for (size_t i = 0; i < n; ++i) s[i] = (i / 8192) % 2 ? text[i % text.size()] : static_cast<char>(rng());
  return s;
}

TEST(GzipWriter, OneMemberWhateverTheThreadCount) {
  const size_t block = GzipWriter::kGzipBlock;
  struct Case {
    const char* what;
    std::string data;
  };
  // The sizes sit on the block boundaries, where a writer could drop a tail or emit a block too
  // many.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one block", Mixed(block, 1)},
      {"one block and a byte", Mixed(block + 1, 2)},
      {"several blocks, written in odd pieces", Mixed(3 * block + block / 2, 3)},
  };
  for (const auto& c : cases) {
    for (int level : {0, 1, 6, 9}) {
      // Kept per level, because the gzip header has a byte that may vary with the compression
      // level.
      std::string header;
      for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::string(c.what) + ", level " + std::to_string(level) + ", threads " + std::to_string(threads));
        StringSink sink;
        GzipWriter gz(sink, level, threads);
        // Pieces of 100003 bytes, the last one shorter, make the writer gather its blocks across
        // calls. For empty data the loop does not run, and Finish alone has to produce a valid
        // member.
        for (size_t off = 0; off < c.data.size(); off += 100003)
          ASSERT_TRUE(gz.Write(c.data.data() + off, std::min<size_t>(100003, c.data.size() - off)).ok());
        ASSERT_TRUE(gz.Finish().ok());
        // Finish closes the stream; a later Write has to be refused rather than add bytes after
        // the trailer.
        EXPECT_FALSE(gz.Write("x", 1).ok());
        EXPECT_EQ(Gunzip(sink.out), c.data);
        // The same ten header bytes (no name, no time) as zlib writes alone.
        if (threads == 1) header = sink.out.substr(0, 10);
        EXPECT_EQ(sink.out.substr(0, 10), header);
        // Level 0 stays stored: the member is larger than its input.
        if (level == 0) {
          // This holds for empty input too, as the header and trailer alone take 18 bytes.
          EXPECT_GT(sink.out.size(), c.data.size());
        }
      }
    }
  }
  // gzip itself accepts a many-block stream.
  test::TempDir dir;
  // Five full blocks and a 17-byte tail, handed over in a single Write.
  std::string big = Mixed(5 * block + 17, 4);
  StringSink sink;
  GzipWriter gz(sink, 6, 8);
  ASSERT_TRUE(gz.Write(big.data(), big.size()).ok());
  ASSERT_TRUE(gz.Finish().ok());
  test::WriteFile(dir / "s.gz", sink.out);
  EXPECT_EQ(test::Run("gzip -t '" + (dir / "s.gz") + "'"), 0);
  std::string out;
  ASSERT_EQ(test::Run("gzip -dc '" + (dir / "s.gz") + "'", &out), 0);
  EXPECT_EQ(out, big);
}

// The tar bytes with the time stamps of the two generated members (taken
// at build time) and their header checksums blanked.
std::string MaskBuildTimes(std::string tar) {
  size_t off = 0;
  // Relies on the generated members being the first two in the archive; the size check stops the
  // walk on a short one.
  for (int k = 0; k < 2 && off + 512 <= tar.size(); ++k) {
    tar.replace(off + 136, 12, 12, 'T');
    // The header checksum covers the time stamp, so it changes with it and has to be blanked as
    // well.
    tar.replace(off + 148, 8, 8, 'C');
    uint64_t size = std::strtoull(tar.substr(off + 124, 11).c_str(), nullptr, 8);
    // Skips the header and the contents rounded up to whole records: a size of 130 gives 512 + 641
    // / 512 * 512 = 1024, a size of 0 gives 512.
    off += 512 + (size + 511) / 512 * 512;
  }
  return tar;
}

// Every entry below `root` with its kind, mode and contents, in path order.
std::string Tree(const std::string& root) {
  std::string out;
  // Both lists are sorted because find returns directory order. Time stamps are not printed, so
  // installs made at different moments can compare equal. With -r, xargs does not start md5sum
  // when the tree has no files.
  test::Run("cd '" + root + "' && find . -printf '%y %m %p %l\\n' | sort && find . -type f -print0 | sort -z | "
            "xargs -0 -r md5sum",
            &out);
  return out;
}

qv::Status InstallPackage(const std::string& product, const std::string& pkg) {
  tui::RecordingController ctl;
  // The approval is queued before the install starts, so the confirmation has its answer ready.
  ctl.answer(tui::TuiDialogConfirmResult::Approval);
  auto inst = executer::install::PackageInstaller::from_simple_prefix(
      product, false, false, executer::hooks::HookExecutionRole::Coordinator,
      {executer::install::InstallSource::PackageFile(pkg)});
  return executer::install::simple_install_local(inst, ctl);
}

// Sets QVPKG_MAX_THREADS while it lives.
class MaxThreads {
 public:
  // The variable is process-wide and the destructor removes it rather than restoring an earlier
  // value, so these objects must not be nested.
  explicit MaxThreads(const char* v) { setenv("QVPKG_MAX_THREADS", v, 1); }
  ~MaxThreads() { unsetenv("QVPKG_MAX_THREADS"); }
};

TEST(ParallelPackage, SameArchiveAndTreeForAnyThreadCount) {
  struct Payload {
    const char* what;
    // Receives the payload path before anything exists there and has to create it, even for an
    // empty payload.
    std::function<void(const std::string&)> fill;
  };
  const Payload payloads[] = {
      {"one file larger than a block", [](const std::string& p) {
         test::WriteFile(p + "/lib/big.so", Mixed(3 * GzipWriter::kGzipBlock + 5, 9), 0755);
       }},
      {"empty files only", [](const std::string& p) {
         for (int i = 0; i < 20; ++i) test::WriteFile(p + "/e/f" + std::to_string(i), "");
       }},
      {"nothing", [](const std::string& p) { mkdir(p.c_str(), 0755); }},
      {"many small files, links and directories", [](const std::string& p) {
         // Sizes grow from 100 bytes at i = 0 to 29103 at i = 299, spread over d0 to d6. f0 lands
         // in d0, where the link below points to it.
         for (int i = 0; i < 300; ++i)
           test::WriteFile(p + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), Mixed(100 + i * 97, i));
         ASSERT_EQ(symlink("f0", (p + "/d0/link").c_str()), 0);
         mkdir((p + "/emptydir").c_str(), 0700);
       }},
  };
  for (const auto& pl : payloads) {
    SCOPED_TRACE(pl.what);
    test::TempDir dir;
    pl.fill(dir / "payload");
    test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: p\nVersion: '1'\nDescription: d\n");
    std::string first_tar, first_tree;
    for (unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      // One file per thread count, as the builder runs without force and would refuse an existing
      // one.
      std::string pkg = dir / ("p" + std::to_string(threads) + ".qvpkg.tar.gz");
      auto b = PackageBuilder::from_path(dir / "spec.yaml", dir / "payload", pkg, false, 6, false);
      ASSERT_TRUE(b.ok());
      b->set_threads(threads);
      tui::RecordingController ctl;
      qv::Status built = b->write_package(ctl);
      ASSERT_TRUE(built.ok()) << built.message();
      EXPECT_EQ(test::Run("gzip -t '" + pkg + "' && tar tzf '" + pkg + "' >/dev/null"), 0);
      // The archives are compared after decompression, so the compressed bytes themselves may
      // differ between thread counts.
      std::string tar = MaskBuildTimes(Gunzip(test::ReadFile(pkg)));
      // The installer on as many threads as the builder had.
      std::string product = dir / ("product" + std::to_string(threads));
      {
        // The installer takes its thread count from the environment, unlike the builder with
        // set_threads; the block limits the setting to this install.
        MaxThreads cap(std::to_string(threads).c_str());
        qv::Status s = InstallPackage(product, pkg);
        ASSERT_TRUE(s.ok()) << s.message();
      }
      std::string tree = Tree(product);
      if (threads == 1) {
        first_tar = tar;
        first_tree = tree;
      }
      // EXPECT_TRUE on the comparison keeps a mismatch from printing two large binary strings, as
      // EXPECT_EQ would.
      EXPECT_TRUE(tar == first_tar) << "decompressed archives differ";
      EXPECT_EQ(tree, first_tree);
    }
  }
}

TEST(ParallelPackage, PackageBuiltBeforeParallelCompressionInstalls) {
  test::TempDir dir;
  std::string product = dir / "product";
  ASSERT_TRUE(InstallPackage(product, std::string(QV_TESTDATA) + "/legacy-2.1.qvpkg.tar.gz").ok());
  std::string sums;
  // md5sum prints its lines in argument order, so the expected text needs no sorting.
  ASSERT_EQ(test::Run("cd '" + product + "' && md5sum empty lib/big.so lib/sub/a.sql", &sums), 0);
  EXPECT_EQ(sums,
            "d41d8cd98f00b204e9800998ecf8427e  empty\n"
            "3b93bc6ac2629a2a635e92f01e27ada2  lib/big.so\n"
            "0c6104838265acc2987687ccc56a888f  lib/sub/a.sql\n");
  // readlink adds no terminating NUL; the zeroed buffer and the length one short of its size
  // supply it.
  char link[64] = {};
  ASSERT_GT(readlink((product + "/lib/a-link.sql").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "sub/a.sql");
  struct stat st;
  ASSERT_EQ(stat((product + "/lib/big.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(test::Exists(product + "/usr/local/qvpkg/legacy.ini"));
}

// Files of root's that only root may read, built as another user.
TEST(ParallelPackage, UnreadableFileFailsTheBuildAndLeavesNoOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to build as another user";
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    test::TempDir dir;
    // These readable files lie between p/a and p/z in path order, so with several threads z may
    // well be reached before a has been reported.
    for (int i = 0; i < 50; ++i) test::WriteFile(dir / ("p/m/f" + std::to_string(i)), Mixed(5000, i));
    test::WriteFile(dir / "p/a", "a", 0600);
    test::WriteFile(dir / "p/z", "z", 0600);
    test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: p\nVersion: '1'\nDescription: d\n");
    // Only p/m is opened up, so p/a and p/z stay closed to nobody. Giving the directory to nobody
    // allows the output to be created there.
    ASSERT_EQ(test::Run("chmod -R a+rX '" + (dir / "p/m") + "' && chown nobody '" + dir.path() + "'"), 0);
    std::string out;
    // Stderr is dropped because the tool's stdout is compared as a whole.
    test::Run("setpriv --reuid=nobody --regid=nogroup --clear-groups " + test::BinDir() + "/qvpkg_testtool build '" +
                  (dir / "spec.yaml") + "' '" + (dir / "p") + "' '" + (dir / "out.tgz") + "' " + std::to_string(threads) +
                  " 2>/dev/null",
              &out);
    // The first unreadable file in walk order, as one thread finds it.
    EXPECT_EQ(out, "error failed to read file '" + (dir / "p/a") + "' while calculating checksum for it\n");
    EXPECT_FALSE(test::Exists(dir / "out.tgz"));
  }
}

// Replaces a payload file by a socket once the digests are taken, so the
// build fails while the archive is being written.
class BreakAfterChecksum : public tui::RecordingController {
 public:
  explicit BreakAfterChecksum(std::string victim) : victim_(std::move(victim)) {}
  void send(tui::TuiMessage m) override {
    // Runs inside the builder's own progress message, which places the swap after the digests and
    // before the archive is written. f points into m, so m may be moved on only after this block.
    if (auto* f = std::get_if<tui::TaskFinish>(&m); f && f->name == "Calculating checksum") {
      // The path must be free before a socket can be bound to it. Opening a socket as a file fails
      // for root too, so this works where removing permissions would not.
      unlink(victim_.c_str());
      test::MakeSocket(victim_);
    }
    RecordingController::send(std::move(m));
  }

 private:
  std::string victim_;
};

// Files above the size the build holds in memory are opened again for the archive.
TEST(ParallelPackage, FailureWhileWritingRemovesThePartialPackage) {
  test::TempDir dir;
  for (int i = 0; i < 40; ++i) test::WriteFile(dir / ("p/f" + std::to_string(i)), Mixed(300000, i));
  test::WriteFile(dir / "spec.yaml", "Format: V2\nPkgname: p\nVersion: '1'\nDescription: d\n");
  for (bool force : {false, true}) {
    // The forced pass needs a file to replace, as the first pass leaves none; the check below then
    // shows that the older package is gone as well.
    if (force) test::WriteFile(dir / "out.tgz", "an older package");
    // Clears the socket left by the previous pass; seed 30 then restores the same contents the
    // loop above gave f30.
    unlink((dir / "p/f30").c_str());
    test::WriteFile(dir / "p/f30", Mixed(300000, 30));
    auto b = PackageBuilder::from_path(dir / "spec.yaml", dir / "p", dir / "out.tgz", force, 6, false);
    ASSERT_TRUE(b.ok());
    BreakAfterChecksum ctl(dir / "p/f30");
    qv::Status s = b->write_package(ctl);
    EXPECT_EQ(s.message(), "failed to open file " + (dir / "p/f30"));
    EXPECT_FALSE(test::Exists(dir / "out.tgz"));
  }
}

TEST(Parallel, LowestIndexFailureWins) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<int> ran{0};
    // Index 700 may fail before 300 has been tried, but the result must still be the failure at
    // 300, as in a serial run.
    qv::Status s = ParallelForEach(1000, threads, [&](size_t i) {
      ++ran;
      if (i == 700 || i == 300) return qv::Status(Error(kErrIo, "failed at " + std::to_string(i)));
      return qv::Status::OK();
    });
    EXPECT_EQ(s.message(), "failed at 300");
    // Indices 0 to 300 make 301 calls. There is no upper bound to check, since other threads may
    // already be past 300.
    EXPECT_GE(ran.load(), 301);  // every index below the failure ran
  }
  OrderedWorkQueue q(4, 1000);
  std::atomic<uint64_t> held{0}, peak{0};
  for (int i = 0; i < 200; ++i) {
    // i is captured by value because the task can run after the loop has moved on, while the two
    // counters are shared by reference.
    q.Submit(300, [&, i] {
      uint64_t now = held += 300;
      uint64_t p = peak.load();
      // Raises peak to now unless another task has stored a higher value; a failed exchange
      // reloads p, so the comparison is repeated with the current peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Holds the bytes for a moment so that tasks overlap and peak shows real concurrency.
      usleep(100);
      held -= 300;
      if (i == 150 || i == 120) return qv::Status(Error(kErrIo, "task " + std::to_string(i)));
      return qv::Status::OK();
    });
  }
  EXPECT_EQ(q.Wait().message(), "task 120");
  // Three tasks hold 900 bytes; a fourth would make 1200, so the byte limit has to keep one of the
  // four threads waiting.
  EXPECT_LE(peak.load(), 900u);  // at most three tasks of 300 bytes within 1000
}

}  // namespace
}  // namespace qvpkg
