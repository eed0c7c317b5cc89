#pragma once
/// Standard and URL-safe base64.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::support {

/// Standard alphabet, with "=" padding.
std::string base64_encode(std::string_view bytes);
/// URL-safe alphabet ("-", "_"), without padding.
std::string base64url_encode(std::string_view bytes);
/// Strict standard base64 (padding required, no whitespace); nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view text);
/// URL-safe base64: unpadded, or padded to a multiple of four with one or two "="; bits
/// past the last whole byte are ignored. nullopt on any other character.
std::optional<std::string> base64url_decode(std::string_view text);

/// Strict standard base64 (as base64_decode) read in pieces of any size: the bytes go to
/// sink in order, through a buffer of a fixed size, as soon as their group of four
/// characters is whole. Once the text is known bad, nothing more reaches sink.
class Base64Decoder {
 public:
  using Sink = std::function<void(std::string_view bytes)>;
  explicit Base64Decoder(Sink sink);
  /// Takes the next characters; false once the text is no base64 (further input ignored).
  bool feed(std::string_view text);
  /// Ends the text: hands over what is buffered; false when it is no base64 (a group cut
  /// short, padding in the wrong place, bits past the last byte that are not zero).
  bool finish();
  /// Starts over on a new text, dropping what was buffered.
  void reset();
  /// Bytes handed to sink so far, and still buffered.
  std::size_t decoded() const { return decoded_; }

 private:
  void _flush();
  Sink sink_;
  std::string out_;      // a fixed buffer
  std::size_t len_ = 0;  // of it, the bytes not yet handed over
  unsigned quad_[4] = {};
  int have_ = 0;  // characters of the current group
  int pad_ = 0;   // "=" seen (the text must end with its group)
  bool done_ = false;
  bool bad_ = false;
  std::size_t decoded_ = 0;
};

}  // namespace zarn::support
