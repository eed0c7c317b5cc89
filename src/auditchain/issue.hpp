#pragma once
/// The instance's writing half, as tests and benchmarks need it: chains of rows,
/// checkpoints, seals, anchors, manifests and whole evidence bundles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auditchain/segment.hpp"
#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// Appends rows to a chain, hashing and linking each one as the instance does.
class ChainWriter {
 public:
  ChainWriter(std::string key, int64_t first_id = 1);
  /// A new row after the last one.
  Value row(std::string_view action, Value actor, Value detail);
  /// A checkpoint row over the current head, signed with the key.
  Value checkpoint(std::string_view at);
  const Value& head_hash() const { return prev_; }

 private:
  std::string key_;
  int64_t next_id_;
  Value prev_;
};

/// Hashes a row again after a change (as a forger with the database would).
Value rehash(Value row);

/// The signed seal of a written segment.
Value seal_for(const WrittenSegment& segment, std::string_view key, bool intact = true);
/// The signed anchor of a checkpoint row.
Value anchor_for(const Value& checkpoint_row, std::string_view key, std::string_view at);
/// Rows as a rows file: each chain_row in canonical form and a line feed.
std::string rows_text(const std::vector<Value>& rows);

/// What goes into a bundle.
struct BundleContent {
  std::vector<std::vector<Value>> segments;  ///< archived rows, one list per segment
  std::vector<Value> live;
  std::vector<std::pair<std::string, std::string>> evidence;  ///< name under evidence/, bytes
  std::optional<Value> anchor;
  std::string created_at = "2026-03-01T12:00:00Z";
};

/// An issued bundle, before it is zipped: tests change any part of it.
struct IssuedBundle {
  Value manifest;
  std::string rows;
  std::vector<std::pair<std::string, std::string>> members;  ///< segments and evidence
};

/// Issues a bundle: manifest with every section, attested with the Ed25519 seed (none when
/// empty) and signed with the key (unsigned when empty).
IssuedBundle issue_bundle(const BundleContent& content, std::string_view key,
                          std::string_view seed);
/// Signs a manifest again: the attestation (seed non-empty), then key_id and signature
/// (key non-empty). Old signatures are removed first.
Value sign_manifest(Value manifest, std::string_view key, std::string_view seed);
/// Writes the bundle as a zip: manifest.json, audit.jsonl, then the other members.
void write_bundle(const std::string& path, const IssuedBundle& bundle, bool deflate = true);

}  // namespace zarn::auditchain
