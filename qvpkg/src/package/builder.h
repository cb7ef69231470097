// The package builder: a payload directory and a spec file become a package
// file ("pkgspec.yaml", then "usr/local/qvpkg/<name>.ini", then the payload
// in path order), gzip-compressed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/package/spec.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::package {

// Error kinds of the builder (status codes).
enum PackageBuilderErrorKind : int { kBuilderIoError = 161, kBuilderYamlError = 162, kBuilderWalkError = 163 };

// The metadata hook entries of a spec, in the fixed order PreUpgrade,
// PostUpgrade, PreInstall, PostInstall, PreUninstall, PostUninstall.
std::vector<metadata::PackageHook> parse_hooks(const PackageSpec& spec);

class PackageBuilder {
 public:
  // Reads and checks the spec (V1 is refused); the output defaults to
  // "./<Pkgname>-<Version>.qvpkg.tar.gz".
  static qv::Result<PackageBuilder> from_path(const std::string& spec_path, const std::string& input_dir,
                                              const std::optional<std::string>& output, bool force,
                                              uint32_t compression_level, bool dryrun);

  // Walks the payload (task "Calculating checksum"), then writes the archive
  // (task "Compressing files").
  qv::Status write_package(tui::TuiController& ctl);

  // Threads that digest and compress (0, the default: WorkerThreads()).
  void set_threads(unsigned n) { threads_ = n; }

  const std::string& out_path() const { return output_; }
  const PackageSpec& spec() const { return spec_; }

 private:
  PackageBuilder() = default;
  metadata::PackageMeta prepare_checksum() const;
  // Also gives the stamp of every file entry as its digests were taken.
  qv::Result<uint64_t> calculate_checksum(tui::TuiController& ctl, metadata::PackageMeta& meta,
                                          std::vector<struct FileStamp>& stamps) const;
  qv::Status write_data(tui::TuiController& ctl, class ByteSink& out, const metadata::PackageMeta& meta,
                        const std::vector<struct FileStamp>& stamps, uint64_t total) const;

  PackageSpec spec_;
  std::string input_;
  std::string output_;
  uint32_t level_ = 3;
  bool dryrun_ = false;
  bool force_ = false;
  unsigned threads_ = 0;
};

}  // namespace qvpkg::package
