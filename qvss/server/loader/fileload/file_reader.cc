#include "qvss/server/loader/fileload/file_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qvss/server/format/format.h"
#include "qvss/server/format/line_ends.h"
#include "qvss/server/loader/common/tuple.h"

extern char** environ;

namespace qvss::fileload {

int64_t GetDataBlockCSV(std::string_view data, size_t block_size, char quote, char escape, std::string_view line_end,
                        bool header) {
  if (data.size() < block_size && !header) return static_cast<int64_t>(data.size());
  const size_t n = data.size();
  // The usual case, the escape being the quote: every quote byte toggles the
  // quotes, so a position lies outside them when the quote bytes before it
  // are even in number. The quotes of the whole block are counted once and
  // the last line end is looked for from the end. (A line end that is not
  // the quote and cannot overlap itself has unambiguous occurrences.)
  if (!header && escape == quote && !line_end.empty() && line_end.find(quote) == std::string_view::npos &&
      (line_end.size() == 1 || line_end == "\r\n")) {
    size_t after = 0;  // quote bytes from the position looked at to the end
    const size_t total = static_cast<size_t>(std::count(data.begin(), data.end(), quote));
    const size_t len = line_end.size();
    const char last = line_end.back();
    for (size_t i = n; i-- > 0;) {
      const char c = data[i];
      if (c == quote) {
        ++after;
      } else if (c == last && i + 1 >= len && data.compare(i + 1 - len, len, line_end) == 0 &&
                 (total - after) % 2 == 0) {
        return static_cast<int64_t>(i + 1);
      }
    }
    return -1;
  }
  // Only a few bytes change the state: outside quotes the quote and the first
  // byte of the line end, inside quotes the quote and the escape. The runs of
  // other bytes between them are skipped with a table lookup per byte.
  bool stopOut[256] = {}, stopIn[256] = {};
  stopOut[static_cast<unsigned char>(quote)] = true;
  if (!line_end.empty()) stopOut[static_cast<unsigned char>(line_end[0])] = true;
  stopIn[static_cast<unsigned char>(quote)] = stopIn[static_cast<unsigned char>(escape)] = true;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  bool inQuote = false;
  int64_t last = -1;
  for (size_t i = 0; i < n;) {
    if (inQuote) {
      while (i < n && !stopIn[p[i]]) ++i;
      if (i == n) break;
      if (p[i] == static_cast<unsigned char>(quote))
        inQuote = false;
      else
        ++i;  // the escape: the byte after it is taken as it is
      ++i;
      continue;
    }
    while (i < n && !stopOut[p[i]]) ++i;
    if (i == n) break;
    if (!line_end.empty() && i + line_end.size() <= n && data.compare(i, line_end.size(), line_end) == 0) {
      last = static_cast<int64_t>(i + line_end.size());
      if (header) return last;
      i += line_end.size();
      continue;
    }
    if (p[i] == static_cast<unsigned char>(quote)) inQuote = true;
    ++i;
  }
  return last;
}

int64_t GetDataBlockDeli(std::string_view data, size_t block_size, std::string_view eol, std::optional<char> escape,
                         int format_type) {
  if (data.size() < block_size) return static_cast<int64_t>(data.size());
  if (eol.empty() || data.size() < eol.size()) return -1;
  size_t limit = data.size();  // occurrences must lie wholly before this
  for (;;) {
    if (limit < eol.size()) return -1;
    size_t pos = data.rfind(eol, limit - eol.size());
    if (pos == std::string_view::npos) return -1;
    if (format_type != 1 || !escape) return static_cast<int64_t>(pos + eol.size());
    size_t run = 0;
    while (run < pos && data[pos - 1 - run] == *escape) ++run;
    if (run % 2 == 0) return static_cast<int64_t>(pos + eol.size());
    limit = pos - run;
    if (limit == 0) return -1;
  }
}

namespace {
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// A pattern element the matcher can read: every "[" closed.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

std::string Unquote(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    out += p[i];
  }
  return out;
}
}  // namespace

qv::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  std::vector<std::string> elems;
  size_t start = 0;
  const bool absolute = !pattern.empty() && pattern[0] == '/';
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > start) elems.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  for (const auto& e : elems)
    if (!WellFormed(e)) return qv::NewError("syntax error in pattern");
  std::vector<std::string> current = {absolute ? "/" : ""};
  for (const auto& e : elems) {
    std::vector<std::string> next;
    for (const auto& dir : current) {
      auto join = [&](const std::string& name) { return dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name); };
      if (!HasMeta(e)) {
        std::string p = join(e);
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) next.push_back(p);
        continue;
      }
      DIR* d = opendir(dir.empty() ? "." : dir.c_str());
      if (!d) continue;
      std::vector<std::string> names;
      while (dirent* ent = readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        if (fnmatch(e.c_str(), n.c_str(), 0) == 0) names.push_back(n);
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) next.push_back(join(n));
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  if (elems.empty()) return std::vector<std::string>{};
  (void)Unquote;
  return current;
}

std::string MetaText(const std::string& name) { return "{\"filename\": " + common::JsonQuote(name) + "}"; }

std::string InfoText(const std::string& meta, int64_t line) {
  if (line <= 0) return meta;
  std::string l = "\"line\": " + std::to_string(line) + "}";
  if (meta.size() < 2) return "{" + l;
  return meta.substr(0, meta.size() - 1) + ", " + l;
}

// One open input: a file, or a command's output with its error output
// drained by a task of its own (so that a command that writes much to it
// never blocks).
struct FileReader::Input {
  int fd = -1;
  bool isCmd = false;
  bool eof = false;
  pid_t pid = -1;
  pid_t keeper = -1;  // the command's process group: see StartGroupKeeper
  int errfd = -1;
  std::thread errThread;
  std::string errOut;
  std::string cmdline;
};

FileReader::~FileReader() {
  Close();
  Join();
}

void FileReader::Start(const qv::Context& ctx) {
  abort_ = qv::WithCancel(ctx);
  qv::Context c = abort_->ctx;
  worker_ = std::thread([this, c] { worker(c); });
}

void FileReader::Close() {
  std::lock_guard<std::mutex> lk(closeLock_);
  if (closed_) return;
  if (abort_) abort_->Cancel();
  closed_ = true;
  Debugf("Reader %v closed", o_.id);
  if (o_.stream) o_.stream->Close();
}

void FileReader::Join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

namespace {
std::string FindOnPath(const std::string& prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t s = 0;
  while (s <= p.size()) {
    size_t c = p.find(':', s);
    if (c == std::string::npos) c = p.size();
    std::string cand = (c > s ? p.substr(s, c - s) : ".") + "/" + prog;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    s = c + 1;
  }
  return prog;
}

// Reads up to n bytes; 0 at the end of the input. Waits on a pipe in steps,
// so that the end of `ctx` stops a command that prints nothing.
ssize_t ReadSome(const qv::Context& ctx, int fd, bool pipe, char* buf, size_t n, qv::Status* err) {
  for (;;) {
    if (pipe) {
      if (ctx.Done()) {
        *err = ctx.Err();
        return -1;
      }
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
    }
    ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) *err = qv::NewError(std::string("read: ") + std::strerror(errno));
    return r;
  }
}
}  // namespace

namespace {

void KillOwnGroup(int) { kill(0, SIGKILL); }

// A command's process group is led by a keeper of its own, a child of the
// server that only waits: it gets a signal when the task that started it
// ends, the server's death included (SIGKILL too), and then kills the whole
// group, so that no command of a job outlives the server and a resumed job
// never runs beside a copy of itself. The group ends as a whole when the
// input ends or the keeper is killed. Between fork and the wait the child
// uses only calls that are safe there.
pid_t StartGroupKeeper() {
  const pid_t parent = getpid();
  pid_t k = fork();
  if (k != 0) {
    if (k > 0) setpgid(k, k);
    return k;
  }
  setpgid(0, 0);
  // Nothing of the server stays open here: a pipe end kept by the keeper
  // would hold back the end of some command's output.
  close_range(3, ~0U, 0);
  struct sigaction sa {};
  sa.sa_handler = KillOwnGroup;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) KillOwnGroup(0);  // the server went first
  for (;;) pause();
}

// Ends the keeper's group (the command and whatever it started) and reaps
// the keeper.
void EndGroup(pid_t& keeper) {
  if (keeper <= 0) return;
  kill(-keeper, SIGKILL);
  while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeper = -1;
}

}  // namespace

qv::Status FileReader::startFreader(const std::string& name, Input& in) {
  if (o_.isFile) {
    in.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return qv::Errorf("open %s: %s", name, std::string(std::strerror(errno)));
    struct stat st;
    if (fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(in.fd);
      in.fd = -1;
      return qv::Errorf("read %s: is a directory", name);
    }
    return qv::Status();
  }
  in.isCmd = true;
  int out[2], errp[2];
  if (pipe2(out, O_CLOEXEC) != 0) return qv::Errorf("pipe: %s", std::string(std::strerror(errno)));
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return qv::Errorf("pipe: %s", std::string(std::strerror(errno)));
  }
  const std::string bash = FindOnPath("bash");
  in.cmdline = bash + " -c " + name;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // Nothing of the server above the standard three: a command that outlives
  // the server must not keep its listening sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o_.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o_.workdir.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  in.keeper = StartGroupKeeper();
  if (in.keeper < 0) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    close(errp[0]);
    close(errp[1]);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return qv::Errorf("fork: %s", std::string(std::strerror(err)));
  }
  posix_spawnattr_setpgroup(&at, in.keeper);  // the keeper's group, ended as a whole
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string a0 = bash, a1 = "-c", a2 = name;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  int rc = posix_spawn(&in.pid, bash.c_str(), &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(out[1]);
  close(errp[1]);
  if (rc != 0) {
    close(out[0]);
    close(errp[0]);
    in.pid = -1;
    EndGroup(in.keeper);
    if (!o_.workdir.empty() && rc == ENOENT) return qv::Errorf("chdir %s: %s", o_.workdir, std::string(std::strerror(rc)));
    return qv::Errorf("fork/exec %s: %s", bash, std::string(std::strerror(rc)));
  }
  in.fd = out[0];
  in.errfd = errp[0];
  in.errThread = std::thread([&in] {
    char buf[4096];
    for (;;) {
      ssize_t r = read(in.errfd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      in.errOut.append(buf, static_cast<size_t>(r));
    }
  });
  return qv::Status();
}

qv::Status FileReader::closeFreader(Input& in, bool read_to_end) {
  if (!in.isCmd) {
    if (in.fd >= 0 && close(in.fd) != 0) return qv::Errorf("close: %s", std::string(std::strerror(errno)));
    in.fd = -1;
    return qv::Status();
  }
  // A command still running when the reading stopped is ended with its group.
  if (!read_to_end && in.keeper > 0) kill(-in.keeper, SIGKILL);
  if (in.fd >= 0) close(in.fd);
  in.fd = -1;
  if (in.errThread.joinable()) in.errThread.join();
  if (in.errfd >= 0) close(in.errfd);
  in.errfd = -1;
  qv::Status failure;
  if (!in.errOut.empty()) {
    if (o_.stderrAsFail)
      failure = qv::NewError(in.errOut);
    else
      Warnf("stderr from cmd '%s': %s", in.cmdline, in.errOut);
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(in.pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  in.pid = -1;
  // What the command left running in its group ends with it.
  EndGroup(in.keeper);
  if (!failure.ok()) return failure;
  if (!read_to_end) return qv::Status();  // its end was ours
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return qv::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = strsignal(WTERMSIG(status));
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return qv::Errorf("signal: %s", s);
  }
  return qv::Status();
}

qv::Status FileReader::put(const qv::Context& ctx, std::string_view value, const std::string& name, int64_t line) {
  std::string meta = o_.useMeta ? MetaText(name) : "";
  auto rec = o_.formatter->FormatData(&fpool_, {}, format::AsBytes(value), format::AsBytes(meta), InfoText(meta, line));
  if (!rec.ok()) return rec.status();
  flow::FlowDataPtr item = std::make_unique<flow::DefaultFlowData>(std::move(*rec));
  if (o_.stream->Put(ctx, item) <= 0) return qv::NewError("put to flow channel fail");
  return qv::Status();
}

qv::Status FileReader::ioworkerDefault(const qv::Context& ctx, Input& in, const std::string& name) {
  std::string all;
  char buf[65536];
  for (;;) {
    qv::Status err;
    ssize_t r = ReadSome(ctx, in.fd, in.isCmd, buf, sizeof buf, &err);
    if (r < 0) return err;
    if (r == 0) break;
    all.append(buf, static_cast<size_t>(r));
  }
  in.eof = true;
  Debugf("Reader %v read %v bytes from %s", o_.id, all.size(), name);
  return put(ctx, all, name);
}

qv::Status FileReader::ioworkerChunk(const qv::Context& ctx, Input& in, const std::string& name) {
  const std::string fmt = o_.formatter->GetFormat();
  char quote = '"', escape = '"';
  std::optional<char> deliEscape;
  std::string lineEnd;
  bool header = false, csvCutter = true;
  // Without a configured newline the database takes the file's line end
  // from its first line; a last line without one then gets that same line
  // end, CR LF when the file's first is CR LF.
  bool autoEol = false;
  std::string newline;  // CSV: the declared Newline, empty for the default
  std::optional<bool> firstEolCRLF;
  int formatType = 2;
  auto single = std::dynamic_pointer_cast<const format::SingleFormatContainer>(o_.formatter);
  const format::Format* inner = single ? single->GetCSVDeliFormatContainer() : nullptr;
  if (fmt == "CSV") {
    auto* c = dynamic_cast<const format::CSVAndTextFormat*>(inner);
    if (!c) return qv::Errorf("format %s of file %s is not supported", fmt, name);
    const auto& opts = c->GetCsvOptions();
    if (opts.Quote.size() == 1) {
      quote = opts.Quote[0];
    } else if (opts.Quote.empty()) {
      Warnf("%s", std::string("cannot find quote for csv file, using '") + "\"" + "' for default");
    } else {
      return qv::Errorf("quote must be single ASCII character, '%s' is not suppoted for csv file", opts.Quote);
    }
    if (opts.Escape.size() == 1) {
      escape = opts.Escape[0];
    } else if (opts.Escape.empty()) {
      // The database's CSV reader escapes with the quote byte by default.
      escape = quote;
      Warnf("cannot find escape for csv file, using the quote '%s' for default", std::string(1, quote));
    } else {
      return qv::Errorf("escape must be single ASCII character, '%s' is not suppoted for csv file", opts.Escape);
    }
    if (opts.NewLine.empty()) {
      lineEnd = "\n";
      autoEol = true;
      Warnf("cannot find newline for csv file, using '\\n' for default");
    } else if (opts.NewLine == "LF") {
      lineEnd = "\n";
    } else if (opts.NewLine == "CR") {
      lineEnd = "\r";
    } else if (opts.NewLine == "CRLF") {
      lineEnd = "\r\n";
    } else {
      return qv::Errorf("newline: '%s' is not suppoted for csv file, should be one of LF, CR, CRLF", opts.NewLine);
    }
    header = opts.Header;
    newline = opts.NewLine;
    Debugf("csv options: quote:%v, escape:%v, newline:%s, header:%v", static_cast<int>(quote), static_cast<int>(escape),
           lineEnd, header);
  } else if (fmt == "CUSTOM") {
    auto* d = dynamic_cast<const format::DelimitedFormat*>(inner);
    if (!d) return qv::Errorf("format %s of file %s is not supported", fmt, name);
    format::DeliOptios opts = d->GetDeliOptions();
    if (opts.EolPrefix.size() > 16) return qv::Errorf("eol:%s is longer than 16 bytes, not supported now", opts.EolPrefix);
    lineEnd = opts.EolPrefix + "\n";
    std::optional<char> q;
    if (opts.QuoteStr.size() == 1) {
      q = opts.QuoteStr[0];
    } else if (opts.QuoteStr.empty()) {
      Infof("cannot find quote for delimited file, assume all columns are not quoted");
    } else {
      return qv::Errorf("quote must be single ASCII character, '%s' is not suppoted for delimited file", opts.QuoteStr);
    }
    if (opts.EscapeStr.size() == 1) {
      deliEscape = opts.EscapeStr[0];
      formatType = q ? 2 : 1;
    } else if (opts.EscapeStr.size() > 1) {
      return qv::Errorf("escape must be single ASCII character, '%s' is not suppoted for delimited file", opts.EscapeStr);
    } else if (q) {
      return qv::NewError(
          "delimited format with quote and without escape is not supported, please specify a escape character");
    }
    Debugf("delimited options: quote:%v, escape:%v, eol_prefix:%s", q ? static_cast<int>(*q) : 0,
           deliEscape ? static_cast<int>(*deliEscape) : 0, lineEnd);
    csvCutter = q.has_value();
    if (q) {
      quote = *q;
      escape = *deliEscape;
    }
  } else {
    return qv::Errorf("format %s of file %s is not supported", fmt, name);
  }
  Debugf("reading file: %s and send it it to QV in chunk size %d", name, kBlockSize);

  std::string block(kBlockSize, '\0');
  size_t k = 0;
  int64_t offset = 0;  // of the block in the file
  // The file line of the block's first byte, for CSV: the reader numbers a
  // rejected row by its line in the file, not in the segment's stream. Lines
  // are counted as the database's CSV reader counts them: by LF in a file of
  // LF line ends, by CR in one of CR or CR LF line ends, quoted ones too.
  int64_t line = 1;
  const bool numbered = fmt == "CSV";
  for (;;) {
    size_t n = k;
    while (n < kBlockSize && !in.eof) {
      qv::Status err;
      ssize_t r = ReadSome(ctx, in.fd, in.isCmd, block.data() + n, kBlockSize - n, &err);
      if (r < 0) return err;
      if (r == 0) in.eof = true;
      n += static_cast<size_t>(std::max<ssize_t>(r, 0));
    }
    if (n == 0) return qv::Status();
    std::string_view data(block.data(), n);
    int64_t e = csvCutter ? GetDataBlockCSV(data, kBlockSize, quote, escape, lineEnd, header)
                          : GetDataBlockDeli(data, kBlockSize, lineEnd, deliEscape, formatType);
    // Without a line end of the declared style, a line end of another style
    // is the likely cause: the file was written with other line ends.
    if (e < 0 && fmt == "CSV") {
      if (auto f = format::FindForeignLineEnd(data, quote, escape, newline))
        return format::ForeignLineEndError(header, name, f->what, offset + static_cast<int64_t>(f->at), newline);
    }
    if (e < 0)
      return qv::Errorf(
          "data block is too small for a complete line. Please set a larger block size, current block size: %d "
          "(%s, from byte %d: no line end outside a quoted field in the block; a quote that is never closed ends "
          "so too)",
          kBlockSize, name, offset);
    if (autoEol && !firstEolCRLF) {
      size_t lf = data.find('\n');
      if (lf != std::string_view::npos) firstEolCRLF = lf > 0 && data[lf - 1] == '\r';
    }
    if (!header) {
      Debugf("get data chunk length: %d", e);
      std::string_view chunk = data.substr(0, static_cast<size_t>(e));
      if (in.eof && static_cast<size_t>(e) == n && firstEolCRLF.value_or(false) && !chunk.empty() &&
          chunk.back() != '\n') {
        QV_RETURN_IF_ERROR(put(ctx, std::string(chunk) + (chunk.back() == '\r' ? "\n" : "\r\n"), name,
                               numbered ? line : 0));
      } else {
        QV_RETURN_IF_ERROR(put(ctx, chunk, name, numbered ? line : 0));
      }
    }
    if (numbered) {
      const char lineBreak = lineEnd == "\n" && !firstEolCRLF.value_or(false) ? '\n' : '\r';
      line += std::count(data.begin(), data.begin() + e, lineBreak);
    }
    header = false;
    offset += e;
    std::memmove(block.data(), block.data() + e, n - static_cast<size_t>(e));
    k = n - static_cast<size_t>(e);
  }
}

void FileReader::worker(qv::Context ctx) {
  const std::string fmt = o_.formatter->GetFormat();
  const bool chunk = fmt == "CSV" || (fmt == "CUSTOM" && o_.formatter->GetFormatFunction() == "delimited_in");
  for (const auto& name : o_.filenames) {
    Input in;
    qv::Status st = startFreader(name, in);
    if (!st.ok()) {
      result_ = st;
      Warnf("open or execute '%s' failed: %v", name, st);
      break;
    }
    st = chunk ? ioworkerChunk(ctx, in, name) : ioworkerDefault(ctx, in, name);
    if (!st.ok()) {
      if (result_.ok()) result_ = st;
      Warnf(chunk ? "ioworkerChunk for file '%s' failed or aborted: %v" : "ioworkerDefault for file '%s' failed or aborted: %v",
            name, result_);
    }
    qv::Status cst = closeFreader(in, in.eof && st.ok());
    if (!cst.ok()) {
      result_ = cst;
      Warnf("close '%s' failed: %v", name, result_);
    }
    if (!result_.ok()) break;
  }
  Debugf("Reader %v finished", o_.id);
  Close();
}

}  // namespace qvss::fileload
