/*
 * Encrypts to X25519 recipients and decrypts with one identity, in the age format. Encryption
 * wraps one random file key per recipient, authenticates the header with a key derived from it,
 * then seals the payload chunk by chunk. Decryption goes the same way back: find the header,
 * unwrap the file key, check the MAC, open the chunks. Input in memory and input from a reader
 * share that path and differ in how they gather bytes. A sink gets each chunk as soon as it
 * authenticates, so it may already hold plaintext when a later chunk throws.
 */
#include "agecrypt/age.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "agecrypt/crypto.hpp"
#include "agecrypt/header_base64.hpp"

namespace zarn::agecrypt {
namespace {

constexpr std::size_t FILE_KEY_LEN = 16;
constexpr std::size_t PAYLOAD_NONCE_LEN = 16;
constexpr std::size_t PIECE = CHUNK + TAG_LEN;
constexpr std::size_t BODY_LINE = 64;
// The leading line feed makes the dashes count only at the start of a line.
constexpr std::string_view MAC_MARK = "\n---";
constexpr std::string_view STANZA_MARK = "-> ";

using FileKey = SecretBytes<FILE_KEY_LEN>;
using DerivedKey = SecretBytes<KEY_LEN>;

[[noreturn]] void _fail(const char* message) { throw AgeError(message); }

std::string_view _chars(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool _valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // These bounds apply to the second byte only. E0 80 80 is overlong and fails because E0 needs
    // at least A0 next; ED A0 80 is a surrogate and fails because ED allows at most 9F.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the checks below read past it.
    if (i + len > n) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

// The chunk index goes big-endian into bytes 3 to 10 and the last-chunk flag into byte 11. Index
// 258 on the last chunk gives byte 9 = 1, byte 10 = 2, byte 11 = 1, the rest zero.
void _chunk_nonce(std::uint64_t index, bool last, std::uint8_t* nonce) {
  std::memset(nonce, 0, NONCE_LEN);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// The info string keeps the header key and the payload key apart although both come from one file
// key. The header uses an empty salt, the payload its random nonce.
void _derive_from_file_key(const FileKey& file_key, std::string_view salt, std::string_view info,
                           DerivedKey& out) {
  hkdf_sha256(file_key.view(), salt, info, out);
}

// The MAC covers the header through the three dashes, without the space after them. Writer and
// reader both call this, so they must pass the same range.
std::string _mac_text(const FileKey& file_key, std::string_view header_through_dashes) {
  DerivedKey header_key;
  _derive_from_file_key(file_key, {}, "header", header_key);
  auto mac = hmac_sha256(header_key, header_through_dashes);
  return header_base64_encode(_chars(mac.data(), mac.size()));
}

// Where the header sits in the first bytes of a file.
struct HeaderSpan {
  std::size_t dashes_end;  // header bytes for the MAC: [0, dashes_end)
  std::size_t line_end;    // just past the MAC line's LF
};

// Locates the header in buf, the first bytes of the input; ended says buf is all of it.
// nullopt means more input is needed. buf never needs to exceed MAX_HEADER.
std::optional<HeaderSpan> _locate_header(std::string_view buf, bool ended) {
  // A short buffer is compared with as much of the intro as it has, so a wrong file fails at once
  // while a right beginning waits for more input.
  std::string_view head = buf.substr(0, INTRO.size());
  if (head != INTRO.substr(0, head.size()) || (head.size() < INTRO.size() && ended)) {
    _fail("not an age file");
  }
  if (head.size() < INTRO.size()) return std::nullopt;
  bool full = buf.size() >= MAX_HEADER;
  std::string_view window = buf.substr(0, MAX_HEADER);
  // The search starts on the intro's final line feed, so a dashes line directly after the intro is
  // found too.
  auto mark = window.find(MAC_MARK, INTRO.size() - 1);
  if (mark == std::string_view::npos) {
    if (full) _fail("malformed age file");  // a header past any sane size
    if (ended) _fail("no header MAC");
    return std::nullopt;
  }
  std::size_t dashes_end = mark + MAC_MARK.size();
  auto eol = window.find('\n', dashes_end);
  if (eol == std::string_view::npos) {
    if (full || ended) _fail("malformed age file");
    return std::nullopt;
  }
  return HeaderSpan{dashes_end, eol + 1};
}

// The line split at single spaces, stopping at three pieces: a stanza is read only when it
// has exactly two, and a hostile line of spaces must not become a million pieces.
std::vector<std::string_view> _split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  // "X25519 abc" gives two pieces. "X25519 a b" gives three, as does a doubled space, which yields
  // an empty piece; the caller then skips the stanza.
  while (out.size() < 3) {
    auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// Tries one stanza piece (the text after "-> "); true with file_key set when it unwraps.
bool _try_stanza(std::string_view piece, const PrivateKey& identity, const PublicKey& own,
                 FileKey& file_key) {
  auto nl = piece.find('\n');
  std::string_view first = piece.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
  auto args = _split_spaces(first);
  if (args.size() != 2 || args[0] != "X25519") return false;  // another recipient type

  // A share that does not decode, or has the wrong length, ends the whole decryption. A bad body
  // further down only passes this stanza over.
  std::string share = header_base64_decode(args[1]);
  if (share.size() != KEY_LEN) _fail("malformed age file");
  DerivedKey shared;
  if (!x25519_shared(identity, reinterpret_cast<const std::uint8_t*>(share.data()), shared)) {
    _fail("malformed age file");
  }
  // The salt is the ephemeral share followed by the recipient's public key, in the order encrypt
  // uses; any other order derives a different wrap key.
  std::string salt = share;
  salt.append(_chars(own.data(), own.size()));
  DerivedKey wrap_key;
  hkdf_sha256(shared.view(), salt, X25519_INFO, wrap_key);

  // The body was broken into lines when written, so its line feeds go before decoding.
  std::string body_text;
  body_text.reserve(rest.size());
  for (char c : rest) {
    if (c != '\n') body_text.push_back(c);
  }
  std::string body;
  try {
    body = header_base64_decode(body_text);
  } catch (const AgeError&) {
    return false;
  }
  // The exact length also bounds what open writes: FILE_KEY_LEN bytes, just what file_key holds.
  if (body.size() != FILE_KEY_LEN + TAG_LEN) return false;
  std::uint8_t zero_nonce[NONCE_LEN] = {};
  ChaChaPoly aead(wrap_key, false);
  // A failed tag usually means the stanza was made for someone else, so false lets the caller try
  // the next one.
  return aead.open(zero_nonce, body, file_key.data());
}

// Checks the header (buf[0, span.line_end)) and returns the file key.
FileKey _open_header(std::string_view buf, const HeaderSpan& span, const PrivateKey& identity) {
  std::string_view mac_line = buf.substr(span.dashes_end, span.line_end - 1 - span.dashes_end);
  if (!_valid_utf8(mac_line)) _fail("malformed age file");
  // Starts after the intro and drops the three dashes, keeping the line feed before them. With no
  // stanzas the length comes to zero.
  std::string_view text = buf.substr(INTRO.size(), span.dashes_end - 3 - INTRO.size());
  if (!_valid_utf8(text)) _fail("malformed age file");

  PublicKey own = x25519_public(identity);
  FileKey file_key;
  bool found = false;
  auto pos = text.find(STANZA_MARK);
  while (!found && pos != std::string_view::npos) {
    std::size_t start = pos + STANZA_MARK.size();
    // The next mark is found before this stanza is tried, since it is both the end of this piece
    // and the start of the next round.
    pos = text.find(STANZA_MARK, start);
    std::string_view piece = text.substr(start, pos == std::string_view::npos ? pos : pos - start);
    found = _try_stanza(piece, identity, own, file_key);
  }
  if (!found) _fail("no identity matched any of the file's recipients");

  // The MAC can only be checked after unwrapping, because its key derives from the file key.
  // Nothing of the payload is opened before it matches.
  std::string expected = _mac_text(file_key, buf.substr(0, span.dashes_end));
  std::string_view given = trim_ascii(mac_line);
  // CRYPTO_memcmp needs equal lengths, so sizes are compared first; it takes the same time
  // wherever the bytes differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    _fail("header MAC mismatch");
  }
  return file_key;
}

// Pieces of a payload held in memory.
class ViewPieces {
 public:
  explicit ViewPieces(std::string_view data) : data_(data) {}
  std::size_t read(std::uint8_t* dst, std::size_t n) {
    n = std::min(n, data_.size());
    std::memcpy(dst, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  // A payload ending exactly on a piece boundary has its last full piece flagged, with no empty
  // piece after it.
  std::string_view next(bool& last) {
    std::string_view piece = data_.substr(0, PIECE);
    data_.remove_prefix(piece.size());
    last = data_.empty();
    return piece;
  }

 private:
  std::string_view data_;
};

// Pieces of a payload read through a reader, after the bytes already buffered with the
// header.
class StreamPieces {
 public:
  // Holds references to the reader and the header buffer, so both must outlive this object. The
  // buffer has one byte more than a piece for the look-ahead in next.
  StreamPieces(const Reader& reader, std::string_view pending)
      : reader_(reader), pending_(pending), buf_(PIECE + 1) {}
  // Hands out the buffered bytes first, then calls the reader until n is reached or it returns
  // zero. A count below n means the input has ended.
  std::size_t read(std::uint8_t* dst, std::size_t n) {
    std::size_t got = std::min(n, pending_.size());
    std::memcpy(dst, pending_.data(), got);
    pending_.remove_prefix(got);
    while (got < n && !ended_) {
      std::size_t k = reader_(reinterpret_cast<char*>(dst + got), n - got);
      if (k == 0) ended_ = true;
      got += k;
    }
    return got;
  }
  // The view points into buf_ and lasts until the next call. For PIECE + 10 bytes, the first call
  // reads PIECE + 1 and carries one byte over; the second moves it to the front, reads 9 more and
  // returns 10 as the last piece.
  std::string_view next(bool& last) {
    std::size_t filled = 0;
    if (carry_) {
      buf_[0] = buf_[PIECE];
      filled = 1;
      carry_ = false;
    }
    filled += read(buf_.data() + filled, buf_.size() - filled);
    // One byte past the piece tells whether another piece follows.
    last = filled <= PIECE;
    carry_ = !last;
    return _chars(buf_.data(), last ? filled : PIECE);
  }

 private:
  const Reader& reader_;
  std::string_view pending_;
  std::vector<std::uint8_t> buf_;
  bool carry_ = false;
  bool ended_ = false;
};

template <typename Pieces>
void _open_payload(Pieces& pieces, const FileKey& file_key, const PlaintextSink& sink) {
  std::uint8_t nonce[PAYLOAD_NONCE_LEN];
  if (pieces.read(nonce, sizeof nonce) != sizeof nonce) _fail("payload failed authentication");
  DerivedKey payload_key;
  _derive_from_file_key(file_key, _chars(nonce, sizeof nonce), "payload", payload_key);
  ChaChaPoly aead(payload_key, false);
  payload_key.wipe();

  std::vector<std::uint8_t> out(CHUNK);
  std::uint8_t chunk_nonce[NONCE_LEN];
  // The index and the last flag are part of each nonce, so a payload with chunks swapped, dropped
  // or cut off at a chunk boundary fails to authenticate.
  for (std::uint64_t index = 0;; ++index) {
    bool last = false;
    std::string_view piece = pieces.next(last);
    // An empty chunk may only stand for an empty payload, never end a longer one.
    if (piece.size() < TAG_LEN || (last && index > 0 && piece.size() == TAG_LEN)) {
      _fail("payload failed authentication");
    }
    _chunk_nonce(index, last, chunk_nonce);
    if (!aead.open(chunk_nonce, piece, out.data())) _fail("payload failed authentication");
    // The view is good only during the call, as the next chunk overwrites the same buffer.
    sink(_chars(out.data(), piece.size() - TAG_LEN));
    if (last) return;
  }
}

void _append_body(std::string& header, std::string_view b64) {
  for (std::size_t i = 0; i < b64.size(); i += BODY_LINE) {
    header.append(b64.substr(i, BODY_LINE));
    header.push_back('\n');
  }
  // A body ends with a line shorter than 64 characters. 70 characters give lines of 64 and 6;
  // exactly 64 give one full line and an empty one.
  if (b64.size() % BODY_LINE == 0) header.push_back('\n');  // the closing short line
}

void _decrypt_view(std::string_view file, std::string_view identity_text, const PlaintextSink& sink,
                   std::string* reserve) {
  PrivateKey identity = parse_identity(identity_text);
  // With ended set, this either returns a span or throws, so the dereference below always has a
  // value.
  std::optional<HeaderSpan> span = _locate_header(file, true);
  FileKey file_key = _open_header(file, *span, identity);
  identity.wipe();
  // Only once the header authenticates: the payload size bounds the plaintext, which is then
  // held once and never regrown.
  if (reserve) reserve->reserve(file.size() - span->line_end);
  ViewPieces pieces(file.substr(span->line_end));
  _open_payload(pieces, file_key, sink);
}

}  // namespace

std::string encrypt(std::string_view plaintext, const std::vector<std::string>& recipients) {
  if (recipients.empty()) _fail("at least one recipient is required");
  FileKey file_key;
  random_bytes(file_key.data(), file_key.size());

  std::string header(INTRO);
  // Every stanza wraps the same file key, so any one recipient's identity can open the file.
  for (const std::string& recipient : recipients) {
    PublicKey pub = parse_recipient(recipient);
    DerivedKey ephemeral = x25519_generate();
    PublicKey share = x25519_public(ephemeral);
    DerivedKey shared;
    if (!x25519_shared(ephemeral, pub.data(), shared)) {
      throw AgeError("the recipient's key gives an all-zero shared secret");
    }
    std::string salt(_chars(share.data(), share.size()));
    salt.append(_chars(pub.data(), pub.size()));
    DerivedKey wrap_key;
    hkdf_sha256(shared.view(), salt, X25519_INFO, wrap_key);
    std::uint8_t wrapped[FILE_KEY_LEN + TAG_LEN];
    // A fixed nonce works here because each wrap key comes from a fresh ephemeral key and seals a
    // single message.
    std::uint8_t zero_nonce[NONCE_LEN] = {};
    ChaChaPoly(wrap_key, true).seal(zero_nonce, file_key.view(), wrapped);

    header.append("-> X25519 ");
    header.append(header_base64_encode(_chars(share.data(), share.size())));
    header.push_back('\n');
    _append_body(header, header_base64_encode(_chars(wrapped, sizeof wrapped)));
  }
  header.append("---");
  // Taken before the space is added, since the reader computes it over the header up to the
  // dashes.
  std::string mac = _mac_text(file_key, header);
  header.push_back(' ');
  header.append(mac);
  header.push_back('\n');

  // Empty plaintext still gets one chunk, so the payload has a tag to check. CHUNK bytes give 1
  // chunk, CHUNK + 1 give 2.
  std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + CHUNK - 1) / CHUNK;
  std::string out = std::move(header);
  std::size_t body_start = out.size() + PAYLOAD_NONCE_LEN;
  // Sized once for nonce, ciphertext and one tag per chunk; the raw pointers taken below rely on
  // out not growing again.
  out.resize(body_start + plaintext.size() + chunks * TAG_LEN);
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t* nonce = bytes + body_start - PAYLOAD_NONCE_LEN;
  random_bytes(nonce, PAYLOAD_NONCE_LEN);
  DerivedKey payload_key;
  _derive_from_file_key(file_key, _chars(nonce, PAYLOAD_NONCE_LEN), "payload", payload_key);
  ChaChaPoly aead(payload_key, true);
  std::uint8_t chunk_nonce[NONCE_LEN];
  std::uint8_t* dst = bytes + body_start;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string_view chunk = plaintext.substr(std::min(i * CHUNK, plaintext.size()), CHUNK);
    _chunk_nonce(i, i + 1 == chunks, chunk_nonce);
    aead.seal(chunk_nonce, chunk, dst);
    dst += chunk.size() + TAG_LEN;
  }
  return out;
}

void decrypt(std::string_view file, std::string_view identity_text, const PlaintextSink& sink) {
  _decrypt_view(file, identity_text, sink, nullptr);
}

// Returns only after the last chunk authenticates; on a throw, the partial plaintext is discarded
// with the local string.
std::string decrypt(std::string_view file, std::string_view identity) {
  std::string out;
  _decrypt_view(
      file, identity, [&out](std::string_view chunk) { out.append(chunk); }, &out);
  return out;
}

void decrypt(const Reader& read, std::string_view identity_text, const PlaintextSink& sink) {
  PrivateKey identity = parse_identity(identity_text);
  std::string buf;
  std::optional<HeaderSpan> span;
  bool ended = false;
  constexpr std::size_t STEP = std::size_t{64} * 1024;
  while (true) {
    span = _locate_header(buf, ended);
    if (span) break;
    std::size_t old = buf.size();
    // Never zero: at MAX_HEADER bytes _locate_header has already returned a span or thrown.
    std::size_t want = std::min(STEP, MAX_HEADER - old);
    buf.resize(old + want);
    std::size_t got = 0;
    // A reader may give fewer bytes than asked, so only zero counts as the end. A short fill sets
    // ended, which makes the next _locate_header call decide.
    while (got < want) {
      std::size_t k = read(buf.data() + old + got, want - got);
      if (k == 0) break;
      got += k;
    }
    buf.resize(old + got);
    ended = got < want;
  }
  FileKey file_key = _open_header(buf, *span, identity);
  identity.wipe();
  // Bytes read beyond the header already belong to the payload and are used first. The reader may
  // be called again after it returned zero, and has to return zero again.
  StreamPieces pieces(read, std::string_view(buf).substr(span->line_end));
  _open_payload(pieces, file_key, sink);
}

void decrypt(std::istream& in, std::string_view identity_text, const PlaintextSink& sink) {
  Reader read = [&in](char* dst, std::size_t n) -> std::size_t {
    if (!in.good()) return 0;
    in.read(dst, static_cast<std::streamsize>(n));
    // A real read error throws instead of passing for the end of input. A short final read is
    // still delivered through gcount, and the next call returns zero.
    if (in.bad()) _fail("cannot read the age file");
    return static_cast<std::size_t>(in.gcount());
  };
  decrypt(read, identity_text, sink);
}

}  // namespace zarn::agecrypt
