#pragma once
/// Text helpers of the audit chain: generalized UTF-8, replacement decoding, number text.
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::auditchain {

/// Appends code point cp in generalized UTF-8 (surrogates encoded like any code point).
void append_code_point(std::string& out, uint32_t cp);

/// Decodes one code point of generalized UTF-8 at s[i], advancing i. The input is trusted
/// to be well formed (the reader and the builders produce it).
uint32_t next_code_point(std::string_view s, size_t& i);

/// Valid UTF-8 for output: surrogate code points become U+FFFD.
std::string to_utf8(std::string_view wtf8);

/// Decodes bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

/// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when it is invalid there.
/// With allow_surrogates, encoded surrogates count as valid.
size_t utf8_sequence(std::string_view s, size_t i, bool allow_surrogates);

/// The end of the run of bytes from s[i] on that a JSON string holds as they are: printable
/// ASCII other than the quote and the backslash, and also DEL unless stop_at_del. Eight
/// bytes are tested at a time, since rows are mostly such runs.
inline size_t plain_run_end(std::string_view s, size_t i, bool stop_at_del) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  while (i + 8 <= s.size()) {
    uint64_t x;
    __builtin_memcpy(&x, s.data() + i, 8);
    uint64_t special = (x & HIGHS) | ((x - 0x20 * ONES) & ~x & HIGHS) |
                       has_zero(x ^ (uint64_t('"') * ONES)) | has_zero(x ^ (uint64_t('\\') * ONES));
    if (stop_at_del) special |= has_zero(x ^ (0x7Full * ONES));
    if (special) break;
    i += 8;
  }
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (stop_at_del && c == 0x7F)) break;
    ++i;
  }
  return i;
}

/// Decimal with a comma between each group of three digits.
std::string group_thousands(int64_t n);

}  // namespace zarn::auditchain
