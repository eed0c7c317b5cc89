/*
 * Signs a manifest with Ed25519 and judges such signatures. attest and check_attestation both work
 * on attested_text, so changing how that text is built invalidates signatures already made.
 * Checking goes from the attestation's shape to its fingerprint, then the signature, and finally
 * whether a published key list vouches for the key at the manifest's date. The verdict comes back
 * as a state with a detail text, whereas signing reports failure by throwing.
 */
#include "auditchain/attestation.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/records.hpp"
#include "support/base64.hpp"

namespace zarn::auditchain {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The lengths are tested first because the calls below are given fixed sizes of 32 and 64 bytes. A
// library failure counts as not verified.
bool _ed25519_ok(const std::string& pub, const std::string& sig, const std::string& msg) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument is null and the message is passed whole
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), 64,
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Null becomes empty text, which check_attestation can test for when it picks a key name to show.
std::string _text_or_empty(const Value& v) {
  if (v.is_null()) return "";
  return show(v);
}

AttestationResult _result(std::string state, std::string detail) {
  AttestationResult r;
  r.state = std::move(state);
  r.detail = std::move(detail);
  return r;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped into eras of 400 years or 146097 days. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, so the result is 584388 + 135080 - 719468 = 0.
int64_t _days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Shifts the months so that March is 0 and January 10. m is unsigned, so adding -3 relies on
  // wraparound.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// A cursor over text. digits consumes exactly n digits or leaves both p and out untouched, and lit
// consumes a character only on a match, so a failed attempt can be followed by another. p must not
// pass the end, or the subtraction in digits would wrap.
struct Scan {
  std::string_view s;
  size_t p = 0;
  bool digits(size_t n, int& out) {
    if (s.size() - p < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[p + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool done() const { return p == s.size(); }
};

}  // namespace

// Reads a date or timestamp into microseconds since 1970, or nullopt if the text does not fit. A
// date alone means midnight and a time without an offset counts as UTC, so the forms can be
// compared with each other. "1970-01-01T01:00:00+01:00" gives 0.
std::optional<int64_t> _when(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string text;
  // Writing Z as an explicit offset leaves one offset syntax to parse below.
  for (char c : v.str()) {
    if (c == 'Z')
      text += "+00:00";
    else
      text.push_back(c);
  }
  Scan sc{text};
  int y, mo, d;
  if (!sc.digits(4, y) || !sc.lit('-') || !sc.digits(2, mo) || !sc.lit('-') || !sc.digits(2, d))
    return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is range-checked before it indexes mdays; in a leap year the comparison adds 1 to
  // February's 28.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap))
    return std::nullopt;
  int64_t micros = _days_from_civil(y, unsigned(mo), unsigned(d)) * 86400000000LL;
  if (sc.done()) return micros;
  if (!sc.lit('T') && !sc.lit(' ')) return std::nullopt;
  int h = 0, mi = 0, se = 0;
  int64_t frac = 0;
  if (!sc.digits(2, h) || h > 23) return std::nullopt;
  if (sc.lit(':')) {
    if (!sc.digits(2, mi) || mi > 59) return std::nullopt;
    if (sc.lit(':')) {
      if (!sc.digits(2, se) || se > 59) return std::nullopt;
      if (sc.lit('.') || sc.lit(',')) {
        int n = 0;
        // The first digit is worth 100000 microseconds, so ".5" adds 500000. Digits after the
        // sixth are consumed but not counted.
        int64_t scale = 100000;
        while (sc.p < sc.s.size() && sc.s[sc.p] >= '0' && sc.s[sc.p] <= '9') {
          if (n < 6) frac += int64_t(sc.s[sc.p] - '0') * scale;
          scale /= 10;
          ++n;
          ++sc.p;
        }
        if (n == 0) return std::nullopt;
      }
    }
  }
  micros += ((int64_t(h) * 60 + mi) * 60 + se) * 1000000LL + frac;
  if (sc.done()) return micros;
  int sign = sc.lit('+') ? 1 : sc.lit('-') ? -1 : 0;
  if (!sign) return std::nullopt;
  int oh = 0, om = 0, os = 0;
  if (!sc.digits(2, oh) || oh > 23) return std::nullopt;
  // Accepted offsets look like +05, +0530, +05:30 or +05:30:15.
  if (sc.lit(':')) {
    if (!sc.digits(2, om) || om > 59) return std::nullopt;
    if (sc.lit(':') && (!sc.digits(2, os) || os > 59)) return std::nullopt;
  } else if (!sc.done() && (!sc.digits(2, om) || om > 59)) {
    return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
  return micros - sign * ((int64_t(oh) * 60 + om) * 60 + os) * 1000000LL;
}

// Accepts a list of keys, an object with a "keys" list, a single key object, or JSON text holding
// one of these. Anything else gives an empty result, not an error.
std::vector<Value> published_keys(const Value& document) {
  std::vector<Value> out;
  const Value* list = nullptr;
  Value parsed;
  if (document.is_string()) {
    // Text that parses to another string is refused, so the recursion goes no deeper than one
    // level.
    if (!try_parse_json(document.str(), parsed) || parsed.is_string()) return out;
    return published_keys(parsed);
  }
  if (document.is_array()) {
    list = &document;
  } else if (document.is_object()) {
    const Value* keys = document.get("keys");
    if (keys && keys->is_array()) list = keys;
  }
  // Entries without a string fingerprint are dropped, which lets check_attestation read that field
  // as text without testing it again.
  auto keep = [&](const Value& k) {
    if (k.is_object() && k["fingerprint"].is_string()) out.push_back(k);
  };
  if (list) {
    for (const Value& k : list->items()) keep(k);
  } else if (document.is_object()) {
    keep(document);
  }
  return out;
}

// Both fields are left out so that the text is the same before and after they are added; the
// signature could not otherwise cover a manifest that later contains it.
std::string attested_text(const Value& manifest) {
  Value body = manifest;
  body.erase("signature");
  body.erase(ATTESTATION_FIELD);
  return canonical(body);
}

AttestationResult check_attestation(const Value& manifest, const Value* audit_keys) {
  const Value* a = manifest.get(ATTESTATION_FIELD);
  if (!a || a->is_null()) return _result("absent", "the bundle carries no Ed25519 attestation");
  if (!a->is_object() || (*a)["alg"] != Value("Ed25519") || !(*a)["public_key"].is_string() ||
      !(*a)["sig"].is_string() || !(*a)["fingerprint"].is_string())
    return _result("malformed", "the attestation cannot be read");
  AttestationResult r;
  r.kid = _text_or_empty((*a)["kid"]);
  r.fingerprint = (*a)["fingerprint"].str();
  auto done = [&](std::string state, std::string detail) {
    r.state = std::move(state);
    r.detail = std::move(detail);
    return r;
  };
  auto pub = support::base64url_decode((*a)["public_key"].str());
  auto sig = support::base64url_decode((*a)["sig"].str());
  if (!pub || !sig) return done("malformed", "the attestation is not base64url");
  // Ties the fingerprint to the key that verifies the signature. The published list is searched by
  // fingerprint, so without this the match could concern a different key.
  if (sha256_hex(*pub) != r.fingerprint)
    return done("malformed", "the attestation's fingerprint is not its key's");
  if (!_ed25519_ok(*pub, *sig, attested_text(manifest)))
    return done("invalid",
                "the manifest's Ed25519 signature does not verify — the bundle was altered after "
                "it was signed");
  // A null list means there is nothing to compare with and gives "unpinned"; a list that is given
  // but lacks the key gives "untrusted".
  if (!audit_keys)
    return done("unpinned", "signed by the key the bundle carries (fingerprint " + r.fingerprint +
                                "); compare it with the instance's published audit keys");
  const Value* match = nullptr;
  // match points into this vector, so it must outlive the uses of key below.
  std::vector<Value> keys = published_keys(*audit_keys);
  for (const Value& k : keys) {
    if (k["fingerprint"].str() == r.fingerprint) {
      match = &k;
      break;
    }
  }
  if (!match)
    return done("untrusted", "signed by a key the instance's published audit keys do not list");
  const Value& key = *match;
  // The published name wins over the one in the attestation, and "?" is shown when neither exists.
  std::string kid = key["kid"].truthy() ? show(key["kid"]) : (r.kid.empty() ? "?" : r.kid);
  // Revocation is tested before the dates, so a revoked key is reported as such whatever the
  // bundle's date.
  if (key["status"] == Value("revoked"))
    return done("revoked", "signed by key " + kid + ", revoked at " + show(key["revoked_at"]));
  auto created = _when(manifest["created_at"]);
  auto from = _when(key["valid_from"]);
  auto until = _when(key["valid_until"]);
  // The manifest needs a readable date. A missing bound leaves its side open, and a date equal to
  // a bound is still inside.
  if (!created || (from && *created < *from) || (until && *created > *until)) {
    std::string until_text = key["valid_until"].truthy() ? show(key["valid_until"]) : "now";
    return done("untrusted", "the bundle is dated " + show(manifest["created_at"]) +
                                 ", outside key " + kid + "'s validity (" +
                                 show(key["valid_from"]) + " to " + until_text + ")");
  }
  return done("valid", "signed by published key " + kid);
}

// Returns the attestation without changing manifest; the caller has to store it under
// ATTESTATION_FIELD, where check_attestation looks. The public key and fingerprint are derived
// from the seed, so they match the signature. Throws on a seed of the wrong length or when signing
// fails.
Value attest(const Value& manifest, std::string_view seed, std::string_view kid) {
  if (seed.size() != 32) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
  if (!key) throw std::runtime_error("Ed25519 key failed");
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
  std::string msg = attested_text(manifest);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  // Holds the buffer's capacity going in and the signature's length coming out.
  size_t sig_len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  std::string pub_s(reinterpret_cast<char*>(pub), pub_len);
  Value a = Value::object({{"alg", Value("Ed25519")},
                           {"public_key", Value(support::base64url_encode(pub_s))},
                           {"sig", Value(support::base64url_encode(
                                       std::string_view(reinterpret_cast<char*>(sig), sig_len)))},
                           {"fingerprint", Value(sha256_hex(pub_s))}});
  if (!kid.empty()) a.set("kid", Value(kid));
  return a;
}

}  // namespace zarn::auditchain
