// Buffers for key material: overwritten with zeros when cleared, moved from
// or destroyed, and never copied implicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

// Overwrites the memory with zeros in a way the compiler may not drop.
void SecureZero(void* data, size_t size);
// Zeros the string's whole capacity, then empties it.
void SecureZero(std::string& s);

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(size_t n);
  // A copy of the bytes.
  SecretBytes(const void* data, size_t n);
  explicit SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(bytes.data(), bytes.size()) {}
  // Takes the bytes of s and zeros s.
  static SecretBytes TakeFrom(std::string& s);

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Clear(); }

  // An explicit copy, for the rare place that needs two.
  SecretBytes Clone() const { return SecretBytes(data_.get(), size_); }

  // Zeros and releases the bytes.
  void Clear();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Constant-time equality of contents (the lengths are not secret).
  bool Equals(std::span<const uint8_t> other) const;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace korvex
