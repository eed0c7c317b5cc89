#pragma once
/// The base64 of age headers: standard alphabet, never padded.
#include <string>
#include <string_view>

namespace zarn::agecrypt {

/// Standard alphabet, no "=" padding.
std::string header_base64_encode(std::string_view bytes);
/// Reads unpadded standard base64. "=" or LF anywhere is "non-canonical base64"; any other
/// character outside the alphabet, or a length of 4n+1, is "invalid base64 in the header".
/// Unused low bits of the last character are not checked.
std::string header_base64_decode(std::string_view text);

}  // namespace zarn::agecrypt
