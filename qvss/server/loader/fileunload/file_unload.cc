#include "qvss/server/loader/fileunload/file_unload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvss/server/loader/common/job_support.h"

namespace qvss::fileunload {

namespace {
constexpr size_t kBufferSize = 4096;
qv::Status Errno(const std::string& what, const std::string& path) {
  return qv::Errorf("%s %s: %s", what, path, std::string(std::strerror(errno)));
}
}  // namespace

FileTargetWriter::~FileTargetWriter() {
  if (fd_ >= 0) ::close(fd_);
}

qv::Status FileTargetWriter::Init() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    qv::Status err = Errno("open", path_);
    Errorf("error open file:%s, err:%v", path_, err);
    return err;
  }
  Infof("open file:%v success", path_);
  buffer_.reserve(kBufferSize);
  return qv::Status();
}

qv::Status FileTargetWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errno("write", path_);
    done += static_cast<size_t>(w);
  }
  buffer_.clear();
  return qv::Status();
}

qv::Status FileTargetWriter::WriteTuple(const common::Tuple& tuple) {
  if (fd_ < 0) return qv::Errorf("file %s is not open", path_);
  QV_ASSIGN_OR_RETURN(std::string bytes, tupleFormatter_->FormatTuple(tuple));
  // Rows reach the file in blocks of the buffer's size.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), kBufferSize - buffer_.size());
    buffer_.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (buffer_.size() == kBufferSize) QV_RETURN_IF_ERROR(flush());
  }
  return qv::Status();
}

qv::Status FileTargetWriter::WriteTuples(const std::vector<common::TuplePtr>& tuples) {
  for (const auto& t : tuples) QV_RETURN_IF_ERROR(WriteTuple(*t));
  return qv::Status();
}

qv::Status FileTargetWriter::Commit() {
  if (fd_ < 0) return qv::Errorf("file %s is not open", path_);
  qv::Status st = flush();
  if (!st.ok()) {
    Errorf("error flush buffer writer, file:%s, err:%v", path_, st);
    return st;
  }
  if (::fsync(fd_) != 0) {
    st = Errno("sync", path_);
    Errorf("error commit file:%s, err:%v", path_, st);
    return st;
  }
  return qv::Status();
}

qv::Status FileTargetWriter::Close() {
  if (fd_ < 0) return qv::Status();
  Infof("close file:%s", path_);
  buffer_.clear();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    qv::Status err = Errno("close", path_);
    Errorf("error close file:%s, err:%v", path_, err);
    return err;
  }
  return qv::Status();
}

qv::Result<std::shared_ptr<common::TargetWriter>> ForeignTargetFileJob::InitTargetWriter() {
  auto multi = std::make_shared<common::MultiTargetWriter>();
  multi->SetLogger(*this);
  std::vector<std::shared_ptr<FileTargetWriter>> writers;
  for (const auto& out : jobConfig_->Outputs) {
    // The URL names a local file; its scheme is no part of the path.
    std::string path = out.Target.URL;
    if (path.rfind("file://", 0) == 0) path = path.substr(7);
    auto w = std::make_shared<FileTargetWriter>(path);
    w->SetLogger(*this);
    if (auto* j = dynamic_cast<const shared::JSONTargetDataFormat*>(out.Content.get()))
      w->SetTupleFormatter(std::make_shared<common::TupleFormatterJson>(*j));
    else if (auto* c = dynamic_cast<const shared::CSVTargetDataFormat*>(out.Content.get()))
      w->SetTupleFormatter(std::make_shared<common::TupleFormatterCSV>(*c));
    else
      return qv::NewError("unsupported target data format");
    multi->AddTargetWriter(w);
    writers.push_back(w);
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    qv::Status st = writers[i]->Init();
    if (!st.ok()) {
      // No writer is handed back, so nobody else would close these.
      for (size_t k = 0; k < i; ++k) (void)writers[k]->Close();
      return st;
    }
  }
  return std::static_pointer_cast<common::TargetWriter>(multi);
}

qv::Result<std::shared_ptr<common::QorvaneSourceForeignTargetJob>> NewJob(
    const JobOptions& options, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> qvfdist_server) {
  JobInfo info = common::NewJobInfo(JobType::FileTarget, options.Id, options.Name, options.Yaml, *options.Config,
                                    options.Config->GetConfigKey());
  auto plugin = std::make_shared<ForeignTargetFileJob>(options.Config, info);
  return std::make_shared<common::QorvaneSourceForeignTargetJob>(info, std::move(server_config),
                                                                 std::move(qvfdist_server), plugin);
}

}  // namespace qvss::fileunload
