#pragma once
/// Fixed-size buffers for key material that wipe themselves.
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn::agecrypt {

/// N secret bytes, zero at first, wiped with OPENSSL_cleanse when destroyed or moved from.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  /// The raw bytes.
  std::uint8_t* data() { return bytes_.data(); }
  /// The raw bytes.
  const std::uint8_t* data() const { return bytes_.data(); }
  /// N.
  static constexpr std::size_t size() { return N; }
  /// The bytes as a view, for the primitives that take one.
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }
  /// Overwrites the bytes with zeros in a way the compiler keeps.
  void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace zarn::agecrypt
