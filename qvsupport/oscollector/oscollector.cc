#include "qvsupport/oscollector/oscollector.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "qv/sprintf.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"

namespace oscollector {

namespace {

std::shared_ptr<mlogger::Mlogger> LOG = mlogger::Mlog();
const qv::Status ErrNoSpace = qv::NewError("There does not appear to be enough free space for collection");

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

std::string JoinPath(const std::string& top, const std::string& p) {
  std::string rel = p;
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return utils::CleanPath(top + "/" + rel);
}

struct Writer {
  struct archive* a = nullptr;
  qv::Status Err(const char* what) {
    return qv::Errorf("%s: %s", what, std::string(archive_error_string(a) ? archive_error_string(a) : "unknown"));
  }
};

qv::Status addFileToTar(const std::string& top, const std::string& path, const struct stat& st, Writer& w,
                        const utils::FreeSpaceWatch& watch) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return qv::Errorf("open %s: %s", path, std::strerror(errno));
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_stat(e, &st);
  archive_entry_set_pathname(e, JoinPath(top, path).c_str());
  // Links met inside a directory are stored as the file they point to.
  if (S_ISLNK(st.st_mode)) {
    struct stat t {};
    if (::fstat(fd, &t) == 0) archive_entry_copy_stat(e, &t);
  }
  struct stat real {};
  (void)::fstat(fd, &real);
  if (!S_ISREG(real.st_mode)) archive_entry_set_size(e, 0);
  qv::Status s;
  if (archive_write_header(w.a, e) != ARCHIVE_OK) s = w.Err("write header");
  archive_entry_free(e);
  if (s.ok() && watch.Low()) s = ErrNoSpace;
  if (s.ok() && S_ISREG(real.st_mode)) {
    int64_t left = real.st_size;
    char buf[65536];
    while (left > 0) {
      ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A file that shrank: the entry is padded to its recorded size.
        std::memset(buf, 0, sizeof buf);
        n = static_cast<ssize_t>(std::min<int64_t>(left, sizeof buf));
      }
      if (archive_write_data(w.a, buf, static_cast<size_t>(n)) < 0) {
        s = w.Err("write data");
        break;
      }
      left -= n;
    }
  }
  if (s.ok() && watch.Low()) s = ErrNoSpace;
  ::close(fd);
  return s;
}

// Walks a directory in name order without following links. An entry that
// fails ends the walk of the directory that holds it.
qv::Status walkDir(const std::string& top, const std::string& dir, Writer& w, const utils::FreeSpaceWatch& watch) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return qv::Errorf("open %s: %s", dir, std::strerror(errno));
  std::vector<std::string> names;
  while (auto* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      QV_RETURN_IF_ERROR(walkDir(top, p, w, watch));
      continue;
    }
    qv::Status s = addFileToTar(top, p, st, w, watch);
    if (s.Is(ErrNoSpace)) return s;
    if (!s.ok()) {
      LOG->Warnf("Failed to add file %s so stop parent directory walk: %s\n", p, s);
      break;
    }
  }
  return qv::Status::OK();
}

}  // namespace

void command::executeCommand() {
  std::vector<std::string> argv = {cmd};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::CommandRun r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
  output = r.result.out;
  errorStatus = r.status;
}

std::string CommandEntryName(const std::string& top, const command& c) {
  std::string base = c.cmd.substr(c.cmd.rfind('/') + 1);
  std::string name = top + "/commands/" + base;
  if (!c.args.empty()) name += "/" + Join(c.args, "_");
  return name;
}

std::string OsCollector::ArchivePath() const {
  return workingDir + "/" + tarFileName + (useCompression ? ".tgz" : ".tar");
}

qv::Status OsCollector::AppendFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return qv::Errorf("Unable to collect file %s: %s\n", name, qv::Errorf("stat %s: %s", name, std::strerror(errno)));
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return qv::Errorf("Unable to collect file %s: %s\n", name, qv::Errorf("open %s: %s", name, std::strerror(errno)));
  }
  ::close(fd);
  fileSet.push_back({name, st});
  return qv::Status::OK();
}

qv::Status OsCollector::AppendCommand(const std::string& program, const std::vector<std::string>& args) {
  auto p = utils::LookPath(program);
  if (!p.ok()) return qv::Errorf("Unable to find command %s in $PATH: %s\n", program, p.status());
  cmdSet.push_back({*p, args, qv::Status::OK(), ""});
  return qv::Status::OK();
}

qv::Status OsCollector::produceTar_() {
  utils::FreeSpaceWatch watch(FreeSpaceIntervalMs, workingDir, FreeSpaceThreshold);  // ends with the call
  std::string path = ArchivePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return qv::Errorf("open %s: %s", path, std::strerror(errno));
  Writer w;
  w.a = archive_write_new();
  archive_write_set_format_pax_restricted(w.a);
  if (useCompression) archive_write_add_filter_gzip(w.a);
  archive_write_set_bytes_in_last_block(w.a, 1);
  qv::Status s;
  if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) s = w.Err("open archive");
  for (size_t i = 0; s.ok() && i < cmdSet.size(); ++i) {
    const command& c = cmdSet[i];
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, CommandEntryName(tarFileName, c).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(c.output.size()));
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    if (archive_write_header(w.a, e) != ARCHIVE_OK) {
      s = w.Err("write header");
      LOG->Errorf("Failed write header for %s command: %s\n", c.cmd, s);
    } else if (!c.output.empty() && archive_write_data(w.a, c.output.data(), c.output.size()) < 0) {
      s = w.Err("write data");
      LOG->Errorf("Failed to write command output %s to tarball: %s\n", c.cmd, s);
    }
    archive_entry_free(e);
    if (s.ok() && watch.Low()) s = ErrNoSpace;
  }
  for (size_t i = 0; s.ok() && i < fileSet.size(); ++i) {
    const inode& n = fileSet[i];
    qv::Status fs = S_ISDIR(n.stats.st_mode) ? walkDir(tarFileName, n.path, w, watch)
                                            : addFileToTar(tarFileName, n.path, n.stats, w, watch);
    if (fs.Is(ErrNoSpace) || (!fs.ok() && ExitOnError)) {
      s = fs;
    } else if (!fs.ok()) {
      LOG->Warnf("%s\n", fs);
    }
  }
  if (archive_write_close(w.a) != ARCHIVE_OK && s.ok()) s = w.Err("close archive");
  archive_write_free(w.a);
  if (::close(fd) != 0 && s.ok()) s = qv::Errorf("close %s: %s", path, std::strerror(errno));
  if (s.ok() && watch.Low()) s = ErrNoSpace;
  return s;
}

Collected CollectFiles(const std::vector<std::string>& files, const std::vector<std::vector<std::string>>& commands,
                       const std::string& workingDir, bool compress, const std::string& baseName,
                       std::shared_ptr<mlogger::Mlogger> logger) {
  LOG = logger ? logger : mlogger::Mlog();
  OsCollector c;
  std::string wd = workingDir;
  if (wd.empty() || wd[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      LOG->Warnln("Unable to find path: %s", workingDir);
      return {"", qv::Errorf("getwd: %s", std::strerror(errno))};
    }
    wd = std::string(cwd) + "/" + wd;
  }
  wd = utils::CleanPath(wd);
  struct stat st {};
  if (::stat(wd.c_str(), &st) != 0) {
    return {"", qv::Errorf("Can not use %s as working directory: %s\n", wd, std::strerror(errno))};
  }
  c.workingDir = wd;
  c.tarFileName = baseName;
  c.useCompression = compress;
  for (const auto& f : files) {
    qv::Status s = c.AppendFile(f);
    if (!s.ok()) {
      if (ExitOnError) return {"", s};
      LOG->Warnf("%s", s);
    }
  }
  for (const auto& cmd : commands) {
    if (cmd.empty()) continue;
    qv::Status s = c.AppendCommand(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    if (!s.ok()) {
      if (ExitOnError) return {"", s};
      LOG->Warnf("%s", s);
    }
  }
  for (auto& cmd : c.cmdSet) {
    cmd.executeCommand();
    if (!cmd.errorStatus.ok()) {
      LOG->Warnf("Running command \"%s %s\" failed: %s\n", cmd.cmd, Join(cmd.args, " "), cmd.errorStatus);
      if (ExitOnError) return {"", cmd.errorStatus};
    }
  }
  qv::Status s = c.produceTar_();
  if (!s.ok() && !s.message().starts_with("open " + c.ArchivePath())) ::unlink(c.ArchivePath().c_str());
  return {c.ArchivePath(), s};
}

}  // namespace oscollector
