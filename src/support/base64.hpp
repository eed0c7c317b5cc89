#pragma once
/// Standard and URL-safe base64.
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

}  // namespace zarn::support
