#pragma once
/// The audit chain's records, hashes and signatures: the shared vocabulary of the checker
/// and the bundle verifier, and the instance's writing half (tombstones, digests).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// The prev_hash of the first row ever written.
inline const std::string GENESIS(64, '0');
/// Row fields that enter a row hash, in this order.
inline constexpr std::string_view HASHED_FIELDS[] = {"id", "ts", "action", "actor", "detail"};
/// The fields of a row as exported and archived.
inline constexpr std::string_view CHAIN_FIELDS[] = {"id",     "ts",        "action",  "actor",
                                                    "detail", "prev_hash", "row_hash"};
inline constexpr std::string_view CHECKPOINT_ACTION = "audit.checkpoint";
inline constexpr std::string_view ARCHIVE_ACTION = "audit.archive";
inline constexpr std::string_view KEY_PURPOSE = "audit-evidence";
inline constexpr std::string_view BUNDLE_FORMAT = "halvory-audit-bundle";
inline constexpr std::string_view SEGMENT_FORMAT = "halvory-audit-segment";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view ROWS_FILE = "audit.jsonl";
inline constexpr size_t MAX_FINDINGS = 200;
inline constexpr uint64_t MAX_SEGMENT_BYTES = 536870912;
inline constexpr uint64_t MAX_MANIFEST_BYTES = 67108864;
inline constexpr std::string_view REDACTED_KEY = "_redacted";
inline constexpr std::string_view ATTESTATION_FIELD = "attestation";
/// The label over which key ids are computed; shared with the instance.
inline constexpr std::string_view KEY_ID_LABEL = "halvory-audit-key-id/v1";

/// The normalised form of a stored detail that is a value: a text that parses as JSON
/// becomes the parsed value; anything else is returned unchanged.
Value decode_detail(const Value& stored);
/// The normalised form of a stored detail held as bytes: UTF-8 with U+FFFD for invalid
/// sequences, then as decode_detail of that text.
Value decode_detail_bytes(std::string_view bytes);

/// SHA-256 (hex) of the canonical object of id, ts, action, actor, detail and the given
/// prev_hash. Throws std::invalid_argument when the row's id is not an id (to_id).
std::string row_hash(const Value& row, const Value& prev_hash);
/// Whether row_hash(row, prev_hash) is the text stated (no text is made for the hash).
bool row_hash_is(const Value& row, const Value& prev_hash, std::string_view stated);
/// A new object of exactly the seven chain fields, id as an integer, absent ones null.
Value chain_row(const Value& row);

/// The public name of an evidence key (16 hex characters).
std::string key_id(std::string_view key);
/// HMAC-SHA-256 (hex) under key over the canonical form of body.
std::string sign(std::string_view key, const Value& body);
/// True when stated is a text equal to sign(key, body), compared in constant time.
bool signature_ok(std::string_view key, const Value& body, const Value& stated);
/// A copy of a signed record without its signature member. (`unsigned` is a C++ keyword.)
Value unsigned_(const Value& record, std::string_view member = "sig");

/// The signed body of a checkpoint: exactly head_id, head_hash and at of its detail.
Value checkpoint_body(const Value& detail);
/// HMAC over the object of exactly actor and detail of a row before redaction.
std::string original_digest(const Value& row, std::string_view key);
/// The row's tombstone: detail._redacted when detail is an object and that is an object.
const Value* redaction_of(const Value& row);
/// The ten-member object a tombstone signs.
Value tombstone_body(const Value& row, const Value& tombstone);
/// A complete tombstone for a row as it reads after redaction.
Value tombstone(const Value& row, std::string_view original, std::string_view key,
                std::string_view at, std::string_view job);

}  // namespace zarn::auditchain
