// File operations through placeholders: a file reaches its final path only
// once it is complete. AllocDisk creates "<path>.qvpkg_pre_alloc" at the
// final length; the copies fill it and rename it onto the path; a link
// replaces its empty placeholder. Every operation but write_new_file (which
// a dry run never calls) honours a dry run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qv/status.h"
#include "qvpkg/src/util.h"

namespace qvpkg::executer::install {

using Progress = std::function<void(uint64_t bytes)>;

inline constexpr const char* kPreAllocSuffix = ".qvpkg_pre_alloc";

// The placeholder of `path`: "<path>.qvpkg_pre_alloc", or, when that name
// would pass the file system's 255-byte limit, "." and the SHA-1 of the name
// in hexadecimal with the same suffix, in the same directory.
std::string placeholder_path(const std::string& path);

// The mode a file of the owner uid:gid gets when it is installed as the
// running user: set-user-ID is dropped unless the running user is that owner,
// set-group-ID unless the group is the running group (a warning names `path`).
uint32_t mode_for_installer(uint32_t mode, uint64_t uid, uint64_t gid, const std::string& path);

// Creates the placeholder of `path` at `size` bytes; refuses an existing
// path unless allow_existing.
qv::Status pre_alloc_file(const std::string& path, uint64_t size, bool allow_existing, bool dryrun);
// As above; without `reserve` the placeholder only gets its length (no
// blocks are reserved), for small files on a disk known to hold them.
qv::Status pre_alloc_file(const std::string& path, uint64_t size, bool allow_existing, bool dryrun, bool reserve);

// Replaces the placeholder of `path` by a symbolic link to `target`.
qv::Status copy_symlink_after_prealloc_by_reader(const std::string& target, const std::string& path, bool dryrun,
                                                 bool allow_existing, const Progress& progress);

// Fills the placeholder of `path` from `reader` (`size` bytes), gives it
// `permission` and `mtime`, and renames it onto the path (or onto
// "<path>.qvpkgnew" when keep_existing and the path exists). A `link` makes
// a symbolic link instead; `skip` does nothing (directories).
qv::Status copy_file_after_prealloc_by_reader(Reader& reader, uint64_t size, uint32_t permission, int64_t mtime,
                                              const std::optional<std::string>& link, bool skip,
                                              const std::string& path, bool dryrun, bool allow_existing,
                                              bool keep_existing, const Progress& progress);

// As above with the data, mode and time of the file `source` (a link is copied as a link).
qv::Status copy_file_after_prealloc_by_path(const std::string& source, const std::string& destination, bool dryrun,
                                            bool allow_existing, bool keep_existing, const Progress& progress);

// Writes `data` as a new file at `path` without a placeholder, complete or
// not at all: the bytes go into an unnamed file of the path's directory,
// which gets `permission` and `mtime` and is only then linked at `path`. An
// existing path is never replaced ("try to create new file, but '<path>'
// exists in the filesystem"). Where the file system has no unnamed files,
// the file goes through a placeholder made on the spot. For small files of a
// fresh install: one name is made per file, where a placeholder makes two.
qv::Status write_new_file(const std::string& path, const std::string& data, uint32_t permission, int64_t mtime,
                          const Progress& progress);

// Whether files can be written with write_new_file in the directory `dir`
// without falling back to placeholders.
bool unnamed_files_work(const std::string& dir);

// The link name of an archive member as text (invalid UTF-8 replaced); none when empty.
std::optional<std::string> _link_path_to_string(const std::string& link);

}  // namespace qvpkg::executer::install
