// Flag groups that several commands of the client and the stand-alone loader
// register: the submit flags, the start options and --property (the flags
// of all three programs are in qvss/cmd/flags.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qv/status.h"
#include "qvss/cmd/qvsscli/client.h"

namespace cmd {

// --property values: key=value pairs, several in one value separated by
// commas or by repeating the flag.
struct PropertyOption {
  std::vector<std::string> raw;
  std::map<std::string, std::string>* out;
};
CLI::Option* AddProperty(CLI::App* app, PropertyOption* p, const std::string& help);
// Fills the map; "<value> must be formatted as key=value" for a value
// without "=".
qv::Status ApplyProperty(const PropertyOption& p);
// ApplyProperty, or the flag's error on both streams and status 1.
void ApplyPropertyOrExit(const PropertyOption& p);

// --name, --id-only (hidden), --force/-f, --property/-p
void AddSubmitFlags(CLI::App* app, Settings& s, PropertyOption* props);
// --skip-explain, --quit-at-eof and the three reset flags
void AddStartFlags(CLI::App* app, Settings& s);

// An argument check that failed: reported like the library's own errors
// (message and usage on standard error), then once more on standard output;
// status 1.
[[noreturn]] void ArgError(CLI::App* app, const qv::Status& err);

// The panic guard of a command tree (tearDown): runs `tree`, and whatever
// escapes it is printed on standard output and ends the process with
// status 1.
[[noreturn]] void tearDown(const std::function<void()>& tree);

// Parses; --help ends with status 0, a parse error (reported by the library
// on standard error, then printed on standard output) with status 1.
void ParseOrExit(CLI::App& app, int argc, char** argv);

}  // namespace cmd
