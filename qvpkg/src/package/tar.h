// The package file's container: a gzip stream of a GNU tar archive.
//
// The writer is our own because the package format fixes header bytes
// (full status modes with file-type bits, NUL type flags, empty device
// fields for generated members) that general archive writers normalise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qv/result.h"
#include "qv/status.h"
#include "qvpkg/src/util.h"

namespace qvpkg::package {

// A destination of bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual qv::Status Write(const char* data, size_t n) = 0;
};

// Writes to a file descriptor (owned: closed by Close or the destructor).
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override;
  qv::Status Write(const char* data, size_t n) override;
  qv::Status Close();

 private:
  int fd_;
};

// Discards everything (dry-run builds).
class NullSink : public ByteSink {
 public:
  qv::Status Write(const char*, size_t) override { return qv::Status::OK(); }
};

// A gzip stream (no file name, no comment in its header) into `out`: one
// ordinary gzip member, whatever the thread count. With several threads the
// input is cut into blocks of kGzipBlock bytes, each deflated on a worker
// with the previous block's last 32 KiB as its dictionary and ended by a
// sync flush; the blocks are written in order, and one trailer carries the
// combined CRC-32 and the size. Level 0 is stored on the calling thread.
// `out` is only ever written by the calling thread.
class GzipWriter : public ByteSink {
 public:
  static constexpr size_t kGzipBlock = 512 * 1024;
  // threads 0: WorkerThreads().
  GzipWriter(ByteSink& out, int level, unsigned threads = 0);
  ~GzipWriter() override;
  qv::Status Write(const char* data, size_t n) override;
  // Writes the trailer; further writes fail.
  qv::Status Finish();

 private:
  qv::Status Deflate(int flush);
  struct Impl;
  struct Parallel;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Parallel> par_;
};

// The header of one tar member.
struct TarHeader {
  uint32_t mode = 0;        // full status mode, file-type bits included for payload entries
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  char typeflag = '0';      // '\0', '0', '2', '5'
  bool empty_devices = false;  // generated members leave the device fields empty
};

// Writes GNU tar members: long names and link targets get "././@LongLink" records.
class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}
  // Appends a member; `data` supplies exactly h.size bytes (nullptr when 0).
  qv::Status Append(const TarHeader& h, const std::string& name, const std::string& link, Reader* data);
  // Appends a member whose data is `text`.
  qv::Status AppendText(TarHeader h, const std::string& name, const std::string& text);
  // Writes the two end blocks.
  qv::Status Finish();

 private:
  qv::Status WriteHeader(const TarHeader& h, const std::string& name, const std::string& link);
  qv::Status WriteLongRecord(char type, const std::string& text);
  ByteSink& out_;
};

// One member as read back.
struct TarEntry {
  std::string name;      // the full name (long-name records applied)
  std::string linkname;  // the full link target
  uint32_t mode = 0;
  bool mode_ok = true;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  bool mtime_ok = true;
  char typeflag = '0';
  bool is_dir() const { return typeflag == '5'; }
  bool is_symlink() const { return typeflag == '2'; }
  bool has_link() const { return typeflag == '1' || typeflag == '2'; }
};

// Reads a gzip-compressed tar archive member by member, streaming.
class TarReader : public Reader {
 public:
  // Opens `path`; errors are system errors.
  static qv::Result<std::unique_ptr<TarReader>> Open(const std::string& path);
  ~TarReader() override;
  // The next member (skipping what is left of the current one's data), or
  // none at the end of the archive.
  qv::Result<std::optional<TarEntry>> Next();
  // Reads the current member's data (0 at its end).
  qv::Result<size_t> Read(char* buf, size_t n) override;
  // Reads what is left of the archive and requires the compressed stream to
  // end as gzip says (trailer present, CRC and length matching).
  qv::Status ExpectEnd();

 private:
  TarReader() = default;
  qv::Status ReadExact(char* buf, size_t n, bool* eof);
  qv::Status Skip(uint64_t n);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t remaining_ = 0;  // data bytes of the current member not yet read
  uint64_t padding_ = 0;    // padding after the current member's data
};

}  // namespace qvpkg::package
