// FData and FPool: the pooled record buffers in which encoded records travel
// from a source reader through the flows to the qvfdist server.
//
// An FData belongs to one task at a time. It is held through an FDataPtr,
// whose deleter gives the buffer back (FData::Free): a pooled buffer returns
// to its pool unless it grew beyond kMaxPooledCapacity, so that a pool never
// keeps large buffers alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvss::format {

class FData;
class FPool;

// Gives a buffer back to its pool, or drops it (FData::Free).
struct FDataFree {
  void operator()(FData* d) const;
};
using FDataPtr = std::unique_ptr<FData, FDataFree>;

// Buffers whose capacity is above this are not taken back into a pool.
inline constexpr size_t kMaxPooledCapacity = 65536;

namespace internal {
// The shared part of a pool; buffers keep it alive while they are out.
struct PoolState {
  std::mutex mu;  // guards free_list
  std::vector<std::unique_ptr<FData>> free_list;
};
}  // namespace internal

// One encoded record buffer, or several records concatenated.
class FData {
 public:
  // A buffer outside any pool.
  static FDataPtr New();

  // Appends `b` and returns this buffer.
  FData& Write(std::span<const uint8_t> b);
  FData& Write(std::string_view b) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }

  std::span<const uint8_t> Bytes() const { return buf_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(buf_.data()), buf_.size()}; }
  size_t Len() const { return buf_.size(); }
  size_t Capacity() const { return buf_.capacity(); }

  // The record's origin (its metadata as JSON, for example the file name);
  // empty for none.
  const std::string& Info() const { return info_; }
  void SetInfo(std::string info) { info_ = std::move(info); }

  // Direct access for encoders that patch a header in place or reserve room.
  std::vector<uint8_t>& MutableBuffer() { return buf_; }

  // Whether the buffer has an owning pool.
  bool Pooled() const { return belongs_to_ != nullptr; }

  // Gives the buffer back: the info text is cleared; a buffer above
  // kMaxPooledCapacity forgets its pool and is deleted; a pooled buffer is
  // emptied and returned to its pool; any other is deleted. The buffer must
  // not be used afterwards. FDataPtr calls this on destruction.
  static void Free(FData* d);

 private:
  friend class FPool;
  FData() = default;

  std::vector<uint8_t> buf_;
  std::string info_;
  std::shared_ptr<internal::PoolState> belongs_to_;  // null outside a pool
};

// A concurrent pool of FData. Copies share one pool.
class FPool {
 public:
  FPool();

  // A buffer from the pool, or a new empty one when the pool is empty; the
  // pool is recorded as its owner.
  FDataPtr Get() const;

  // Buffers currently kept for reuse.
  size_t Idle() const;

  bool operator==(const FPool& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<internal::PoolState> state_;
};

// The pool made at start for callers without one of their own.
const FPool& DefaultPool();

}  // namespace qvss::format
