/*
 * Drives a Kafka mock through its command-line program: an operation builds an argument list, runs
 * the program once as a child process and parses the text it prints. Start comes first, because it
 * sets the directory that Run passes as --dir with later commands, which is what ties them to the
 * same mock. RunProgram does the process work through temporary files and the bounded WaitChild,
 * so a hung command becomes an error. Failures to run a command come back as a qv status that
 * carries its standard error.
 */
#include "qvtestbed/kafka_mock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv/sprintf.h"
#include "qvtestbed/testbed.h"

extern char** environ;

namespace qvtestbed {

namespace {

// A file that cannot be opened reads as the empty string, so a child that left no output or error
// file needs no special case.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Strips newlines and spaces at the end only; leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// argv_s must hold at least the program, given as a path, since posix_spawn does not search PATH.
// Input and both outputs go through files rather than pipes, so the parent can simply wait: no
// full pipe can block the child while nobody reads.
qv::Result<std::string> RunProgram(const std::vector<std::string>& argv_s, const std::string& input) {
  char tmpl[] = "/tmp/qvtestbed-run-XXXXXX";
  if (!mkdtemp(tmpl)) return qv::Errorf("mkdtemp: %s", std::strerror(errno));
  std::string tmp = tmpl, in = tmp + "/in", out = tmp + "/out", err = tmp + "/err";
  {
    // The inner block closes the stream, which flushes the input to disk before the child opens
    // the file.
    std::ofstream f(in);
    f << input;
  }
  // The exec interface wants writable char pointers, hence the copy. The pointers in argv point
  // into args, which must not change until the spawn is done.
  std::vector<std::string> args = argv_s;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string output, errors;
  int status = 0;
  qv::Status waited;
  // After a failed spawn there is no child to wait for, and status and waited keep their success
  // values; the check of rc further down must therefore come before the checks of those two.
  if (rc == 0) {
    auto st = WaitChild(pid, std::chrono::seconds(240), args[0] + (args.size() > 1 ? " " + args[1] : ""));
    if (st.ok()) status = *st;
    waited = st.status();
    output = ReadAll(out);
    errors = ReadAll(err);
  }
  // Cleanup comes before the error returns so that they all share it. The files go first because
  // rmdir removes only an empty directory.
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(tmp.c_str());
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) return qv::Errorf("cannot run %s: %s", args[0], std::strerror(rc));
  if (!waited.ok()) return qv::Errorf("%s: %s", waited.message(), Trim(errors));
  // A child ended by a signal counts as failed too, not only one with a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return qv::Errorf("%s %s failed: %s", args[0], args.size() > 1 ? args[1] : "", Trim(errors));
  }
  return output;
}

qv::Result<std::string> KafkaMock::Run(const std::vector<std::string>& args, const std::string& input) const {
  // The subcommand must come first in args, as --dir is inserted right after it: {"topic", "t:3"}
  // runs as "topic --dir <dir_> t:3". An empty args makes at(0) throw.
  std::vector<std::string> argv{QVTESTBED_KAFKA_MOCK, args.at(0), "--dir", dir_};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return RunProgram(argv, input);
}

qv::Result<KafkaMock> KafkaMock::Start(const std::string& dir, int brokers, const std::vector<std::string>& topics) {
  // The child inherits this process's environment, so the variable must be set before Run. A value
  // the caller has already exported is kept.
  if (!std::getenv("QVKAFKAMOCK_BIN")) setenv("QVKAFKAMOCK_BIN", QVTESTBED_KAFKA_MOCK_BIN, 0);
  KafkaMock m;
  m.dir_ = dir;
  std::vector<std::string> args{"start", "--brokers", std::to_string(brokers)};
  for (const auto& t : topics) {
    args.push_back("--topic");
    args.push_back(t);
  }
  QV_ASSIGN_OR_RETURN(std::string out, m.Run(args));
  m.bootstrap_ = Trim(out);
  return m;
}

qv::Status KafkaMock::Stop() const { return Run({"stop"}).status(); }

qv::Status KafkaMock::CreateTopic(const std::string& name, int partitions) const {
  return Run({"topic", name + ":" + std::to_string(partitions)}).status();
}

qv::Status KafkaMock::Fail(const std::string& api, int count, const std::string& error) const {
  return Run({"fail", "--api", api, "--count", std::to_string(count), "--error", error}).status();
}

qv::Result<int64_t> KafkaMock::Produce(const std::string& topic, const std::vector<std::string>& lines,
                                       std::optional<int32_t> partition, const std::string& key_sep) const {
  std::vector<std::string> args{"produce", "--topic", topic};
  // Tests whether a partition was given, not its number, so partition 0 is passed on like the
  // others.
  if (partition) {
    args.push_back("--partition");
    args.push_back(std::to_string(*partition));
  }
  if (!key_sep.empty()) {
    args.push_back("--key-sep");
    args.push_back(key_sep);
  }
  std::string input;
  // Each record ends with a newline, the last one included: {"a", "b"} is sent as "a\nb\n".
  for (const auto& l : lines) input += l + "\n";
  QV_ASSIGN_OR_RETURN(std::string out, Run(args, input));
  // stoll stops at the first character after the number, so the newline at the end of the output
  // does no harm.
  return std::stoll(out);
}

qv::Result<int64_t> KafkaMock::ProduceTransactional(const std::string& topic, const std::vector<std::string>& lines,
                                                    int abort_every) const {
  std::vector<std::string> args{"produce", "--topic", topic, "--transactional"};
  // Zero or a negative number leaves the option out.
  if (abort_every > 0) {
    args.push_back("--abort-every");
    args.push_back(std::to_string(abort_every));
  }
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  QV_ASSIGN_OR_RETURN(std::string out, Run(args, input));
  return std::stoll(out);
}

qv::Result<std::vector<int64_t>> KafkaMock::Marker(const std::string& topic, int32_t partition, bool commit,
                                                  int count) const {
  QV_ASSIGN_OR_RETURN(std::string out, Run({"marker", "--topic", topic, "--partition", std::to_string(partition),
                                            "--type", commit ? "commit" : "abort", "--count",
                                            std::to_string(count)}));
  std::vector<int64_t> offsets;
  std::istringstream in(out);
  // Reads numbers separated by any white space until the first token that is not one; empty output
  // gives an empty vector.
  for (int64_t o; in >> o;) offsets.push_back(o);
  return offsets;
}

qv::Result<std::vector<KafkaPartitionState>> KafkaMock::Describe(const std::string& topic) const {
  QV_ASSIGN_OR_RETURN(std::string out, Run({"describe", "--topic", topic}));
  std::vector<KafkaPartitionState> parts;
  std::istringstream in(out);
  // One object is refilled for each group of four values and copied into the result. An incomplete
  // group at the end stops the loop and is not added.
  KafkaPartitionState s;
  while (in >> s.partition >> s.leader >> s.low >> s.high) parts.push_back(s);
  return parts;
}

qv::Result<std::map<int32_t, int64_t>> KafkaMock::Committed(const std::string& group, const std::string& topic) const {
  QV_ASSIGN_OR_RETURN(std::string out, Run({"committed", "--group", group, "--topic", topic}));
  // Output "0 5\n1 7\n" gives {0: 5, 1: 7}. If a partition were printed twice, the later offset
  // would win.
  std::map<int32_t, int64_t> m;
  std::istringstream in(out);
  int32_t p;
  int64_t o;
  while (in >> p >> o) m[p] = o;
  return m;
}

}  // namespace qvtestbed
