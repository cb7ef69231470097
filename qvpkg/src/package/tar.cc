/*
 * Streams GNU tar members into a gzip stream and reads them back. On the way out, TarWriter turns
 * each member into 512-byte blocks for a ByteSink; when that sink is a GzipWriter, the bytes are
 * deflated either inline or by a pool of workers whose finished blocks the calling thread emits in
 * order. On the way in, a producer thread inflates ahead into a bounded queue, and TarReader
 * carves headers and data out of those bytes on the caller's thread. Finish must be called on the
 * tar writer first and the gzip writer second, as neither destructor writes an ending.
 */
#include "qvpkg/src/package/tar.h"

#include <fcntl.h>
#include <unistd.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/parallel.h"

namespace qvpkg::package {

namespace {
constexpr size_t kBlock = 512;
constexpr size_t kIoBuf = 256 * 1024;
}  // namespace

// ---- sinks ----

FdSink::~FdSink() {
  // The result of this close is dropped; a caller that must know whether closing failed has to
  // call Close first.
  if (fd_ >= 0) close(fd_);
}

qv::Status FdSink::Write(const char* data, size_t n) {
  while (n > 0) {
    // write may accept fewer bytes than asked: with n = 1000 and w = 600, the next round offers
    // the remaining 400.
    ssize_t w = write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return qv::Status::OK();
}

qv::Status FdSink::Close() {
  if (fd_ < 0) return qv::Status::OK();
  int rc = close(fd_);
  // Cleared whether or not close succeeded, so that neither a second Close nor the destructor
  // closes a number that may by then belong to another file.
  fd_ = -1;
  return rc == 0 ? qv::Status::OK() : SysError(errno);
}

// State of the inline path. The constructor always creates it, but with a Parallel in place zs is
// never initialised, which is why the destructor tests par_ before deflateEnd.
struct GzipWriter::Impl {
  ByteSink* out;
  z_stream zs{};
  std::vector<char> buf = std::vector<char>(kIoBuf);
  bool finished = false;
  bool ok = false;
};

namespace {

// A deflate match reaches back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr size_t kDictSize = 32 * 1024;

// The ten header bytes a gzip stream with no name, comment or time gets
// from zlib at this level (extra flags by level, operating system Unix).
void PutGzipHeader(char* h, int level) {
  const unsigned char b[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0,
                               static_cast<unsigned char>(level == 9 ? 2 : (level < 2 ? 4 : 0)), 3};
  std::memcpy(h, b, sizeof b);
}

}  // namespace

// The block pipeline: the calling thread fills blocks and submits them; the
// workers deflate them; the calling thread writes finished blocks in order.
// At most 2 x threads blocks are in flight, so memory is bounded by the
// thread count whatever the input size.
struct GzipWriter::Parallel {
  struct Block {
    std::string in;
    std::string dict;  // the previous block's last 32 KiB of input
    // Only the block submitted by Finish carries this; it ends the deflate stream and may be
    // empty.
    bool last = false;
    // Set by the worker:
    std::string out;
    uLong crc = 0;
    bool done = false;
    bool failed = false;
  };

  ByteSink* out = nullptr;
  int level = 6;
  size_t max_in_flight = 2;

  std::mutex mu;  // guards the queues and the blocks' results
  std::condition_variable work_cv;  // a block to deflate, or stop
  std::condition_variable done_cv;  // a block is deflated
  std::deque<std::shared_ptr<Block>> todo;     // not yet taken by a worker
  std::deque<std::shared_ptr<Block>> pending;  // submitted, not yet written, in order
  bool stop = false;
  std::vector<std::thread> workers;

  std::string current;  // the block being filled
  std::string prev_tail;
  // Checksum and length of the uncompressed input, advanced by Drain in block order. Only the
  // calling thread touches them, so they need no lock.
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  bool header_written = false;
  bool finished = false;
  // Sticky: once set, no later Write or Finish sends more bytes to `out`.
  qv::Status error;

  Parallel(ByteSink& o, int lvl, unsigned threads) : out(&o), level(lvl), max_in_flight(2 * threads) {
    current.reserve(kGzipBlock);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
  }

  ~Parallel() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
  }

  void Work() {
    z_stream zs{};
    // Window bits of -15 ask for raw deflate data without header or trailer, so that the blocks'
    // outputs can be joined end to end. A worker whose init fails still takes blocks and marks
    // them failed; otherwise Drain would wait for them forever.
    bool init = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> l(mu);
        work_cv.wait(l, [&] { return stop || !todo.empty(); });
        if (todo.empty()) break;
        b = std::move(todo.front());
        todo.pop_front();
      }
      bool ok = init && Deflate(zs, *b);
      uLong c = crc32(0L, reinterpret_cast<const Bytef*>(b->in.data()), static_cast<uInt>(b->in.size()));
      {
        std::lock_guard<std::mutex> l(mu);
        b->crc = c;
        b->failed = !ok;
        b->done = true;
      }
      done_cv.notify_all();
    }
    if (init) deflateEnd(&zs);
  }

  // Compresses one block independently of the others. The reset clears what the worker's previous
  // block left in zs, and the dictionary stands in for the input just before this block, so
  // matches can reach across the cut.
  static bool Deflate(z_stream& zs, Block& b) {
    if (deflateReset(&zs) != Z_OK) return false;
    if (!b.dict.empty() &&
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(b.dict.data()), static_cast<uInt>(b.dict.size())) != Z_OK)
      return false;
    // deflateBound is meant for a single Z_FINISH call, while a sync flush adds a few bytes;
    // should the buffer still fill up, the loop doubles it.
    b.out.resize(deflateBound(&zs, b.in.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(b.in.data());
    zs.avail_in = static_cast<uInt>(b.in.size());
    size_t have = 0;
    int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (have == b.out.size()) b.out.resize(b.out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(b.out.data() + have);
      zs.avail_out = static_cast<uInt>(b.out.size() - have);
      int rc = deflate(&zs, flush);
      have = b.out.size() - zs.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      // A block that is not the last is complete when its input is used up and output space is
      // left over. A completely full buffer may mean that zlib still holds bytes, so the loop goes
      // round again.
      if (b.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
    }
    b.out.resize(have);
    return true;
  }

  // Writes finished blocks from the front; with `wait`, waits until fewer
  // than `keep` blocks are pending.
  qv::Status Drain(size_t keep) {
    // Popping only from the front keeps the output in input order even when a later block finishes
    // first. With keep = 8 this writes what is done and blocks only while 8 or more are pending;
    // with keep = 1 it blocks until none is.
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> l(mu);
        if (pending.empty()) return qv::Status::OK();
        if (!pending.front()->done) {
          if (pending.size() < keep) return qv::Status::OK();
          // Only this thread changes `pending`, so its front is the same block throughout the
          // wait.
          done_cv.wait(l, [&] { return pending.front()->done; });
        }
        b = std::move(pending.front());
        pending.pop_front();
      }
      if (b->failed) return Error(kErrIo, "gzip compression failed");
      // The order matters, as the CRC of A then B differs from that of B then A. Combining here,
      // in output order, gives the CRC of the whole input without reading it again.
      crc = crc32_combine(crc, b->crc, static_cast<z_off_t>(b->in.size()));
      size += b->in.size();
      QV_RETURN_IF_ERROR(out->Write(b->out.data(), b->out.size()));
    }
  }

  qv::Status Submit(bool last) {
    if (!header_written) {
      char h[10];
      PutGzipHeader(h, level);
      QV_RETURN_IF_ERROR(out->Write(h, sizeof h));
      header_written = true;
    }
    auto b = std::make_shared<Block>();
    // Hands the buffer over without a copy and leaves `current` empty but without its reserved
    // space, hence the reserve further down.
    b->in.swap(current);
    b->dict = prev_tail;
    b->last = last;
    size_t tail = std::min(b->in.size(), kDictSize);
    if (!last) {
      // The next block's dictionary: the last 32 KiB of input so far.
      std::string t = prev_tail + b->in.substr(b->in.size() - tail);
      // With 32 KiB in prev_tail and 32 KiB from this block, t is 64 KiB long and its second half
      // is kept.
      prev_tail = t.size() > kDictSize ? t.substr(t.size() - kDictSize) : t;
    }
    current.reserve(kGzipBlock);
    {
      std::lock_guard<std::mutex> l(mu);
      todo.push_back(b);
      pending.push_back(b);
    }
    work_cv.notify_one();
    return Drain(max_in_flight);
  }

  qv::Status Write(const char* data, size_t n) {
    if (finished) return Error(kErrIo, "gzip stream is closed");
    if (!error.ok()) return error;
    while (n > 0) {
      size_t k = std::min(n, kGzipBlock - current.size());
      current.append(data, k);
      data += k;
      n -= k;
      // A full block leaves at once, so `current` has room whenever the loop starts and k is at
      // least 1. Writing 1200 KiB into an empty block submits two of 512 KiB and keeps 176 KiB.
      if (current.size() == kGzipBlock) {
        error = Submit(false);
        if (!error.ok()) return error;
      }
    }
    return qv::Status::OK();
  }

  qv::Status Finish() {
    if (finished) return error;
    finished = true;
    if (!error.ok()) return error;
    // Done even when `current` is empty: the deflate stream needs its final block, and for short
    // or empty input this is also what writes the header.
    error = Submit(true);
    if (error.ok()) error = Drain(1);
    if (!error.ok()) return error;
    unsigned char t[8];
    // CRC, then length, both little-endian. The length keeps only its low 32 bits, so 5 GiB of
    // input is recorded as 1 GiB.
    for (int i = 0; i < 4; ++i) t[i] = static_cast<unsigned char>(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    error = out->Write(reinterpret_cast<const char*>(t), sizeof t);
    return error;
  }
};

GzipWriter::GzipWriter(ByteSink& out, int level, unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->out = &out;
  // Negative levels become 0, so -1 does not select zlib's default here; it means stored data on
  // the inline path.
  if (level < 0 || level > 9) level = level < 0 ? 0 : 9;
  if (threads == 0) threads = WorkerThreads();
  if (level > 0 && threads > 1) {
    par_ = std::make_unique<Parallel>(out, level, threads);
    return;
  }
  // windowBits 15 + 16: a gzip wrapper with a minimal header (no name, no comment).
  impl_->ok = deflateInit2(&impl_->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (!par_) deflateEnd(&impl_->zs);
}

// Calls zlib until it has nothing more to give for the current input, passing on up to 256 KiB per
// round. Z_BUF_ERROR only says that no progress was possible and is not treated as a failure.
qv::Status GzipWriter::Deflate(int flush) {
  auto& zs = impl_->zs;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(impl_->buf.data());
    zs.avail_out = static_cast<uInt>(impl_->buf.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Error(kErrIo, "gzip compression failed");
    size_t have = impl_->buf.size() - zs.avail_out;
    if (have > 0) QV_RETURN_IF_ERROR(impl_->out->Write(impl_->buf.data(), have));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return qv::Status::OK();
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return qv::Status::OK();
    }
  }
}

qv::Status GzipWriter::Write(const char* data, size_t n) {
  if (par_) return par_->Write(data, n);
  if (!impl_->ok || impl_->finished) return Error(kErrIo, "gzip stream is closed");
  impl_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  impl_->zs.avail_in = static_cast<uInt>(n);
  return Deflate(Z_NO_FLUSH);
}

qv::Status GzipWriter::Finish() {
  if (par_) return par_->Finish();
  if (!impl_->ok) return Error(kErrIo, "gzip stream is closed");
  if (impl_->finished) return qv::Status::OK();
  impl_->finished = true;
  impl_->zs.next_in = nullptr;
  impl_->zs.avail_in = 0;
  return Deflate(Z_FINISH);
}

// ---- tar writer ----

namespace {

// Zero-filled octal in width-1 digits and a NUL; GNU base-256 when too large.
void PutNumber(char* field, size_t width, uint64_t v) {
  // Width 8 leaves seven digits, up to 2097151; width 12 leaves eleven, just under 8 GiB. Mode
  // 0644 in width 8 becomes "0000644" and a NUL.
  uint64_t limit = 1;
  for (size_t i = 0; i < width - 1; ++i) limit *= 8;
  if (v < limit) {
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[width - 1] = '\0';
    return;
  }
  std::memset(field, 0, width);
  // The top bit of the first byte marks base-256. The value is filled in from the right, so 8 GiB
  // (2^33) in width 12 puts a 2 in byte 7 and zeros after it.
  field[0] = static_cast<char>(0x80);
  for (size_t i = width; i-- > 1 && v != 0;) {
    field[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Cuts at the field's width and adds no NUL. Shorter texts end in the zeros WriteHeader has
// already set; one that fills the field stays unterminated, which FieldText allows for.
void PutText(char* field, size_t width, const std::string& s) {
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Member names are stored normalised: "." components dropped unless the
// name is only ".".
std::string NormaliseName(const std::string& name) {
  // Empty components go too: "/a/./b//" becomes "a/b", and "/" or "./" becomes ".". An empty name
  // stays empty.
  std::string out;
  size_t i = 0;
  bool any = false;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string c = name.substr(i, j - i);
    if (!c.empty() && c != ".") {
      if (any) out.push_back('/');
      out += c;
      any = true;
    }
    i = j + 1;
  }
  if (!any) return name.empty() ? name : ".";
  return out;
}

}  // namespace

qv::Status TarWriter::WriteLongRecord(char type, const std::string& text) {
  TarHeader h;
  h.mode = 0;
  // The size counts the closing NUL but not the padding: a 150-byte name records 151 and takes one
  // block, a 512-byte name records 513 and takes two.
  h.size = text.size() + 1;
  h.typeflag = type;
  h.empty_devices = false;
  QV_RETURN_IF_ERROR(WriteHeader(h, "././@LongLink", ""));
  std::string data = text;
  data.push_back('\0');
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return out_.Write(data.data(), data.size());
}

qv::Status TarWriter::WriteHeader(const TarHeader& h, const std::string& name, const std::string& link) {
  char b[kBlock];
  std::memset(b, 0, sizeof b);
  PutText(b, 100, name);
  PutNumber(b + 100, 8, h.mode);
  PutNumber(b + 108, 8, h.uid);
  PutNumber(b + 116, 8, h.gid);
  PutNumber(b + 124, 12, h.size);
  PutNumber(b + 136, 12, h.mtime);
  b[156] = h.typeflag;
  PutText(b + 157, 100, link);
  // GNU magic has a space after "ustar" where POSIX has a NUL; Next relies on the difference
  // before it uses the prefix field.
  std::memcpy(b + 257, "ustar ", 6);
  std::memcpy(b + 263, " \0", 2);
  if (!h.empty_devices) {
    PutNumber(b + 329, 8, 0);
    PutNumber(b + 337, 8, 0);
  }
  // The checksum is summed with its own field as eight spaces, and Next does the same. It is at
  // most 512 x 255 = 130560, octal 377000, so six digits are enough.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  snprintf(b + 148, 8, "%06o", sum);  // six digits, a NUL, and the blank set above
  b[155] = ' ';
  return out_.Write(b, sizeof b);
}

qv::Status TarWriter::Append(const TarHeader& h, const std::string& raw_name, const std::string& link, Reader* data) {
  std::string name = NormaliseName(raw_name);
  // These records must precede the header they describe, because Next applies them to the ordinary
  // member that follows. Exactly 100 bytes still fit the field and need no record.
  if (link.size() > 100) QV_RETURN_IF_ERROR(WriteLongRecord('K', link));
  if (name.size() > 100) QV_RETURN_IF_ERROR(WriteLongRecord('L', name));
  QV_RETURN_IF_ERROR(WriteHeader(h, name.substr(0, 100), link.substr(0, 100)));
  if (h.size == 0) return qv::Status::OK();
  static thread_local std::vector<char> buf(kIoBuf);
  uint64_t left = h.size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto n = data->Read(buf.data(), want);
    if (!n.ok()) return n.status();
    // The header has already promised h.size bytes, so a source that ends early has to fail the
    // archive. One that has grown is cut at h.size.
    if (*n == 0) return Error(kErrIo, "file shrank while it was archived");
    QV_RETURN_IF_ERROR(out_.Write(buf.data(), *n));
    left -= *n;
  }
  // The final read meets the end of the data: progress callbacks see the 0.
  (void)data->Read(buf.data(), 1);
  // A size of 1000 leaves 488 bytes in its last block, so 24 zeros follow. The outer modulo turns
  // 512 into 0 for exact multiples.
  size_t pad = static_cast<size_t>((kBlock - h.size % kBlock) % kBlock);
  if (pad > 0) {
    char zeros[kBlock] = {};
    QV_RETURN_IF_ERROR(out_.Write(zeros, pad));
  }
  return qv::Status::OK();
}


qv::Status TarWriter::AppendText(TarHeader h, const std::string& name, const std::string& text) {
  h.size = text.size();
  StringReader r(text);
  return Append(h, name, "", &r);
}

qv::Status TarWriter::Finish() {
  char zeros[2 * kBlock] = {};
  return out_.Write(zeros, sizeof zeros);
}

// ---- reader ----

// Decompression runs on a thread of its own, a few blocks ahead of the
// reader, so that inflating overlaps with whatever the reader does with the
// data (digests, file writes).
struct TarReader::Impl {
  static constexpr size_t kBlockSize = 1 << 20;
  // Bounds the read-ahead: the producer waits once 8 blocks of 1 MiB are ready.
  static constexpr size_t kAhead = 8;

  int fd = -1;
  // Inflating is the installer's bottleneck: ISA-L's decoder is several
  // times faster than zlib's on the same stream.
  inflate_state zs{};

  std::mutex mu;  // guards the queue and the producer's end state
  std::condition_variable cv;
  std::deque<std::vector<char>> ready;
  std::vector<std::vector<char>> spare;  // consumed blocks, for the producer to reuse
  bool done = false;       // the producer has finished (end of stream or error)
  qv::Status error;        // the producer's failure
  bool stop = false;       // the consumer has gone
  std::thread producer;

  // `current` and `pos` belong to the reading thread alone, so bytes are copied out without the
  // lock.
  std::vector<char> current;  // the block being consumed
  size_t pos = 0;

  // The producer may be asleep waiting for room, so it is told to stop before the join. The
  // descriptor is closed last because the producer reads from it.
  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    cv.notify_all();
    if (producer.joinable()) producer.join();
    if (fd >= 0) close(fd);
  }

  // fd and zs must be set up before this call, as the thread uses both without the lock.
  void Start() {
    producer = std::thread([this] { Produce(); });
  }

  void Produce() {
    std::vector<uint8_t> in(kIoBuf);
    bool end = false;
    qv::Status err;
    while (!end && err.ok()) {
      std::vector<char> block;
      {
        // Blocks the reader has finished with are filled again: fresh ones
        // would cost a page fault every 4 KiB.
        std::lock_guard<std::mutex> l(mu);
        if (!spare.empty()) {
          block = std::move(spare.back());
          spare.pop_back();
        }
      }
      block.resize(kBlockSize);
      zs.next_out = reinterpret_cast<uint8_t*>(block.data());
      zs.avail_out = static_cast<uint32_t>(block.size());
      while (zs.avail_out > 0) {
        if (zs.avail_in == 0) {
          ssize_t r;
          do r = read(fd, in.data(), in.size()); while (r < 0 && errno == EINTR);
          if (r < 0) { err = SysError(errno); break; }
          if (r == 0) { err = Error(kErrIo, "unexpected end of the compressed stream"); break; }
          zs.next_in = in.data();
          zs.avail_in = static_cast<uint32_t>(r);
        }
        int rc = isal_inflate(&zs);
        if (rc < 0) {
          err = Error(kErrIo, std::string("corrupt gzip stream: ") + InflateErrorText(rc));
          break;
        }
        if (zs.block_state == ISAL_BLOCK_FINISH) { end = true; break; }
      }
      // Bytes inflated before an error are still queued, so the reader receives them first and
      // meets the error only once `ready` is empty.
      block.resize(block.size() - zs.avail_out);
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return ready.size() < kAhead || stop; });
      if (stop) return;
      // An empty block is never queued: Inflate would return 0 for it, which its callers take as
      // the end of the stream.
      if (!block.empty()) ready.push_back(std::move(block));
      cv.notify_all();
    }
    std::lock_guard<std::mutex> l(mu);
    done = true;
    error = err;
    cv.notify_all();
  }

  static const char* InflateErrorText(int rc) {
    switch (rc) {
      case ISAL_INVALID_BLOCK: return "invalid block";
      case ISAL_INVALID_SYMBOL: return "invalid symbol";
      case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
      case ISAL_INVALID_WRAPPER: return "incorrect header check";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
      case ISAL_NEED_DICT: return "need dictionary";
      default: return "error";
    }
  }

  // Copies at most n decompressed bytes into buf; 0 only at the end of the
  // stream (an error when the stream was cut or corrupt).
  qv::Result<size_t> Inflate(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (pos == current.size()) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return !ready.empty() || done; });
      if (ready.empty()) {
        if (!error.ok()) return error;
        return size_t{0};
      }
      // The capacity test keeps out the initial `current`, which never held a block.
      if (current.capacity() > 0 && spare.size() < kAhead) spare.push_back(std::move(current));
      current = std::move(ready.front());
      ready.pop_front();
      pos = 0;
      cv.notify_all();
    }
    // Stops at the block's edge: with 100 bytes left and n = 512 it returns 100, and ReadExact
    // asks again for the rest.
    size_t k = std::min(n, current.size() - pos);
    std::memcpy(buf, current.data() + pos, k);
    pos += k;
    return k;
  }
};

TarReader::~TarReader() = default;

qv::Result<std::unique_ptr<TarReader>> TarReader::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError(errno);
  std::unique_ptr<TarReader> r(new TarReader());
  r->impl_ = std::make_unique<Impl>();
  r->impl_->fd = fd;
  isal_inflate_init(&r->impl_->zs);
  // Makes the decoder parse the gzip header and check the trailer, which ExpectEnd depends on.
  r->impl_->zs.crc_flag = ISAL_GZIP;
  r->impl_->Start();
  return r;
}

// `eof` is set only when the stream ends before the first byte. Next passes it at a member
// boundary, so an archive without end blocks is accepted, while one cut inside a header is an
// error.
qv::Status TarReader::ReadExact(char* buf, size_t n, bool* eof) {
  size_t got = 0;
  while (got < n) {
    auto k = impl_->Inflate(buf + got, n - got);
    if (!k.ok()) return k.status();
    if (*k == 0) {
      if (eof != nullptr && got == 0) {
        *eof = true;
        return qv::Status::OK();
      }
      return Error(kErrIo, "unexpected end of archive");
    }
    got += *k;
  }
  return qv::Status::OK();
}

// A compressed stream cannot be seeked, so skipped bytes are inflated and discarded.
qv::Status TarReader::Skip(uint64_t n) {
  static thread_local std::vector<char> buf(kIoBuf);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    QV_RETURN_IF_ERROR(ReadExact(buf.data(), k, nullptr));
    n -= k;
  }
  return qv::Status::OK();
}

namespace {

// Accepts base-256 or octal with spaces or NULs on either side. "0000644" gives 420 and a blank
// field gives 0; "12x" fails and leaves `out` untouched.
bool ParseNumber(const char* f, size_t width, uint64_t& out) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(f[i]);
    out = v;
    return true;
  }
  size_t i = 0;
  while (i < width && (f[i] == ' ' || f[i] == '\0')) ++i;
  if (i == width) {
    out = 0;
    return true;
  }
  uint64_t v = 0;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  for (; i < width; ++i)
    if (f[i] != ' ' && f[i] != '\0') return false;
  out = v;
  return true;
}

std::string FieldText(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

std::string StripNuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

qv::Result<std::optional<TarEntry>> TarReader::Next() {
  // The caller need not have read all the data: after 300 bytes of a 1000-byte member, this skips
  // the other 700 and 24 of padding.
  QV_RETURN_IF_ERROR(Skip(remaining_ + padding_));
  remaining_ = padding_ = 0;
  std::optional<std::string> long_name, long_link;
  for (;;) {
    char b[kBlock];
    bool eof = false;
    QV_RETURN_IF_ERROR(ReadExact(b, kBlock, &eof));
    if (eof) return std::optional<TarEntry>();
    bool zero = true;
    for (char c : b) zero &= c == '\0';
    // One zero block is enough to end the listing; whatever follows it is left for ExpectEnd.
    if (zero) return std::optional<TarEntry>();
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    uint64_t stored = 0;
    if (!ParseNumber(b + 148, 8, stored) || stored != sum) return Error(kErrIo, "archive header checksum mismatch");
    TarEntry e;
    e.typeflag = b[156];
    // A bad mode is flagged, not fatal. `stored` then still holds the checksum, so e.mode has a
    // meaning only when mode_ok is true.
    e.mode_ok = ParseNumber(b + 100, 8, stored);
    e.mode = static_cast<uint32_t>(stored);
    // An owner that cannot be read is nobody's: set-id bits never survive it.
    if (!ParseNumber(b + 108, 8, e.uid)) e.uid = UINT64_MAX;
    if (!ParseNumber(b + 116, 8, e.gid)) e.gid = UINT64_MAX;
    if (!ParseNumber(b + 124, 12, e.size)) return Error(kErrIo, "archive header has an invalid size");
    e.mtime_ok = ParseNumber(b + 136, 12, e.mtime);
    if (e.typeflag == 'L' || e.typeflag == 'K') {
      // Checked before the allocation, because the size comes from the archive itself.
      if (e.size > (1u << 20)) return Error(kErrIo, "archive long-name record is too long");
      std::string data(static_cast<size_t>(e.size), '\0');
      QV_RETURN_IF_ERROR(ReadExact(data.data(), data.size(), nullptr));
      QV_RETURN_IF_ERROR(Skip((kBlock - e.size % kBlock) % kBlock));
      (e.typeflag == 'L' ? long_name : long_link) = StripNuls(std::move(data));
      continue;
    }
    e.name = FieldText(b, 100);
    // Only POSIX headers keep a name prefix here, and GNU ones use these bytes differently. Prefix
    // "usr/share" and name "doc" give "usr/share/doc".
    if (std::memcmp(b + 257, "ustar\0", 6) == 0) {
      std::string prefix = FieldText(b + 345, 155);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.linkname = FieldText(b + 157, 100);
    if (long_name) e.name = *long_name;
    if (long_link) e.linkname = *long_link;
    if (e.typeflag == '1' || e.typeflag == '2' || e.typeflag == '5') {
      // Link and directory members carry no data; a size recorded on them
      // still occupies the archive and is skipped.
      remaining_ = 0;
      padding_ = e.size + (kBlock - e.size % kBlock) % kBlock;
    } else {
      remaining_ = e.size;
      padding_ = (kBlock - e.size % kBlock) % kBlock;
    }
    return std::optional<TarEntry>(std::move(e));
  }
}

// Afterwards Read returns 0 and Next finds no further member. Draining everything matters because
// a wrong CRC or length shows only when the trailer is reached.
qv::Status TarReader::ExpectEnd() {
  remaining_ = padding_ = 0;
  static thread_local std::vector<char> buf(kIoBuf);
  for (;;) {
    auto k = impl_->Inflate(buf.data(), buf.size());
    if (!k.ok()) return k.status();
    if (*k == 0) return qv::Status::OK();
  }
}

// Returns less than n only when the member has less left: with 700 bytes remaining and n = 512,
// successive calls give 512, 188 and 0.
qv::Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (remaining_ == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  QV_RETURN_IF_ERROR(ReadExact(buf, want, nullptr));
  remaining_ -= want;
  return want;
}

}  // namespace qvpkg::package
