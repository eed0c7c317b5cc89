#pragma once
/// The instance's answer to opening an archive, read as it arrives: the `ciphertext`
/// member (base64 in a JSON string, often tens of megabytes) is decoded straight to a sink
/// and never held, every other member is kept, within a bound, and read as JSON at the end.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "support/json.hpp"

namespace zarn::cli {

/// What the answer's last `ciphertext` member was.
enum class CiphertextKind {
  Absent,     ///< no such member, or null
  Decoded,    ///< a base64 string, every byte handed to the sink
  NotBase64,  ///< a string that is no base64, or a value that is no string
};

/// Reads the answer piece by piece. Memory is the members other than `ciphertext` (at most
/// max_rest bytes of their text) and a fixed decoding buffer, whatever the ciphertext's size.
class ArchiveAnswer {
 public:
  /// restart: a `ciphertext` string begins (again, when the answer repeats the member: the
  /// last one counts, as for every repeated member), so whatever the sink took is dropped.
  /// bytes: the next decoded bytes of it.
  ArchiveAnswer(std::function<void()> restart, std::function<void(std::string_view)> bytes,
                std::size_t max_ciphertext, std::size_t max_rest);
  /// Takes the next piece. Throws support::JsonError when the text is no JSON, and
  /// support::TransportError of kind "ResponseTooLarge" past a bound; the sink's own
  /// exceptions pass unchanged.
  void feed(std::string_view piece);
  /// Ends the answer: the answer without its ciphertext (ciphertext null when it was a
  /// string), {} for a blank one. Throws support::JsonError for text that is cut short or
  /// no JSON.
  Json finish();
  /// The last `ciphertext` member's kind; valid after finish().
  CiphertextKind ciphertext() const { return kind_; }
  /// Bytes of the decoded ciphertext.
  std::size_t ciphertext_size() const { return decoder_.decoded(); }

 private:
  enum class State { Start, Whole, Open, Key, Colon, Value, Cipher, Other, Next, End };
  void _keep(std::string_view text);
  void _keep(char c) { _keep(std::string_view(&c, 1)); }
  std::size_t _cipher(std::string_view s, std::size_t i);
  std::size_t _other(std::string_view s, std::size_t i);
  void _key_done();
  void _decode(std::string_view text);
  [[noreturn]] void _not_json(const char* what) const;

  std::function<void()> restart_;
  std::function<void(std::string_view)> bytes_;
  support::Base64Decoder decoder_;
  std::size_t max_ciphertext_;
  std::size_t max_rest_;
  State state_ = State::Start;
  std::string rest_;  // the answer's text without the ciphertext string
  std::string key_;   // the member name being read, quotes included
  bool is_cipher_ = false;
  bool after_comma_ = false;
  bool escape_ = false;  // after a backslash
  bool in_string_ = false;
  std::string hex_;  // the digits of a \u escape in the ciphertext
  bool in_hex_ = false;
  int depth_ = 0;
  bool cipher_bad_ = false;    // the string is no base64
  bool cipher_value_ = false;  // the last one was no string
  std::size_t cipher_chars_ = 0;
  CiphertextKind kind_ = CiphertextKind::Absent;
};

}  // namespace zarn::cli
