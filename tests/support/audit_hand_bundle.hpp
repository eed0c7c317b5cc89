/*
 * Builds a complete bundle in memory in Bundle's constructor and packs it into a zip in write().
 * The constructor follows the dependencies: row hashes chain from h1 to h5, the segment and its
 * seal need the first two, the checkpoint and the anchor sign rows of the chain, and the manifest
 * gathers the digests and is signed last. Changing a string changes what is derived after it, so
 * these values are computed in order. The free functions supply the crypto and the row texts.
 */
#pragma once
/// An evidence bundle written by hand: every canonical text spelled out, every hash, HMAC
/// and Ed25519 signature made with OpenSSL's one-shot calls, the segment gzipped here. It
/// shares nothing with the verifier's own writing half, so the verifier is held to the
/// documented byte forms rather than to itself.
#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/zip.hpp"

namespace zarn::testing::hand {

inline std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first: byte 0xaf gives af, and a 32-byte digest gives 64 characters.
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

inline std::string sha256(std::string_view bytes) {
  unsigned char md[32];
  size_t n = 0;
  if (!EVP_Q_digest(nullptr, "SHA256", nullptr, bytes.data(), bytes.size(), md, &n))
    throw std::runtime_error("sha256");
  return hex(md, n);
}

inline std::string hmac(std::string_view key, std::string_view text) {
  unsigned char md[32];
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, sizeof md,
                 &n))
    throw std::runtime_error("hmac");
  return hex(md, n);
}

inline std::string b64url(std::string_view raw) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 32-byte key gets 45 here, encodes to 44 and ends as 43 without padding.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  // Drops the NUL first; left at the end, it would hide the = signs from the loop below.
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::string gzip(std::string_view text) {
  z_stream z{};
  // Window bits 31 is 15 plus 16, which asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip");
  // Room for the worst case, because the single deflate call has to finish the stream.
  std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("gzip");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// The Ed25519 public key (raw) and signature over text, for a 32-byte seed.
inline std::pair<std::string, std::string> ed25519(std::string_view seed, std::string_view text) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char pub[32], sig[64];
  size_t pub_n = 32, sig_n = 64;
  // The chain stops at the first failure, so a null key or context is not used further. Ed25519
  // takes no separate digest, hence the null and the one-shot EVP_DigestSign.
  bool ok = k && ctx && EVP_PKEY_get_raw_public_key(k, pub, &pub_n) == 1 &&
            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_n, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  if (!ok) throw std::runtime_error("ed25519");
  return {std::string(reinterpret_cast<char*>(pub), pub_n),
          std::string(reinterpret_cast<char*>(sig), sig_n)};
}

// The previous hash of row 1, as long as a real SHA-256 in hex.
inline const std::string GENESIS(64, '0');
inline const std::string KEY = "k";
/// key id of "k": HMAC-SHA-256("k", "halvory-audit-key-id/v1"), first 16 hex digits.
inline const std::string KID = "0bfb06e46c2baafd";
// Fixed, so the key pair and its fingerprint are the same in each run.
inline const std::string SEED(32, '\x2a');

// Nothing is escaped, so the text must hold no quotes, backslashes or control characters.
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

/// The hashed object of a row, in canonical member order.
inline std::string hashed(int id, std::string_view ts, std::string_view action,
                          std::string_view actor, std::string_view detail, std::string_view prev) {
  // actor and detail go in as ready JSON: the caller passes the quotes itself, or a bare null, and
  // a detail that is already canonical.
  return "{\"action\":" + q(action) + ",\"actor\":" + std::string(actor) +
         ",\"detail\":" + std::string(detail) + ",\"id\":" + std::to_string(id) +
         ",\"prev_hash\":" + q(prev) + ",\"ts\":" + q(ts) + "}";
}

/// The chain_row line of a row, canonical.
inline std::string line(int id, std::string_view ts, std::string_view action,
                        std::string_view actor, std::string_view detail, std::string_view prev,
                        std::string_view hash) {
  // row_hash sorts between prev_hash and ts; hashed() omits it, since it is the hash of that text.
  return "{\"action\":" + q(action) + ",\"actor\":" + std::string(actor) +
         ",\"detail\":" + std::string(detail) + ",\"id\":" + std::to_string(id) +
         ",\"prev_hash\":" + q(prev) + ",\"row_hash\":" + q(hash) + ",\"ts\":" + q(ts) + "}";
}

/// A bundle of two archived rows (one segment), three live rows (an awkward one written
/// non-canonically, a signed checkpoint, and row 5, redacted with a signed tombstone unless
/// `redact` is false), an anchor on the checkpoint, one evidence file, an Ed25519
/// attestation and the manifest HMAC.
struct Bundle {
  std::string h1, h2, h3, h4, h5;
  std::string segment_text, segment, digest;
  std::string tombstone;  ///< row 5's, canonical (empty when not redacted)
  std::string rows;
  std::string manifest;
  std::string fingerprint;

  explicit Bundle(bool redact = true) {
    h1 = sha256(hashed(1, "t1", "ticket.update", "\"ann\"", "{\"n\":1}", GENESIS));
    h2 = sha256(hashed(2, "t2", "ticket.update", "\"ann\"", "{\"n\":2}", h1));
    segment_text = "{\"count\":2,\"created_at\":\"c\",\"first_hash\":" + q(h1) +
                   ",\"first_id\":1,\"first_prev_hash\":" + q(GENESIS) +
                   ",\"format\":\"halvory-audit-segment\",\"last_hash\":" + q(h2) +
                   ",\"last_id\":2,\"version\":1}\n" +
                   line(1, "t1", "ticket.update", "\"ann\"", "{\"n\":1}", GENESIS, h1) + "\n" +
                   line(2, "t2", "ticket.update", "\"ann\"", "{\"n\":2}", h1, h2) + "\n";
    segment = gzip(segment_text);
    // Taken over the gzip bytes, which can differ between zlib builds, so it has to be computed.
    digest = sha256(segment);
    std::string seal = "{\"count\":2,\"digest\":" + q(digest) +
                       ",\"first_id\":1,\"first_prev_hash\":" + q(GENESIS) +
                       ",\"intact\":true,\"key_id\":" + q(KID) + ",\"last_hash\":" + q(h2) +
                       ",\"last_id\":2";
    // The seal was left open so that the signed text is the object closed without sig, which then
    // becomes the last member. The argument is evaluated before the append, so sig does not cover
    // itself.
    seal += ",\"sig\":" + q(hmac(KEY, seal + "}")) + "}";

    // Row 3 as stored: members out of order, spaces, a text id, no actor, raw UTF-8 and
    // number spellings the canonical form rewrites.
    std::string detail3 =
        "{\"B\":1e+16,\"a\":[-0.0,100000.0,\"\\ud83d\\ude00\\u007f/\",2.5,1.5e-07],"
        "\"big\":123456789012345678901234567890,\"\\u00e9\":1e-05}";
    // The hash covers the canonical form, not the stored line: 25e-1 becomes 2.5, 1e5 becomes
    // 100000.0, the text id becomes 3 and the absent actor null. Keys sort by code point, B before
    // a and é last.
    h3 = sha256(hashed(3, "t3", "ticket.update", "null", detail3, h2));
    std::string line3 =
        "{\"ts\": \"t3\", \"id\": \" 3 \", \"detail\": {\"\xc3\xa9\": 1E-5, \"B\": 1e16, "
        "\"a\": [-0.0, 1e5, \"\xf0\x9f\x98\x80\x7f\\/\", 25e-1, 0.00000015], "
        "\"big\": 123456789012345678901234567890}, \"action\": \"ticket.update\", "
        "\"prev_hash\": \"" +
        h2 + "\", \"row_hash\": \"" + h3 + "\"}";

    // The checkpoint signs the head before it, row 3. Its key_id goes into the detail but not into
    // the signed text.
    std::string cp_sig = hmac(KEY, "{\"at\":\"a4\",\"head_hash\":" + q(h3) + ",\"head_id\":3}");
    std::string detail4 = "{\"at\":\"a4\",\"head_hash\":" + q(h3) +
                          ",\"head_id\":3,\"key_id\":" + q(KID) + ",\"sig\":" + q(cp_sig) + "}";
    h4 = sha256(hashed(4, "t4", "audit.checkpoint", "\"system\"", detail4, h3));

    // Hashed from the original actor and detail in both cases, so redaction leaves the chain
    // unchanged; hashing the redacted line would not give h5.
    h5 = sha256(hashed(5, "t5", "user.update", "\"bob\"", "{\"email\":\"b@x\"}", h4));
    std::string line5;
    if (redact) {
      std::string original = hmac(KEY, "{\"actor\":\"bob\",\"detail\":{\"email\":\"b@x\"}}");
      // Signs the row as redacted, with an empty detail, since the stored detail will hold this
      // very signature.
      std::string tomb_sig =
          hmac(KEY,
               "{\"action\":\"user.update\",\"actor\":\"[redacted]\",\"at\":\"r5\","
               "\"detail\":{},\"id\":5,\"job\":\"j5\",\"original\":" +
                   q(original) + ",\"prev_hash\":" + q(h4) + ",\"row_hash\":" + q(h5) +
                   ",\"ts\":\"t5\"}");
      tombstone = "{\"at\":\"r5\",\"job\":\"j5\",\"key_id\":" + q(KID) +
                  ",\"original\":" + q(original) + ",\"row_hash\":" + q(h5) +
                  ",\"sig\":" + q(tomb_sig) + "}";
      line5 = line(5, "t5", "user.update", "\"[redacted]\"", "{\"_redacted\":" + tombstone + "}",
                   h4, h5);
    } else {
      line5 = line(5, "t5", "user.update", "\"bob\"", "{\"email\":\"b@x\"}", h4, h5);
    }
    // The last row ends in a newline too, and the manifest's sha256 of the rows covers it.
    rows = line3 + "\n" + line(4, "t4", "audit.checkpoint", "\"system\"", detail4, h3, h4) + "\n" +
           line5 + "\n";

    std::string anchor = "{\"at\":\"x4\",\"id\":4,\"key_id\":" + q(KID) + ",\"row_hash\":" + q(h4);
    anchor += ",\"sig\":" + q(hmac(KEY, anchor + "}")) + "}";

    // The manifest is split where attestation belongs by name, between archive and chain, so it
    // can be joined with or without it.
    std::string head = "{\"anchor\":" + anchor + ",\"archive\":{\"files\":{" + q(digest) +
                       ":\"archive/1.jsonl.gz\"},\"missing\":[],\"segments\":[" + seal + "]},";
    std::string tail = "\"chain\":{\"head_hash\":" + q(h5) +
                       ",\"head_id\":5},\"checkpoints\":[{\"id\":4}],"
                       "\"created_at\":\"2026-03-01T12:00:00Z\",\"evidence\":{\"files\":{"
                       "\"evidence/e.txt\":" +
                       q(sha256("hello")) +
                       "}},\"format\":\"halvory-audit-bundle\",\"generator\":\"hand\","
                       "\"key_id\":" +
                       q(KID) + ",\"retention\":{\"days\":30},\"rows\":{\"count\":3,\"sha256\":" +
                       q(sha256(rows)) + "}}";
    // Ed25519 signs the manifest without attestation and signature. The HMAC comes later and
    // covers the attestation too, so the two cannot be swapped.
    auto [pub, sig] = ed25519(SEED, head + tail);
    fingerprint = sha256(pub);
    std::string attestation =
        "\"attestation\":{\"alg\":\"Ed25519\",\"fingerprint\":" + q(fingerprint) +
        ",\"kid\":\"hk\",\"public_key\":" + q(b64url(pub)) + ",\"sig\":" + q(b64url(sig)) + "},";
    std::string signed_text = head + attestation + tail;
    // The closing brace is cut off to add signature as the last member, while the HMAC covers the
    // text with that brace still in place.
    manifest = signed_text.substr(0, signed_text.size() - 1) +
               ",\"signature\":" + q(hmac(KEY, signed_text)) + "}";
  }

  // Entry names and contents must match what the manifest lists: both paths and the text hello are
  // repeated here by hand.
  void write(const std::string& path) const {
    support::ZipWriter z(path);
    z.add("manifest.json", manifest);
    z.add("audit.jsonl", rows);
    z.add("archive/1.jsonl.gz", segment, false);
    z.add("evidence/e.txt", "hello");
    z.close();
  }
};

}  // namespace zarn::testing::hand
