// Runs the built qvsupport program under a name of its own (a link in a
// scratch directory), so that the log files a run leaves in /tmp can be found
// and removed by the test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsupport_test {

// A shell command line's standard output and error together; a command that
// does not end within 240 s is killed (qvtestbed::RunShell).
std::string Sh(const std::string& cmd);
inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

class Program {
 public:
  // `suffix` lengthens the program's name.
  explicit Program(const std::string& suffix = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The name the program runs under (its TOOL_NAME).
  const std::string& name() const { return name_; }

  // Runs it with `args`; `env` sets variables (a nullopt value removes one).
  // `cwd` is the working directory (empty: this process's), `input` the
  // standard input (empty input when unset).
  ProgramRun Run(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = "",
                 const std::optional<std::string>& input = std::nullopt) const;

  // Run with `wrapper` in front (a program that ends by executing its
  // arguments: unshare, say).
  ProgramRun RunWrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = "",
                        const std::optional<std::string>& input = std::nullopt) const;

  // The log files under /tmp that runs of this program created, oldest first.
  std::vector<std::string> LogFiles() const;
  static std::string Read(const std::string& path);

 private:
  std::string dir_, name_, path_;
};

// A program run in the background, its standard output and error going to
// `out_path`.
struct Background {
  int pid = -1;
  std::string out_path;

  std::string Output() const;
  int Count(const std::string& text) const;
  // Waits (generously) until the output holds `text` `times` times; false
  // when the program ended first.
  bool WaitFor(const std::string& text, int times = 1);
  // Waits up to `seconds` for the program to end; false when it still runs.
  bool EndsWithin(int seconds, int* status);
  // Waits for the end; the exit status (-1 when killed).
  int Finish();
  // Whether the program has ended (then reaped, its exit status, -1 when
  // killed, in `status` if given), without waiting.
  bool Ended(int* status = nullptr);
};
Background StartBackground(const std::vector<std::string>& argv, const std::string& out_path);

}  // namespace qvsupport_test
