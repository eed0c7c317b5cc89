/*
 * Builds hash-linked rows and packs lists of rows into a bundle that can be written as a zip.
 * ChainWriter carries the next id and the last hash from call to call, so the order of calls is
 * the order of the chain. issue_bundle seals each row list as a segment, digests the evidence and
 * the live rows, gathers the results in a manifest and signs it last, because the signatures cover
 * what was set before them. write_bundle stores that result without recomputing a digest, so a
 * changed IssuedBundle is written as changed.
 */
#include "auditchain/issue.hpp"

#include "auditchain/attestation.hpp"
#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/records.hpp"
#include "support/zip.hpp"

namespace zarn::auditchain {
namespace {

// One id is one second, and the day wraps after 28. Id 90061 is one day and 3661 seconds, which
// gives 2026-02-02T01:01:01.000000+00:00.
std::string _ts(int64_t id) {
  // A plausible, deterministic timestamp per id.
  int64_t s = id % 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-02-%02d T%02d:%02d:%02d.000000+00:00",
                int(1 + (id / 86400) % 28), int(s / 3600), int((s / 60) % 60), int(s % 60));
  std::string out = buf;
  // The format puts one space before the T; removing it joins date and time.
  out.erase(out.find(' '), 1);
  return out;
}

}  // namespace

ChainWriter::ChainWriter(std::string key, int64_t first_id)
    : key_(std::move(key)), next_id_(first_id), prev_(GENESIS) {}

Value ChainWriter::row(std::string_view action, Value actor, Value detail) {
  Value r = Value::object({{"id", Value(next_id_)},
                           {"ts", Value(_ts(next_id_))},
                           {"action", Value(action)},
                           {"actor", std::move(actor)},
                           {"detail", std::move(detail)},
                           {"prev_hash", prev_}});
  // prev_ must still be the previous row's hash here. It moves on only after the new row is
  // hashed, and the id only after both id and ts have used it.
  r.set("row_hash", Value(row_hash(r, prev_)));
  prev_ = r["row_hash"];
  ++next_id_;
  return r;
}

Value ChainWriter::checkpoint(std::string_view at) {
  // The head is the row before this one: a new writer starting at 1 records head_id 0 and GENESIS.
  // The checkpoint row then becomes the head itself.
  Value detail =
      Value::object({{"head_id", Value(next_id_ - 1)}, {"head_hash", prev_}, {"at", Value(at)}});
  if (!key_.empty()) {
    detail.set("key_id", Value(key_id(key_)));
    // checkpoint_body picks three members, so the key_id set above is not under this signature.
    detail.set("sig", Value(sign(key_, checkpoint_body(detail))));
  }
  return row(CHECKPOINT_ACTION, Value("system"), std::move(detail));
}

Value rehash(Value row) {
  // Uses the row's own prev_hash, so a following row still links to the old hash.
  row.set("row_hash", Value(row_hash(row, row["prev_hash"])));
  return row;
}

Value seal_for(const WrittenSegment& segment, std::string_view key, bool intact) {
  const Value& h = segment.header;
  Value seal = Value::object({{"first_id", h["first_id"]},
                              {"last_id", h["last_id"]},
                              {"count", h["count"]},
                              {"first_prev_hash", h["first_prev_hash"]},
                              {"last_hash", h["last_hash"]},
                              {"digest", Value(sha256_hex(segment.bytes))},
                              {"intact", Value(intact)}});
  if (!key.empty()) {
    // Set before signing, so a seal's signature covers key_id, unlike a checkpoint's.
    seal.set("key_id", Value(key_id(key)));
    seal.set("sig", Value(sign(key, seal)));
  }
  return seal;
}

Value anchor_for(const Value& cp, std::string_view key, std::string_view at) {
  Value a = Value::object({{"id", cp["id"]}, {"row_hash", cp["row_hash"]}, {"at", Value(at)}});
  if (!key.empty()) {
    a.set("key_id", Value(key_id(key)));
    a.set("sig", Value(sign(key, a)));
  }
  return a;
}

std::string rows_text(const std::vector<Value>& rows) {
  std::string out;
  for (const Value& r : rows) {
    append_canonical(out, chain_row(r));
    out.push_back('\n');
  }
  return out;
}

Value sign_manifest(Value m, std::string_view key, std::string_view seed) {
  // Leftovers must go first, or the new signatures would cover the old ones.
  m.erase("signature");
  m.erase("key_id");
  m.erase(ATTESTATION_FIELD);
  // The attestation covers key_id; the HMAC covers both.
  if (!key.empty()) m.set("key_id", Value(key_id(key)));
  if (!seed.empty()) m.set(ATTESTATION_FIELD, attest(m, seed, "audit-2026"));
  if (!key.empty()) m.set("signature", Value(sign(key, m)));
  return m;
}

IssuedBundle issue_bundle(const BundleContent& c, std::string_view key, std::string_view seed) {
  IssuedBundle b;
  Value seals = Value::array();
  Value files = Value::object();
  for (const auto& rows : c.segments) {
    WrittenSegment seg = write_segment(rows, c.created_at);
    // The digest is taken from seg.bytes, so this has to come before the bytes are moved into
    // members below.
    Value seal = seal_for(seg, key);
    std::string name = "archive/" + seal["digest"].str() + ".jsonl.gz";
    files.set(seal["digest"].str(), Value(name));
    seals.push_back(std::move(seal));
    b.members.emplace_back(name, std::move(seg.bytes));
  }
  Value evidence = Value::object();
  for (const auto& [name, bytes] : c.evidence) {
    evidence.set(name, Value(sha256_hex(bytes)));
    b.members.emplace_back(name, bytes);
  }
  // The manifest's sha256 is taken over this same text, which is also what gets zipped.
  b.rows = rows_text(c.live);
  Value checkpoints = Value::array();
  // Checkpoints inside archived segments are not listed, just those among the live rows.
  for (const Value& r : c.live)
    if (r["action"] == Value(CHECKPOINT_ACTION))
      checkpoints.push_back(Value::object({{"id", r["id"]}, {"head_id", r["detail"]["head_id"]}}));
  // With no live rows, head_id and head_hash are null and the count is 0.
  Value m = Value::object({
      {"format", Value(BUNDLE_FORMAT)},
      {"created_at", Value(c.created_at)},
      {"generator", Value("halvory 2.5.0")},
      {"retention", Value::object({{"days", Value(365)}})},
      {"rows", Value::object({{"sha256", Value(sha256_hex(b.rows))},
                              {"count", Value(int64_t(c.live.size()))}})},
      {"chain",
       Value::object({{"head_id", c.live.empty() ? Value() : c.live.back()["id"]},
                      {"head_hash", c.live.empty() ? Value() : c.live.back()["row_hash"]}})},
      {"checkpoints", checkpoints},
      {"archive",
       Value::object({{"segments", seals}, {"files", files}, {"missing", Value::array()}})},
      {"evidence", Value::object({{"files", evidence}})},
  });
  // Has to be in place before signing, so that the signatures cover it.
  if (c.anchor) m.set("anchor", *c.anchor);
  b.manifest = sign_manifest(std::move(m), key, seed);
  return b;
}

void write_bundle(const std::string& path, const IssuedBundle& b, bool deflate) {
  support::ZipWriter z(path);
  z.add(std::string(MANIFEST_FILE), canonical(b.manifest), deflate);
  z.add(std::string(ROWS_FILE), b.rows, deflate);
  for (const auto& [name, bytes] : b.members) z.add(name, bytes, deflate);
  z.close();
}

}  // namespace zarn::auditchain
