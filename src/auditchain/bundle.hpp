#pragma once
/// Evidence bundle verification: a zip of live rows, a manifest, segments and evidence
/// files, checked end to end with nothing but the file.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/attestation.hpp"
#include "auditchain/checker.hpp"
#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// The bundle cannot be checked at all (not a zip, not a bundle, unreadable manifest), or
/// a member's stored data cannot be read back (damaged is then true).
struct BundleError : std::runtime_error {
  explicit BundleError(const std::string& message, bool damaged = false)
      : std::runtime_error(message), damaged(damaged) {}
  bool damaged;
};

/// The bundle report: the chain report plus what the bundle adds.
struct BundleReport {
  ChainReport chain;
  int64_t live_rows = 0;
  int64_t archived_rows_checked = 0;
  int64_t segments = 0;  ///< usable seals in the manifest
  int64_t included = 0;  ///< segment files that were read
  int64_t evidence_files = 0;
  std::string manifest_signature;  ///< "unsigned", "valid", "invalid" or "unchecked"
  AttestationResult attestation;
  Value created_at, generator, retention;  ///< null when absent
  bool ok() const { return chain.ok; }
};

/// How verify_bundle runs.
struct BundleOptions {
  std::optional<std::string> key;  ///< the evidence key; absent or empty: none
  /// Absent: required exactly when a key is given.
  std::optional<bool> require_signatures;
  std::optional<Value> audit_keys;  ///< the published keys document, when given
  uint64_t max_manifest = MAX_MANIFEST_BYTES;
  uint64_t max_member = MAX_SEGMENT_BYTES;  ///< segment and evidence members, and unpacking
};

/// Verifies the bundle at path. Throws BundleError for a file that is not a bundle that
/// can be checked, or a damaged member.
BundleReport verify_bundle(const std::string& path, const BundleOptions& options = {});

/// The manifest's sections, each of the right type.
struct ManifestParts {
  std::vector<Value> segments;  ///< usable seals, by first_id
  Value files = Value::object();
  std::vector<Value> missing;
  Value rows = Value::object();
  Value chain = Value::object();
  std::vector<Value> checkpoints;
};

}  // namespace zarn::auditchain
