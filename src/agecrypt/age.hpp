#pragma once
/// age v1 files with X25519 recipients: encryption to recipients, decryption with an
/// identity, as whole buffers or streamed chunk by chunk.
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "agecrypt/bech32.hpp"
#include "agecrypt/error.hpp"
#include "agecrypt/keys.hpp"

namespace zarn::agecrypt {

/// The version line every age file starts with.
inline constexpr std::string_view INTRO = "age-encryption.org/v1\n";
/// HKDF info for wrapping the file key to an X25519 recipient.
inline constexpr std::string_view X25519_INFO = "age-encryption.org/v1/X25519";
/// Plaintext bytes per payload chunk.
inline constexpr std::size_t CHUNK = 65536;
/// The header (version line through the MAC line's LF) must end within this many bytes;
/// a longer one is "malformed age file". Bounds what a hostile header can make us hold.
inline constexpr std::size_t MAX_HEADER = 1 << 20;

/// Receives decrypted plaintext in order, one chunk (at most CHUNK bytes) per call. Every
/// chunk is authenticated before it is handed over; an exception it throws ends the
/// decryption and propagates unchanged (so a decompressor behind it can enforce a cap).
using PlaintextSink = std::function<void(std::string_view chunk)>;

/// An age file encrypting plaintext to each recipient text ("age1…"), in the given order.
std::string encrypt(std::string_view plaintext, const std::vector<std::string>& recipients);

/// The plaintext of an age file, decrypted with an identity text ("AGE-SECRET-KEY-1…").
/// Throws AgeError; nothing is returned unless the whole payload authenticates.
std::string decrypt(std::string_view file, std::string_view identity);

/// Decrypts an age file held in memory, handing the plaintext to sink chunk by chunk.
/// On a payload failure the chunks already handed over are authentic but incomplete:
/// the caller discards them when this throws.
void decrypt(std::string_view file, std::string_view identity, const PlaintextSink& sink);

/// Reads up to n bytes of an age file into dst; 0 only at its end. Throws what it likes
/// for a read that fails (AgeError "cannot read the age file" by convention).
using Reader = std::function<std::size_t(char* dst, std::size_t n)>;

/// Decrypts an age file read through read (header bounded by MAX_HEADER, then one chunk at
/// a time), handing the plaintext to sink chunk by chunk; same contract as above.
void decrypt(const Reader& read, std::string_view identity, const PlaintextSink& sink);

/// Decrypts an age file read from in (header bounded by MAX_HEADER, then one chunk at a
/// time), handing the plaintext to sink chunk by chunk; same contract as above. A read
/// error of the stream is AgeError "cannot read the age file".
void decrypt(std::istream& in, std::string_view identity, const PlaintextSink& sink);

}  // namespace zarn::agecrypt
