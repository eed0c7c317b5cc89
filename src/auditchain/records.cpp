/*
 * Fixes the exact bytes that are hashed or signed for rows, checkpoints and tombstones. A row hash
 * is SHA-256 over a canonical object that includes the previous hash, which is what links the
 * rows. Signatures go through sign(), an HMAC over the canonical form of a body, and the body
 * functions choose which members count. Hashing takes the detail as it stands in the row, so a
 * stored text has to pass through decode_detail beforehand if its parsed form is meant.
 */
#include "auditchain/records.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

int64_t _id_of(const Value& row) {
  auto id = to_id(row["id"]);
  if (!id) throw std::invalid_argument("row id is not an integer");
  return *id;
}

void _append_int(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

}  // namespace

Value decode_detail(const Value& stored) {
  if (!stored.is_string()) return stored;
  ReadOptions o;
  o.allow_raw_surrogates = true;
  Value parsed;
  // Decodes one level: the text 5 becomes a number, while hello is not JSON and stays a text.
  if (try_parse_json(stored.str(), parsed, o)) return parsed;
  return stored;
}

Value decode_detail_bytes(std::string_view bytes) {
  return decode_detail(Value(utf8_replace_invalid(bytes)));
}

namespace {

// The row's hashed form, written straight from its members in the canonical key order: no
// copy of the detail is made. One buffer and one hash per thread, reused for every row.
Sha256& _hash_row(const Value& row, const Value& prev_hash) {
  // Converted first, so a bad id throws before the shared buffer and hash are touched.
  int64_t id = _id_of(row);
  thread_local std::string buf;
  thread_local Sha256 sha;
  buf.clear();
  buf += "{\"action\":";
  append_canonical(buf, row["action"]);
  buf += ",\"actor\":";
  append_canonical(buf, row["actor"]);
  buf += ",\"detail\":";
  append_canonical(buf, row["detail"]);
  buf += ",\"id\":";
  // Writes the converted integer, not the member as stored.
  _append_int(buf, id);
  buf += ",\"prev_hash\":";
  append_canonical(buf, prev_hash);
  buf += ",\"ts\":";
  append_canonical(buf, row["ts"]);
  buf += "}";
  sha.update(buf);
  // This is the thread's shared hash: a caller must finish it before the next row is hashed.
  return sha;
}

}  // namespace

std::string row_hash(const Value& row, const Value& prev_hash) {
  return _hash_row(row, prev_hash).hex_final();
}

bool row_hash_is(const Value& row, const Value& prev_hash, std::string_view stated) {
  // Finished before the length check on purpose; returning earlier would leave this row's bytes in
  // the shared hash.
  std::array<unsigned char, 32> digest = _hash_row(row, prev_hash).final();
  if (stated.size() != 64) return false;
  static constexpr char HEX[] = "0123456789abcdef";
  // Each byte is compared as two lower-case digits, high half first: 0xAF needs "af", and "AF"
  // does not match.
  for (size_t i = 0; i < 32; ++i)
    if (stated[2 * i] != HEX[digest[i] >> 4] || stated[2 * i + 1] != HEX[digest[i] & 0xF])
      return false;
  return true;
}

Value chain_row(const Value& row) {
  Value out = Value::object();
  for (std::string_view f : CHAIN_FIELDS) out.set(f, row[f]);
  // Replaces the id copied by the loop with its integer form.
  out.set("id", Value(_id_of(row)));
  return out;
}

std::string key_id(std::string_view key) {
  return hmac_sha256_hex(key, KEY_ID_LABEL).substr(0, 16);
}

std::string sign(std::string_view key, const Value& body) {
  return hmac_sha256_hex(key, canonical(body));
}

bool signature_ok(std::string_view key, const Value& body, const Value& stated) {
  if (!stated.is_string()) return false;
  const std::string& s = stated.str();
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return constant_time_equal(sign(key, body), s);
}

Value unsigned_(const Value& record, std::string_view member) {
  Value copy = record;
  copy.erase(member);
  return copy;
}

Value checkpoint_body(const Value& detail) {
  return Value::object(
      {{"head_id", detail["head_id"]}, {"head_hash", detail["head_hash"]}, {"at", detail["at"]}});
}

std::string original_digest(const Value& row, std::string_view key) {
  return sign(key, Value::object({{"actor", row["actor"]}, {"detail", row["detail"]}}));
}

const Value* redaction_of(const Value& row) {
  const Value* detail = row.get("detail");
  if (!detail || !detail->is_object()) return nullptr;
  const Value* t = detail->get(REDACTED_KEY);
  return t && t->is_object() ? t : nullptr;
}

Value tombstone_body(const Value& row, const Value& tomb) {
  Value detail = row["detail"];
  // The tombstone sits inside the detail and holds the signature, so it cannot be part of what is
  // signed. Removing it gives the same body before and after it is put into the row.
  if (detail.is_object()) detail.erase(REDACTED_KEY);
  Value body = Value::object();
  body.set("id", Value(_id_of(row)));
  for (std::string_view f : {"ts", "action", "actor", "prev_hash"}) body.set(f, row[f]);
  body.set("detail", std::move(detail));
  for (std::string_view f : {"row_hash", "original", "at", "job"}) body.set(f, tomb[f]);
  return body;
}

Value tombstone(const Value& row, std::string_view original, std::string_view key,
                std::string_view at, std::string_view job) {
  Value t = Value::object({{"row_hash", row["row_hash"]},
                           {"original", Value(original)},
                           {"at", Value(at)},
                           {"job", Value(job)}});
  // The body reads just row_hash, original, at and job from t, so adding key_id and sig afterwards
  // does not change what was signed.
  std::string sig = sign(key, tombstone_body(row, t));
  t.set("key_id", Value(key_id(key)));
  t.set("sig", Value(sig));
  return t;
}

}  // namespace zarn::auditchain
