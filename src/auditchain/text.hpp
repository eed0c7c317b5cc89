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

/// Decimal with a comma between each group of three digits.
std::string group_thousands(int64_t n);

}  // namespace zarn::auditchain
