// A 32-bit set of flags (the unit flags of setting values use it).
#pragma once

#include <cstdint>

namespace utils {

class Bitmask {
 public:
  constexpr Bitmask(uint32_t v = 0) : v_(v) {}
  constexpr uint32_t Value() const { return v_; }
  // True when the mask and `f` share a bit.
  constexpr bool HasFlag(uint32_t f) const { return (v_ & f) != 0; }
  constexpr bool IsSet() const { return v_ != 0; }
  constexpr void AddFlag(uint32_t f) { v_ |= f; }
  constexpr void ClearFlag(uint32_t f) { v_ &= ~f; }
  constexpr void ToggleFlag(uint32_t f) { v_ ^= f; }

 private:
  uint32_t v_;
};

}  // namespace utils
