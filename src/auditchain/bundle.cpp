/*
 * Checks an evidence bundle against itself by walking one hash chain through a single ChainCheck,
 * from GENESIS across the archived segments in first_id order and on into audit.jsonl. The
 * manifest is read first, because its sections name the seals, digests, counts and head that the
 * later steps compare with. A file that cannot be checked at all throws BundleError, while a
 * mismatch becomes a finding and the walk goes on. Evidence files, the manifest signature and the
 * attestation follow the rows. The chain report is taken last, since findings from those late
 * steps must still turn its ok to false.
 */
#include "auditchain/bundle.hpp"

#include <algorithm>
#include <set>

#include "auditchain/digest.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/segment.hpp"
#include "auditchain/text.hpp"
#include "support/zip.hpp"

namespace zarn::auditchain {
namespace {

using support::ZipEntry;
using support::ZipReader;

std::string _name(std::string_view member) { return utf8_replace_invalid(member); }

[[noreturn]] void _damaged(const support::ZipDamaged& e) {
  throw BundleError("zip member '" + _name(e.member) + "' cannot be read back (" + e.reason + ")",
                    true);
}

// Runs f and turns zip errors into a BundleError with damaged set, so code that unpacks members
// needs no handlers of its own. ZipDamaged has its own handler to get the member's name and reason
// into the message.
template <class F>
auto _reading(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const support::ZipDamaged& e) {
    _damaged(e);
  } catch (const support::ZipError& e) {
    throw BundleError(std::string("the bundle cannot be read (") + e.what() + ")", true);
  }
}

// Hashes the member in pieces of 256 KiB, so memory use does not grow with the size of the
// evidence file.
std::string _stream_sha256(const ZipReader& zip, const ZipEntry& entry) {
  return _reading([&] {
    support::ZipMemberStream s(zip, entry);
    Sha256 sha;
    std::vector<char> buf(size_t{256} * 1024);
    while (size_t n = s.read(buf.data(), buf.size())) sha.update({buf.data(), n});
    return sha.hex_final();
  });
}

// Cuts by code points rather than bytes, so a multi-byte character is never split. Text that is
// shorter comes back whole, and a value that is not text is cut from its shown form.
std::string _head(const Value& v, size_t code_points) {
  std::string s = v.is_string() ? v.str() : show(v);
  size_t i = 0, n = 0;
  while (i < s.size() && n < code_points) {
    next_code_point(s, i);
    ++n;
  }
  return to_utf8(s.substr(0, i));
}

// The where argument goes straight before the quoted name and so carries its own trailing space:
// "archive " with "files" gives "the manifest's archive 'files' is not a JSON object".
void _wrong_type(ChainCheck& check, std::string_view where, std::string_view name, bool list) {
  check.find("manifest", std::nullopt,
             "the manifest's " + std::string(where) + "'" + std::string(name) + "' is not a " +
                 (list ? "list" : "JSON object") + " — the bundle was altered");
}

// An absent or null section reads as empty; a wrong type also, with a finding.
const Value* _section(ChainCheck& check, const Value& parent, std::string_view name,
                      std::string_view where, bool list) {
  const Value* v = parent.get(name);
  if (!v || v->is_null()) return nullptr;
  if (list ? !v->is_array() : !v->is_object()) {
    _wrong_type(check, where, name, list);
    return nullptr;
  }
  return v;
}

// Steps 10.3 to 10.6 for one segment file, read as a stream: the member's bytes are hashed
// as they are unpacked and each row is fed as soon as its line is whole.
void _check_segment(ChainCheck& check, const ZipReader& zip, const ZipEntry& entry,
                    const Value& seal, const std::string& name, uint64_t max_member) {
  int64_t first = seal["first_id"].as_int();
  // A file that does not read as a segment counts as no rows: the walk goes back to here.
  ChainCheck before = check;
  // Marks where this file's row findings will start, so that the digest finding can later be put
  // ahead of them.
  size_t mark = check.kept();
  Sha256 sha;
  int64_t lines = 0;
  std::optional<std::string> error;
  Value header;
  _reading([&] {
    support::ZipMemberStream member(zip, entry);
    SegmentReader segment(
        [&](char* buf, size_t n) {
          // Each byte the segment reader pulls passes through the hash first, so one pass over the
          // member serves both the digest and the rows.
          size_t got = member.read(buf, n);
          sha.update({buf, got});
          return got;
        },
        max_member, MAX_LINE_BYTES);
    lines = feed_segment_parallel(check, segment, name);
    error = segment.error();
    header = segment.header();
    return 0;
  });
  // Going back to the copy drops the counts, findings and signature tallies of a half-read file.
  // The hash is kept outside the copy, so the digest is still compared below.
  if (error) {
    check = std::move(before);
    lines = 0;
  }
  // Known only at the end of the file, but raised before anything its rows raised.
  if (sha.hex_final() != seal["digest"].str())
    check.find_at(mark, "edited", first,
                  "archive file " + name + " is not the segment that was sealed");
  if (error)
    check.find("edited", first,
               "archive file " + name + " cannot be read as a segment (" + *error + ")");
  // After a read error lines is 0, so a seal that names 5 rows raises this finding as well as the
  // one above. The segment's header must also repeat the last hash of the seal.
  if (Value(lines) != seal["count"] || header["last_hash"] != seal["last_hash"])
    check.find("edited", first, "archive file " + name + " does not hold the rows its seal names");
}

// Reads the manifest's sections; a section of the wrong type raises a manifest finding
// into check and reads as empty.
ManifestParts _manifest_parts(ChainCheck& check, const Value& manifest) {
  ManifestParts parts;
  const Value* archive = _section(check, manifest, "archive", "", false);
  static const Value empty = Value::object();
  const Value& a = archive ? *archive : empty;
  if (const Value* segs = _section(check, a, "segments", "archive ", true)) {
    for (const Value& s : segs->items()) {
      // Later steps call as_int and str on these three fields without testing them, so a seal
      // lacking one of the right type must not get past this point.
      if (s.is_object() && s["first_id"].is_int() && s["last_id"].is_int() &&
          s["digest"].is_string())
        parts.segments.push_back(s);
      else
        check.find("manifest", std::nullopt,
                   "the manifest lists an archive segment it does not describe — the bundle was "
                   "altered");
    }
    // The walk needs the segments in chain order, whatever order the manifest lists them in. Seals
    // with equal first_id keep their listed order.
    std::stable_sort(parts.segments.begin(), parts.segments.end(),
                     [](const Value& x, const Value& y) {
                       return x["first_id"].as_int() < y["first_id"].as_int();
                     });
  }
  // Maps a segment's digest to the name of its zip member; verify_bundle looks files up by the
  // digest in the seal.
  if (const Value* files = _section(check, a, "files", "archive ", false)) {
    for (size_t i = 0; i < files->keys().size(); ++i)
      if (files->items()[i].is_string()) parts.files.set(files->keys()[i], files->items()[i]);
  }
  if (const Value* missing = _section(check, a, "missing", "archive ", true))
    parts.missing = missing->items();
  if (const Value* rows = _section(check, manifest, "rows", "", false)) parts.rows = *rows;
  if (const Value* chain = _section(check, manifest, "chain", "", false)) parts.chain = *chain;
  if (const Value* cps = _section(check, manifest, "checkpoints", "", true))
    parts.checkpoints = cps->items();
  return parts;
}

}  // namespace

BundleReport verify_bundle(const std::string& path, const BundleOptions& options) {
  // 1-5: whether this is a bundle that can be checked at all.
  std::optional<ZipReader> zip;
  // This error leaves damaged false: the file is no zip at all, as opposed to a bundle whose
  // stored data is broken.
  try {
    zip.emplace(path);
  } catch (const support::ZipError& e) {
    throw BundleError(std::string("not a readable zip file: ") + e.what());
  }
  const ZipEntry* manifest_entry = zip->find(MANIFEST_FILE);
  const ZipEntry* rows_entry = zip->find(ROWS_FILE);
  if (!manifest_entry || !rows_entry)
    throw BundleError("not a Halvory audit evidence bundle (no manifest.json / audit.jsonl)");
  // The size in the zip entry is tested before anything is unpacked, and read_all gets the same
  // limit for the unpacking itself.
  if (manifest_entry->size > options.max_manifest)
    throw BundleError("manifest.json is larger than any bundle this verifier issues — not checked");
  Value manifest;
  {
    std::string text =
        _reading([&] { return zip->read_all(*manifest_entry, options.max_manifest); });
    if (!try_parse_json(text, manifest))
      throw BundleError(
          "manifest.json is not readable — the bundle was altered or truncated, so nothing in it "
          "can be checked");
  }
  if (!manifest.is_object() || manifest["format"] != Value(BUNDLE_FORMAT))
    throw BundleError("not a Halvory audit evidence bundle");

  // 6-8
  std::optional<std::string_view> key;
  // An empty key counts as no key, so it also leaves signatures optional by default further down.
  if (options.key && !options.key->empty()) key = *options.key;
  ChainCheck check(Value(GENESIS), key);
  ManifestParts parts = _manifest_parts(check, manifest);
  // The anchor has to be pinned before any row is fed, because a row is compared with it only
  // while its state is pending.
  if (const Value* anchor = manifest.get("anchor")) check.pin(*anchor);
  // Seals are compared with each other here, whether or not their files are in the bundle; the
  // rows inside come in step 10.
  check_segments(check, parts.segments);

  // 9
  for (const Value& m : parts.missing)
    check.find("missing", std::nullopt,
               "archive segment " + _head(m, 12) +
                   "… is sealed but its file was missing when this bundle was made");

  // 10
  BundleReport report;
  report.segments = int64_t(parts.segments.size());
  for (const Value& seal : parts.segments) {
    int64_t first = seal["first_id"].as_int();
    // Two lookups: digest to member name, then name to zip entry. If either finds nothing, the
    // file is not read, included falls behind segments, and the walk still moves on by the seal.
    const Value* member_name = parts.files.get(seal["digest"].str());
    const ZipEntry* entry = member_name ? zip->find(member_name->str()) : nullptr;
    if (entry) {
      std::string name = _name(entry->name);
      if (entry->size > options.max_member) {
        check.find("edited", first,
                   "archive file " + name +
                       " is larger than any segment this instance seals — not unpacked");
      } else {
        _check_segment(check, *zip, *entry, seal, name, options.max_member);
        ++report.included;
      }
    }
    // Carries on from the seal and not from the rows, so a skipped or unreadable file does not
    // break the link. With a seal ending at #500, the next row must link to the seal's last_hash
    // and have an id above 500.
    check.resume(seal["last_hash"], seal["last_id"].as_int());
  }

  // 11-12
  int64_t archived = check.count();
  int64_t archived_checkpoints = check.checkpoints();
  std::string rows_sha;
  _reading([&] {
    support::ZipMemberStream stream(*zip, *rows_entry);
    Sha256 sha;
    LineReader lines([&](char* buf, size_t n) { return stream.read(buf, n); }, sha);
    feed_all_parallel(check, lines, ROWS_FILE);
    // The digest may be closed only now, when the line reader has taken in the whole member.
    rows_sha = sha.hex_final();
    return 0;
  });
  int64_t live = check.count() - archived;
  int64_t live_checkpoints = check.checkpoints() - archived_checkpoints;

  // 13-16
  if (Value(rows_sha) != parts.rows["sha256"])
    check.find("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with");
  if (Value(live) != parts.rows["count"])
    check.find("manifest", std::nullopt,
               "the manifest lists " + show(parts.rows["count"]) + " rows but audit.jsonl holds " +
                   std::to_string(live));
  // Moving past a segment sets the last id but not the head hash. Only a fed live row sets both,
  // so without live rows there is no pair to compare with the manifest's head.
  if (live > 0) {
    Value last_id = check.last_id() ? Value(*check.last_id()) : Value();
    if (last_id != parts.chain["head_id"] || check.head_hash() != parts.chain["head_hash"])
      check.find("missing", check.last_id(),
                 "the chain does not end at the head the manifest names — rows were removed from "
                 "the end");
  }
  if (int64_t(parts.checkpoints.size()) != live_checkpoints)
    check.find("manifest", std::nullopt,
               "the manifest lists " + std::to_string(parts.checkpoints.size()) +
                   " checkpoints but the rows hold " + std::to_string(live_checkpoints));

  // 17-18
  static const Value no_files = Value::object();
  const Value* evidence = manifest.get("evidence");
  const Value* listed = evidence && evidence->is_object() ? evidence->get("files") : nullptr;
  // An evidence section that is absent or of another shape lists nothing, so evidence files found
  // in the zip are then reported below as unlisted.
  if (!listed || !listed->is_object()) listed = &no_files;
  report.evidence_files = int64_t(listed->size());
  for (size_t i = 0; i < listed->keys().size(); ++i) {
    const std::string& name = listed->keys()[i];
    // The lookup uses the raw name, and only the message uses the converted one.
    std::string shown = to_utf8(name);
    const ZipEntry* entry = zip->find(name);
    if (!entry) {
      check.find("missing", std::nullopt,
                 "evidence file " + shown + " is listed in the manifest but not in the bundle");
    } else if (entry->size > options.max_member) {
      check.find("edited", std::nullopt,
                 "evidence file " + shown + " is larger than any this instance writes — not read");
    } else if (Value(_stream_sha256(*zip, *entry)) != listed->items()[i]) {
      check.find("edited", std::nullopt,
                 "evidence file " + shown + " is not the file this bundle was issued with");
    }
  }
  // The set gives the findings in name order and raises a repeated member name once. Entries
  // ending in a slash are folders and are passed over.
  std::set<std::string> unlisted;
  for (const ZipEntry& e : zip->entries()) {
    std::string_view n = e.name;
    if (n.substr(0, 9) == "evidence/" && n.back() != '/' && !listed->get(n))
      unlisted.insert(e.name);
  }
  for (const std::string& n : unlisted)
    check.find("edited", std::nullopt,
               "evidence file " + _name(n) +
                   " is not listed in the manifest — added after the bundle was issued");

  // 19-21
  const Value& signature = manifest["signature"];
  // A null or empty signature never reaches the signature check, so it adds nothing to the
  // tallies. That is why the state "unsigned" is tested separately below.
  if (!signature.truthy()) {
    report.manifest_signature = "unsigned";
  } else {
    report.manifest_signature =
        check.signature(unsigned_(manifest, "signature"), signature, manifest["key_id"]);
    if (report.manifest_signature == "invalid")
      check.find("forged", std::nullopt,
                 "the manifest's signature was not made by this instance's key — the bundle was "
                 "altered");
  }
  // The unchecked tally covers the seals, anchor, checkpoints and tombstones as well as the
  // manifest, so one signature naming another key is enough to raise this finding.
  bool require = options.require_signatures.value_or(key.has_value());
  if (require && (check.signatures().unchecked > 0 || report.manifest_signature == "unsigned"))
    check.find("unsigned", std::nullopt,
               "some signatures could not be checked — no key, a signature was stripped, or it "
               "names a key other than the one this check was given");
  const Value* audit_keys = options.audit_keys ? &*options.audit_keys : nullptr;
  report.attestation = check_attestation(manifest, audit_keys);
  const std::string& st = report.attestation.state;
  // A bad attestation is a finding even without published keys. The other states count only when
  // keys were given: "absent" and "unchecked" are raised as "unsigned", while "unpinned",
  // "untrusted" and "revoked" serve as the finding's kind themselves.
  if (st == "invalid" || st == "malformed") {
    check.find("forged", std::nullopt, report.attestation.detail);
  } else if (audit_keys && st != "valid") {
    check.find(st == "absent" || st == "unchecked" ? "unsigned" : st, std::nullopt,
               report.attestation.detail);
  }

  // 22
  report.chain = check.report();
  report.live_rows = live;
  report.archived_rows_checked = archived;
  report.created_at = manifest["created_at"];
  report.generator = manifest["generator"];
  report.retention = manifest["retention"];
  return report;
}

}  // namespace zarn::auditchain
