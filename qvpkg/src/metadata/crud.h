// The metadata store: the installed packages of one installation root, one
// result per "*.ini" file of its "usr/local/qvpkg" directory.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/metadata/format.h"

namespace qvpkg::metadata {

// Error kinds of the store (status codes).
enum MetadataStoreErrorKind : int {
  kStoreIoError = 121,
  kStoreDecodeError = 122,
  kStoreInvalidPath = 123,
};

// An interface over a store of installed metadata.
class MetadataStore {
 public:
  virtual ~MetadataStore() = default;
  // One element per metadata file (a record or that file's error), or one
  // error when the directory cannot be listed.
  virtual qv::Result<std::vector<qv::Result<PackageMeta>>> all_packages() const = 0;
};

class LocalMetadataStore : public MetadataStore {
 public:
  // Fails with InvalidMetadataStorePath when `dir` is missing or not a directory.
  static qv::Result<LocalMetadataStore> from(const std::string& dir);
  qv::Result<std::vector<qv::Result<PackageMeta>>> all_packages() const override;
  const std::string& dir() const { return dir_; }

 private:
  explicit LocalMetadataStore(std::string d) : dir_(std::move(d)) {}
  std::string dir_;
};

}  // namespace qvpkg::metadata
