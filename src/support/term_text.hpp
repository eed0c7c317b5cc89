#pragma once
/// Text bound for a terminal: what a server's bytes may and may not make it do.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::support {

/// Length of an SGR colour sequence (ESC "[" digits and semicolons "m") at s[i], or 0.
size_t sgr_length(std::string_view s, size_t i);

/// Server text made safe for a terminal: every escape sequence (CSI, colour codes included;
/// OSC ended by BEL or ST; DCS, SOS, PM and APC strings; two-byte and nF sequences; their
/// 8-bit and UTF-8 C1 forms) is removed and every other control character (C0, DEL, C1,
/// and the bidirectional embeddings, overrides and isolates) becomes "?"; line feeds and tabs are
/// kept when keep_newlines, else they become spaces; a carriage return is a space.
std::string safe_text(std::string_view text, bool keep_newlines = true);

/// The same for a line the client composed itself: its own colour codes (those `paint`
/// writes) stay, everything else goes as in safe_text.
std::string safe_line(std::string_view text, bool keep_newlines = true);

}  // namespace zarn::support
