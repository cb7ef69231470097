// PATH handling and command lookup. The support tool runs external programs
// without a shell, by full paths found through $PATH, which start-up
// completes with the usual system directories.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qv/result.h"

namespace utils {

// Command-path variables: command names at program start, replaced by full
// paths by SetupBinaries (ssh keeps its bare name). Written at start-up and
// by a tool before it starts tasks; only read afterwards.
namespace cmd {
inline std::string md5 = "md5sum";
inline std::string scp = "scp";
inline std::string chmod = "chmod";
inline std::string stat = "stat";
inline std::string ssh = "ssh";
}  // namespace cmd

// The pieces of `s` between every `sep`, empty pieces kept: one piece for a
// text without `sep`, and for the empty text one empty piece.
std::vector<std::string> SplitList(const std::string& s, char sep);

// The directories start-up adds to $PATH, in this order.
extern const std::vector<std::string> kDefaultDirs;

// The full path of the executable `name`: a name holding "/" is checked as
// given; otherwise each $PATH entry is tried in order (an empty entry is the
// current directory).
qv::Result<std::string> LookPath(const std::string& name);

// Appends `dir` to $PATH unless it is already one of its entries (exact text).
// A directory that does not exist is an error; other status errors are ignored.
qv::Status EnsurePath(const std::string& dir);

// EnsurePath for each default directory; failures are logged at DEBUG.
void AddDefaultDirsToPath();

// Replaces each variable's command name by its full path, in order. At the
// first name not found that variable becomes empty, the later ones stay, and
// the error is "Failed to find %s command in $PATH: %s".
qv::Status SetupBinaries(const std::vector<std::string*>& names);

// Lexical clean-up of a path: repeated slashes, "." and ".." resolved, no
// trailing slash (except "/"); "" becomes ".".
std::string CleanPath(const std::string& p);

// Claims a new file that must never replace an earlier one (an archive, a
// script): creates stem + ext exclusively (with `mode`, less the umask),
// else stem + "_2" + ext, "_3", ..., and returns the path created. A
// candidate is passed over too when `taken` says its stem is in use (a
// working directory of that name, say).
qv::Result<std::string> ClaimNewFile(const std::string& stem, const std::string& ext,
                                     const std::function<bool(const std::string& stem)>& taken = nullptr,
                                     unsigned mode = 0600);

// The value of an environment variable, "" when unset.
std::string Getenv(const char* name);

}  // namespace utils
