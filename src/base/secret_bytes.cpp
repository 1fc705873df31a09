/*
 * Zeroing helpers and the SecretBytes buffer. Clear, the destructor, move assignment and
 * TakeFrom's source string all pass through SecureZero before their memory is released or reused.
 * A move construction hands the pointer over without touching the bytes.
 */
#include "base/secret_bytes.h"

#include <atomic>
#include <cstring>
#include <utility>


namespace korvex {

void SecureZero(void* data, size_t size) {
  // Volatile stores may not be elided, and the fence keeps later code from
  // being moved above them.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SecureZero(std::string& s) {
  // Growing to capacity first lets the zeroing reach bytes past the current size, which earlier,
  // longer contents may have left behind.
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.clear();
}

// The trailing () value-initialises the array, so SecretBytes(n) holds n zero bytes. n of zero
// allocates nothing.
SecretBytes::SecretBytes(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(const void* data, size_t n) : SecretBytes(n) {
  if (n) std::memcpy(data_.get(), data, n);
}

SecretBytes SecretBytes::TakeFrom(std::string& s) {
  SecretBytes out(s.data(), s.size());
  SecureZero(s);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old contents are zeroed before the pointer is replaced, so they are not released
    // unwiped.
    Clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::Clear() {
  if (data_) SecureZero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecretBytes::Equals(std::span<const uint8_t> other) const {
  if (other.size() != size_) return false;
  // Every byte difference is OR-ed in and tested once at the end. The loop therefore runs over all
  // bytes whatever the position of the first mismatch.
  uint8_t diff = 0;
  for (size_t i = 0; i < size_; ++i) diff |= static_cast<uint8_t>(data_[i] ^ other[i]);
  return diff == 0;
}

}  // namespace korvex
