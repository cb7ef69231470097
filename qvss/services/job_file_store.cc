#include "qvss/services/job_file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "qv/sprintf.h"
#include "qvss/job.h"
#include "qvss/utils/util/util.h"

namespace services {

namespace {

constexpr const char* kConfigFile = "config.yml";
constexpr const char* kNameFile = "name";
constexpr const char* kStatusFile = "status_code";
// The load transaction of the job's last run, written before its commit:
// "txid <n>", or empty once a new run has begun.
constexpr const char* kLoadTxnFile = "load_txn";
// A write goes to "<file>.tmp" first and is renamed into place, so that a
// crash leaves either the old or the new content.
constexpr const char* kTmpSuffix = ".tmp";
// Job files may hold database passwords: only the server's user may read
// them or list the store.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

qv::Status SysError(const char* op, const std::string& path, int err) {
  return qv::NewError(qv::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

qv::Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) return SysError("mkdir", cur, errno);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return qv::Status();
}

// The whole content in one write, flushed, then moved into place.
// Writes `path` through a temporary file beside it. A failure's system
// error number goes to `errnum` when given.
qv::Status WriteFileAtomic(const std::string& path, const std::string& content, int* errnum = nullptr) {
  auto fail = [&](const char* op, const std::string& p, int err) {
    if (errnum) *errnum = err;
    return SysError(op, p, err);
  };
  std::string tmp = path + kTmpSuffix;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail("open", path, errno);
  ssize_t n = write(fd, content.data(), content.size());
  int err = errno;
  if (n != static_cast<ssize_t>(content.size())) {
    close(fd);
    unlink(tmp.c_str());
    return fail("write", path, n < 0 ? err : EIO);
  }
  if (fsync(fd) != 0) {
    err = errno;
    close(fd);
    unlink(tmp.c_str());
    return fail("sync", path, err);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return fail("rename", path, err);
  }
  // The rename itself lives in the directory.
  std::string dir = path.substr(0, path.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("open", dir, errno);
  if (fsync(dfd) != 0) {
    err = errno;
    close(dfd);
    return fail("sync", dir, err);
  }
  close(dfd);
  return qv::Status();
}

// What a status file holds in place of a status that could not be written:
// "unrecorded <code>". Written over the old content in place, which needs no
// space that the old file does not already have, so that the old status
// (Running, say) never stands for a run that has ended since.
constexpr const char* kUnrecordedMark = "unrecorded ";

// Follows the code of a status that ended a run after its load had been
// committed: "3 committed".
constexpr const char* kCommittedMark = " committed";

// Marks the status file at `path` as not holding status `code`; when even
// that fails the file goes, so that nothing stale is resumed from it. A
// missing file stays missing.
void MarkUnrecorded(const std::string& path, int32_t code) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) unlink(path.c_str());
    return;
  }
  const std::string mark = kUnrecordedMark + std::to_string(code);
  bool ok = pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size()) &&
            ftruncate(fd, static_cast<off_t>(mark.size())) == 0 && fsync(fd) == 0;
  close(fd);
  if (!ok) unlink(path.c_str());
}

// A load transaction's record is of one size, blank-padded, so that each
// later record overwrites the first in place: a run records its load on a
// full disk as well.
std::string LoadTxnRecord(const qvss::LoadTxn& txn) {
  std::string r = txn.Text();
  r.resize(32, ' ');
  return r;
}

// Overwrites the file's first bytes with `content` and syncs; a missing
// file is written anew (WriteFileAtomic).
qv::Status WriteInPlace(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return WriteFileAtomic(path, content);
    return SysError("open", path, errno);
  }
  bool ok = pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
            ftruncate(fd, static_cast<off_t>(content.size())) == 0 && fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok) return SysError("write", path, err ? err : EIO);
  return qv::Status();
}

qv::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return SysError("stat", path, err);
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;
};

// The entries of a directory in name order; errno-style error on failure.
qv::Result<std::vector<DirEntry>> ReadDir(const std::string& path, int* err_out = nullptr) {
  DIR* d = opendir(path.c_str());
  if (!d) {
    if (err_out) *err_out = errno;
    return SysError("open", path, errno);
  }
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de{n};
    struct stat st;
    if (lstat((path + "/" + n).c_str(), &st) == 0) {
      de.is_dir = S_ISDIR(st.st_mode);
      de.is_file = S_ISREG(st.st_mode);
    } else if (errno == ENOENT) {
      continue;  // gone since it was listed (another removal of the same job)
    }
    out.push_back(de);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string ModeText(mode_t m) {
  std::string s = S_ISDIR(m) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((m & (0400 >> i)) ? rwx[i] : '-');
  return s;
}

std::string StatText(const std::string& name, const struct stat& st) {
  char when[64];
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);
  return qv::Sprintf("{name: %s, size: %d, mode: %s, modified: %s}", name, static_cast<int64_t>(st.st_size),
                     ModeText(st.st_mode), when);
}

bool IsKnownFile(const std::string& n) {
  for (const char* f : {kConfigFile, kNameFile, kStatusFile, kLoadTxnFile}) {
    if (n == f || n == std::string(f) + kTmpSuffix) return true;
  }
  return false;
}

}  // namespace

qv::Status ValidateJobID(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return qv::NewError(qv::Sprintf("invalid job id %q: it must be a file name (no \"/\", NUL, \".\" or \"..\")", id));
  }
  return qv::Status();
}

qv::Result<std::unique_ptr<JobFileStore>> NewJobFileStore(const std::string& dir, std::shared_ptr<qvss::Logger> logger) {
  return JobFileStore::Open(dir, std::move(logger));
}

qv::Result<std::unique_ptr<JobFileStore>> JobFileStore::Open(std::string dir, std::shared_ptr<qvss::Logger> logger) {
  if (!logger) return qv::NewError("a valid logger is needed to create JobFileStore");
  if (dir.empty()) {
    logger->Infof(
        "Default directory '$HOME/%s' will be used for JobStore. Set 'JobStore.File.Directory' in the config if "
        "necessary.",
        "qvss");
    QV_ASSIGN_OR_RETURN(std::string home, util::HomeDir());
    dir = home + "/qvss";
  }
  QV_RETURN_IF_ERROR(MakeDirs(dir));
  std::unique_ptr<JobFileStore> s(new JobFileStore(dir, std::move(logger)));
  s->lock_path_ = dir + "/lock";
  int fd = open(s->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return SysError("open", s->lock_path_, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return qv::NewError(qv::Sprintf("cannot obtain lock on '%s': %s", s->lock_path_, std::strerror(err)));
  }
  s->lock_fd_ = fd;
  return s;
}

JobFileStore::~JobFileStore() {
  if (lock_fd_ >= 0) (void)Close();
}

qv::Status JobFileStore::Close() {
  std::string path = lock_path_.empty() ? dir_ + "/lock" : lock_path_;
  if (lock_fd_ < 0) return qv::NewError(qv::Sprintf("lock file '%s' has not been created", path));
  qv::Status st;
  if (flock(lock_fd_, LOCK_UN) != 0) st = qv::ErrWrap(qv::NewError(std::strerror(errno)), qv::Sprintf("cannot release lock on '%s'", path));
  close(lock_fd_);
  lock_fd_ = -1;
  dir_.clear();
  return st;
}

void JobFileStore::noteWrite(const std::string& id, bool status, const qv::Status& st) {
  std::lock_guard<std::mutex> lk(mu_);
  Unwritten& u = unwritten_[id];
  (status ? u.status : u.files) = st.ok() ? std::string() : st.message();
  if (u.status.empty() && u.files.empty()) unwritten_.erase(id);
}

std::string JobFileStore::Unrecorded(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = unwritten_.find(id);
  if (it == unwritten_.end()) return "";
  if (it->second.files.empty()) return it->second.status;
  if (it->second.status.empty()) return it->second.files;
  return it->second.files + "; " + it->second.status;
}

qv::Status JobFileStore::CheckAdd(const qv::Context&, const qvss::JobStoreAddRequest& req) {
  QV_RETURN_IF_ERROR(ValidateJobID(req.ID));
  // The job's files, written beside the job directories (List sees only
  // directories) and taken away again; under a name of this call's own, as
  // submits of one job may probe at once.
  static std::atomic<uint64_t> probes{0};
  std::string probe = qv::Sprintf("%s/.%s.%d.%d.probe", dir_, req.ID, static_cast<int64_t>(getpid()),
                                  static_cast<int64_t>(++probes));
  int err = 0;
  qv::Status st = WriteFileAtomic(probe, req.YmlContent + req.Name, &err);
  unlink(probe.c_str());
  if (st.ok()) return st;
  // The caller learns the cause; where the store lives is the server's own.
  logger_->Errorf("cannot store job %s in %s: %v", req.ID, dir_, st);
  return qv::NewError(qv::Sprintf("cannot store job %s: %s", req.ID, std::strerror(err)));
}

qv::Status JobFileStore::Add(const qv::Context& ctx, const qvss::JobStoreAddRequest& req) {
  qv::Status st = add(ctx, req);
  if (!req.ID.empty()) noteWrite(req.ID, false, st);
  return st;
}

qv::Status JobFileStore::add(const qv::Context&, const qvss::JobStoreAddRequest& req) {
  if (req.ID.empty()) return qv::NewError("job with an empty ID cannot be added");
  QV_RETURN_IF_ERROR(ValidateJobID(req.ID));
  std::string d = dir_ + "/" + req.ID;
  qv::Status st = MakeDirs(d);
  // A directory left by an earlier version may be open to others.
  if (st.ok() && chmod(d.c_str(), kDirMode) != 0) st = SysError("chmod", d, errno);
  if (!st.ok()) return qv::ErrWrapf(st, "failed to create directory %s", d);
  st = WriteFileAtomic(d + "/" + kConfigFile, req.YmlContent);
  if (!st.ok()) return qv::ErrWrapf(st, "failed to write yml config for %s", req.ID);
  st = WriteFileAtomic(d + "/" + kNameFile, req.Name);
  if (!st.ok()) return qv::ErrWrapf(st, "failed to write name file for %s, content: '%s'", req.ID, req.Name);
  // Made with the job, so that its runs' records never need new space.
  std::lock_guard<std::mutex> lk(load_txn_mu_);
  if (struct stat ls; stat((d + "/" + kLoadTxnFile).c_str(), &ls) != 0) {
    st = WriteFileAtomic(d + "/" + kLoadTxnFile, LoadTxnRecord({}));
    if (!st.ok()) return qv::ErrWrapf(st, "failed to write load transaction file for %s", req.ID);
  }
  return qv::Status();
}

qv::Status JobFileStore::SetStatus(const qv::Context&, const qvss::JobStoreSetStatusRequest& req) {
  QV_RETURN_IF_ERROR(ValidateJobID(req.ID));
  std::lock_guard<std::mutex> lk(status_mu_);
  if (req.Code == static_cast<int32_t>(qvss::JobStatus::Running)) {
    if (stopped_.count(req.ID)) {
      logger_->Debugf("job %s: the start of a run already stopped is not stored over its stop", req.ID);
      return qv::Status();
    }
  } else {
    stopped_.erase(req.ID);
  }
  return writeStatus(req);
}

qv::Status JobFileStore::writeStatus(const qvss::JobStoreSetStatusRequest& req) {
  const std::string path = dir_ + "/" + req.ID + "/" + kStatusFile;
  qv::Status st = WriteFileAtomic(path, std::to_string(req.Code) + (req.Committed ? kCommittedMark : ""));
  if (!st.ok()) {
    MarkUnrecorded(path, req.Code);
    st = qv::ErrWrapf(st, "the job store could not record status %v of job %s",
                      static_cast<qvss::JobStatus>(req.Code), req.ID);
  }
  noteWrite(req.ID, true, st);
  return st;
}

qv::Status JobFileStore::RecordLoadTxn(const std::string& job_id, const qvss::LoadTxn& txn) {
  QV_RETURN_IF_ERROR(ValidateJobID(job_id));
  const std::string d = dir_ + "/" + job_id;
  struct stat st;
  // Only a stored job is recorded: the directory is never made here. A job
  // the store listener has not written yet holds no record, so clearing it
  // (a run's first step) has nothing to do: the listener makes it blank.
  if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (txn.empty() && errno == ENOENT) return qv::Status();
    return qv::ErrWrapf(SysError("stat", d, errno), "the job store could not record the load transaction of job %s",
                        job_id);
  }
  std::lock_guard<std::mutex> lk(load_txn_mu_);
  qv::Status w = WriteInPlace(d + "/" + kLoadTxnFile, LoadTxnRecord(txn));
  if (!w.ok()) return qv::ErrWrapf(w, "the job store could not record the load transaction of job %s", job_id);
  return qv::Status();
}

qv::Status JobFileStore::RecordStop(const std::string& job_id) {
  QV_RETURN_IF_ERROR(ValidateJobID(job_id));
  std::lock_guard<std::mutex> lk(status_mu_);
  stopped_.insert(job_id);
  return writeStatus({job_id, static_cast<int32_t>(qvss::JobStatus::Stopped), false});
}

qv::Result<int32_t> JobFileStore::ReadStatus(const std::string& path, bool* committed) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return SysError("stat", path, errno);
  }
  if (st.st_size == 0 || st.st_size > 19) {
    return qv::NewError("job status file might be corrupted. stat: " + StatText(kStatusFile, st));
  }
  QV_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  if (text.rfind(kUnrecordedMark, 0) == 0) {
    int64_t code = std::strtoll(text.c_str() + std::strlen(kUnrecordedMark), nullptr, 10);
    return qv::NewError(qv::Sprintf("status %v could not be recorded, so the stored status cannot be trusted",
                                    static_cast<qvss::JobStatus>(code)));
  }
  const size_t mark = std::strlen(kCommittedMark);
  *committed = text.size() > mark && text.compare(text.size() - mark, mark, kCommittedMark) == 0;
  if (*committed) text.resize(text.size() - mark);
  const char* b = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(b, &end, 10);
  bool digits = !text.empty() && std::isdigit(static_cast<unsigned char>(text.back())) &&
                (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-');
  if (!digits || errno == ERANGE || end != b + text.size() || v < INT32_MIN || v > INT32_MAX) {
    std::vector<int64_t> bytes;
    for (unsigned char c : text) bytes.push_back(c);
    return qv::NewError(qv::Sprintf("job status file might be corrupted. file content: %v", bytes));
  }
  return static_cast<int32_t>(v);
}

qv::Result<qvss::JobStoreListResponse> JobFileStore::List(const qv::Context&) {
  QV_ASSIGN_OR_RETURN(auto entries, ReadDir(dir_));
  qvss::JobStoreListResponse resp;
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    qvss::JobEntity ent;
    ent.ID = e.name;
    std::string d = dir_ + "/" + e.name;
    // Every file that reads is read; all that is wrong goes into one text.
    std::vector<std::string> damage;
    auto yml = ReadWholeFile(d + "/" + kConfigFile);
    if (!yml.ok()) {
      damage.push_back(qv::ErrWrapf(yml.status(), "failed to load config file for %s", e.name).message());
    } else if (yml->empty()) {
      damage.push_back(qv::Sprintf("failed to load config file for %s: the file is empty", e.name));
    } else {
      ent.YmlContent = *yml;
    }
    auto code = ReadStatus(d + "/" + kStatusFile, &ent.Committed);
    if (!code.ok()) {
      damage.push_back(qv::ErrWrapf(code.status(), "failed to load status file for %s", e.name).message());
    } else {
      ent.StatusCode = *code;
    }
    if (struct stat ls; stat((d + "/" + kLoadTxnFile).c_str(), &ls) == 0) {
      auto txn = ReadWholeFile(d + "/" + kLoadTxnFile);
      auto parsed = txn.ok() ? qvss::ParseLoadTxn(*txn) : qv::Result<qvss::LoadTxn>(txn.status());
      if (!parsed.ok()) {
        damage.push_back(qv::ErrWrapf(parsed.status(), "failed to load load transaction file for %s", e.name).message());
      } else {
        ent.Load = *parsed;
      }
    }
    auto name = ReadWholeFile(d + "/" + kNameFile);
    if (!name.ok()) {
      damage.push_back(qv::ErrWrapf(name.status(), "failed to load name file for %s", e.name).message());
    } else {
      ent.Name = *name;
    }
    for (const auto& t : damage) ent.Damage += (ent.Damage.empty() ? "" : "; ") + t;
    if (!ent.Damage.empty()) logger_->Errorf("Failed to read stored job '%s'. %v", e.name, ent.Damage);
    resp.Entities.push_back(std::move(ent));
  }
  return resp;
}

qv::Status JobFileStore::RemoveOne(const std::string& id) {
  QV_RETURN_IF_ERROR(ValidateJobID(id));
  {
    std::lock_guard<std::mutex> lk(status_mu_);
    stopped_.erase(id);
  }
  std::string d = dir_ + "/" + id;
  int err = 0;
  auto entries = ReadDir(d, &err);
  if (!entries.ok()) {
    if (err == ENOENT) {
      logger_->Debugf("JobFileStore.Remove() is called on a non-existing directory '%s'", d);
      return qv::Status();
    }
    return qv::ErrWrapf(entries.status(), "failed to remove job '%s'", id);
  }
  bool others = false;
  for (const auto& e : *entries) {
    if (e.is_file && IsKnownFile(e.name)) {
      std::string p = d + "/" + e.name;
      // Gone already: another removal of the same job got there first.
      if (unlink(p.c_str()) != 0 && errno != ENOENT)
        return qv::ErrWrapf(SysError("remove", p, errno), "failed to remove job file '%s'", p);
    } else {
      others = true;
    }
  }
  if (others) return qv::NewError(qv::Sprintf("job dir '%s' is not empty, cannot be removed", d));
  if (rmdir(d.c_str()) != 0 && errno != ENOENT)
    return qv::ErrWrapf(SysError("remove", d, errno), "failed to remove job dir '%s'", d);
  std::lock_guard<std::mutex> lk(mu_);
  unwritten_.erase(id);
  return qv::Status();
}

qv::Result<qvss::JobStoreRemoveResponse> JobFileStore::Remove(const qv::Context&, const qvss::JobStoreRemoveRequest& req) {
  std::vector<std::string> ids;
  if (req.All) {
    QV_ASSIGN_OR_RETURN(auto entries, ReadDir(dir_));
    for (const auto& e : entries) {
      if (e.is_dir) ids.push_back(e.name);
    }
  } else {
    ids = req.IDs;
  }
  qvss::JobStoreRemoveResponse resp;
  for (const auto& id : ids) {
    qv::Status st = RemoveOne(id);
    if (st.ok()) {
      resp.RemovedIDs.push_back(id);
    } else {
      resp.FailedIDs.push_back(id);
      logger_->Errorf("failed to remove job '%s' from store. Error: %v", id, st);
    }
  }
  return resp;
}

}  // namespace services
