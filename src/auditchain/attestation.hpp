#pragma once
/// The bundle manifest's Ed25519 attestation and the instance's published signing keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// What check_attestation found.
struct AttestationResult {
  /// "absent", "malformed", "invalid", "unpinned", "untrusted", "revoked", "valid"
  /// ("unchecked" only in a build without Ed25519).
  std::string state;
  std::string kid;          ///< the attestation's kid as text, empty when absent
  std::string fingerprint;  ///< the attestation's, empty when it could not be read
  std::string detail;       ///< a sentence
};

/// Checks the manifest's attestation, against the published keys when given.
AttestationResult check_attestation(const Value& manifest, const Value* audit_keys = nullptr);

/// The key objects of a published keys document (an object with a keys list, a list, a
/// single key, or such a document as JSON text) that carry a text fingerprint.
std::vector<Value> published_keys(const Value& document);

/// An ISO 8601 date or date-time ("Z" read as "+00:00", no offset read as UTC) as
/// microseconds since the Unix epoch; absent for any value that does not read.
std::optional<int64_t> _when(const Value& v);

/// The text the attestation signs: the canonical manifest without "signature" and
/// "attestation".
std::string attested_text(const Value& manifest);

/// Writing half: an attestation over manifest by the Ed25519 key with this 32-byte seed.
/// Throws std::invalid_argument for a seed of another length.
Value attest(const Value& manifest, std::string_view seed, std::string_view kid = "");

}  // namespace zarn::auditchain
