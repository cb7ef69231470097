// The spec file of a package: a YAML mapping written by the packager that
// names the package and carries its hooks, configuration files and a few
// descriptive keys. The builder writes it back as the first archive member.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/util.h"

namespace qvpkg::package {

enum class PackageSpecFormat { V1, V2 };

struct PackageSpecHook {
  std::optional<std::string> coordinator;
  std::optional<std::string> segment;
  std::optional<std::string> all;
  bool operator==(const PackageSpecHook&) const = default;
};

// The only variant of HostRequirement: `type: command`.
struct HostRequirement {
  std::string check;
  std::string message;
  std::optional<std::vector<std::string>> prompt;
  bool operator==(const HostRequirement&) const = default;
};

struct PackageConfigFiles {
  std::string path;
  bool operator==(const PackageConfigFiles&) const = default;
};

// Error kinds of the spec reader (status codes).
enum PackageSpecErrorKind : int { kSpecIoError = 141, kSpecYamlError = 142 };

struct PackageSpec {
  PackageSpecFormat format = PackageSpecFormat::V2;
  std::string pkgname;
  std::string version;
  std::optional<std::vector<std::string>> depends;
  std::optional<std::string> belonging;
  std::string description;
  std::optional<PackageSpecHook> pre_upgrade;
  std::optional<PackageSpecHook> post_upgrade;
  std::optional<PackageSpecHook> pre_install;
  std::optional<PackageSpecHook> post_install;
  std::optional<PackageSpecHook> pre_uninstall;
  std::optional<PackageSpecHook> post_uninstall;
  std::optional<std::vector<HostRequirement>> host_requirement;
  std::optional<std::vector<PackageConfigFiles>> configs;
  bool operator==(const PackageSpec&) const = default;

  // Reads a whole stream (IoError on failure or invalid UTF-8) and parses it.
  static qv::Result<PackageSpec> try_from(Reader& r);
  // Parses YAML text (YamlError with the reader's message and position).
  static qv::Result<PackageSpec> from_str(const std::string& text);
  // The YAML text with all fourteen keys in declaration order.
  qv::Result<std::string> to_yaml() const;
};

// "qorvane_database": the product of a spec without "Belonging".
std::string get_default_productname();

// The debug form of a spec error: the variant name with the error in parentheses.
std::string SpecErrorDebug(const qv::Status& s);

}  // namespace qvpkg::package
