// Evidence bundles: tamper fixtures made with the module's own writing half, each named
// after the one change it makes, checked for the exact findings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auditchain/bundle.hpp"
#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/records.hpp"
#include "auditchain/report.hpp"
#include "support/audit_finding_print.hpp"
#include "support/audit_hand_bundle.hpp"
#include "support/base64.hpp"
#include "support/testbench.hpp"
#include "support/zip.hpp"

namespace zarn::auditchain {

namespace {

// KEY plays the instance's evidence key. FORGER stands for a key the instance does not hold, so
// anything signed with it has to come out as forged or unchecked. The two seeds are separate
// material for the Ed25519 attestation, where a private key is a 32-byte seed.
const std::string KEY = "the-evidence-key";
const std::string FORGER = "a key that is not the instance's";
const std::string SEED(32, '\x07');
const std::string FORGER_SEED(32, '\x09');

// Shorthand for an expected finding. The id is the row, or the first row of a segment, that the
// finding points at; std::nullopt marks a finding about the bundle as a whole. Tests compare whole
// vectors of these, so order and exact wording are part of what is checked.
Finding F(const char* kind, std::optional<int64_t> id, std::string message) {
  return Finding{kind, id, std::move(message)};
}

// Binary mode keeps the zip bytes exactly as they are on platforms that translate line ends, which
// patch_central relies on for its offsets. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites 4 little-endian bytes at `field` of the named member's central directory entry.
void patch_central(const std::string& path, const std::string& name, size_t field, uint32_t v) {
  // Works on the raw file because a zip writer would recompute the very fields the tests want to
  // be wrong. The local headers and member data stay untouched, so the central directory
  // contradicts them. Useful offsets from the entry's signature are 8 for flags, 16 for the CRC-32
  // and 24 for the uncompressed size.
  std::string z = slurp(path);
  size_t at = 0;
  while ((at = z.find("PK\x01\x02", at)) != std::string::npos) {
    // The name length is a little-endian 16-bit value at offset 28. Going through uint8_t stops a
    // byte of 0x80 or more from being sign-extended and spoiling the result.
    size_t len = uint8_t(z[at + 28]) | (uint8_t(z[at + 29]) << 8);
    // The fixed part of an entry is 46 bytes and the name follows it. Comparing exactly len bytes
    // demands a full match, so a member whose name merely begins with the wanted one is passed
    // over.
    if (z.compare(at + 46, len, name) == 0) {
      for (int i = 0; i < 4; ++i) z[at + field + size_t(i)] = char((v >> (8 * i)) & 0xFF);
      // The stream is a temporary, so the file is truncated, written and closed by the end of this
      // statement, before the caller hands the path to the verifier.
      std::ofstream(path, std::ios::binary) << z;
      return;
    }
    // Steps past the signature just seen, otherwise find would return the same position again and
    // the loop would not end.
    at += 4;
  }
  // FAIL returns from the enclosing function without a value, which is why this helper is void. It
  // ends the helper and marks the test failed.
  FAIL() << "no member " << name;
}

class BundleTest : public ::testing::Test {
 protected:
  // Declared before path because members are initialised in declaration order and path is built
  // from dir.
  testing::TempDir dir;
  std::string path = dir / "bundle.zip";
  std::vector<Value> rows;  // ids 1..12; 10 is a checkpoint over 9
  std::vector<Value> live;  // 7..12
  Value anchor;
  IssuedBundle b;

  // Builds twelve rows: 1–3 and 4–6 go into two archive segments and 7–12 stay live. In live,
  // index i holds id i + 7, so rs[1] in the tests is #8, rs[3] is the checkpoint #10 and rs[4] is
  // #11.
  void SetUp() override {
    ChainWriter w(KEY);
    for (int i = 1; i <= 12; ++i) {
      if (i == 10) {
        rows.push_back(w.checkpoint("2026-02-20T10:00:00Z"));
      } else {
        // The accented note sends multi-byte UTF-8 through hashing, segment files and audit.jsonl,
        // so a mismatch in how text is encoded between writing and checking would show up in the
        // pristine test.
        rows.push_back(w.row("ticket.update", Value("agent:triage"),
                             Value::object({{"ticket", Value(i)}, {"note", Value("déjà vu")}})));
      }
    }
    live.assign(rows.begin() + 6, rows.end());
    // The anchor is made from the checkpoint row #10 and records that row as it is now. Tests that
    // rewrite or drop #10 are caught by it even when they repair all the later links.
    anchor = anchor_for(rows[9], KEY, "2026-02-20T10:00:01Z");
    BundleContent c;
    c.segments = {{rows[0], rows[1], rows[2]}, {rows[3], rows[4], rows[5]}};
    c.live = live;
    c.anchor = anchor;
    c.evidence = {{"evidence/report.txt", "the auditor's notes\n"}};
    b = issue_bundle(c, KEY, SEED);
  }

  // With default options there is no key, so signatures are counted as unchecked and do not fail
  // the bundle. The file at path is overwritten on each call, so one test can verify several
  // variants in turn.
  BundleReport verify(const IssuedBundle& x, BundleOptions o = {}) {
    write_bundle(path, x);
    return verify_bundle(path, o);
  }
  // Leaves require_signatures unset. Giving a key is then enough to make signatures mandatory, as
  // RequiredSignatures shows.
  BundleReport verify_keyed(const IssuedBundle& x) {
    BundleOptions o;
    o.key = KEY;
    return verify(x, o);
  }

  // Re-links rows from index `from` on, as someone holding the database would.
  static void relink(std::vector<Value>& rs, size_t from) {
    // Must run front to back: a row's hash covers its prev_hash, so the row before it needs its
    // final hash first, and the link has to be set before rehash. With from at 0 the first row
    // keeps the prev_hash it has.
    for (size_t i = from; i < rs.size(); ++i) {
      if (i > 0) rs[i].set("prev_hash", rs[i - 1]["row_hash"]);
      rs[i] = rehash(rs[i]);
    }
  }

  // New live rows with a manifest that agrees with them, signed with the given key.
  void reissue(const std::vector<Value>& rs, const std::string& key, const std::string& seed) {
    // The row text is set first because the manifest's digest is taken over it. Archive, anchor
    // and evidence are carried over from the current manifest, so the original anchor still has to
    // be met by the new rows.
    b.rows = rows_text(rs);
    Value m = b.manifest;
    m.set("rows", Value::object({{"sha256", Value(sha256_hex(b.rows))},
                                 {"count", Value(int64_t(rs.size()))}}));
    // Naming the new last row as head keeps the head check quiet. Together with the digest and
    // count above, it leaves no disagreement between the manifest and the rows, so remaining
    // findings come from signatures or the anchor.
    m.set("chain",
          Value::object({{"head_id", rs.back()["id"]}, {"head_hash", rs.back()["row_hash"]}}));
    Value cps = Value::array();
    for (const Value& r : rs)
      if (r["action"] == Value(CHECKPOINT_ACTION)) cps.push_back(Value::object({{"id", r["id"]}}));
    m.set("checkpoints", cps);
    if (key != FORGER) {
      b.manifest = sign_manifest(m, key, seed);
      return;
    }
    // The forger claims the instance's key id, attests with a key of their own and signs
    // with a key that is not the instance's.
    m.erase("signature");
    m.erase(ATTESTATION_FIELD);
    m.set("key_id", Value(key_id(KEY)));
    // The attestation goes in before the outer signature is made, so that signature covers it too.
    // Swapping these two steps would sign a manifest without its attestation.
    m.set(ATTESTATION_FIELD, attest(m, seed));
    m.set("signature", Value(sign(FORGER, m)));
    b.manifest = m;
  }

  // Replaces both the signature and the attestation over the manifest as it stands now. The seed
  // stays the same, so a different key changes who made the keyed signature but not who attested.
  void resign(const std::string& key = KEY) { b.manifest = sign_manifest(b.manifest, key, SEED); }

  // Segment files come first in members, in segment order, and evidence follows. Index 0 is #1–#3
  // and index 1 is #4–#6.
  std::string segment_name(size_t i) const { return b.members.at(i).first; }
};

// The baseline for the tamper tests: the twelve rows checked are six from the segment files plus
// six live ones. Without the key the same five signatures move from valid to unchecked and the
// bundle still passes, because nothing was found to be wrong.
TEST_F(BundleTest, PristineBundleIsIntactWithAndWithoutTheKey) {
  BundleReport k = verify_keyed(b);
  EXPECT_TRUE(k.ok()) << pretty_json(report_value(k));
  EXPECT_EQ(k.chain.rows, 12);
  EXPECT_EQ(k.live_rows, 6);
  EXPECT_EQ(k.archived_rows_checked, 6);
  EXPECT_EQ(k.segments, 2);
  EXPECT_EQ(k.included, 2);
  EXPECT_EQ(k.evidence_files, 1);
  EXPECT_EQ(k.chain.signatures.valid, 5);  // 2 seals, anchor, checkpoint, manifest
  EXPECT_EQ(k.chain.signatures.invalid + k.chain.signatures.unchecked, 0);
  EXPECT_EQ(k.manifest_signature, "valid");
  EXPECT_EQ(k.chain.anchor->state, "matched");
  // No published keys were given, so the attestation verifies against the key inside the bundle
  // but nothing vouches for that key.
  EXPECT_EQ(k.attestation.state, "unpinned");
  EXPECT_EQ(k.chain.key_id, key_id(KEY));

  BundleReport n = verify(b);
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(n.chain.signatures.unchecked, 5);
  EXPECT_EQ(n.manifest_signature, "unchecked");
}

TEST_F(BundleTest, EditALiveRow) {
  std::vector<Value> rs = live;
  // The stored row_hash stays as it was, so #8 fails its own check while #9 still links to it.
  // That gives one row finding, not two. The row count is unchanged too, so the manifest complains
  // about the file digest alone.
  rs[1].set("actor", Value("mallory"));
  b.rows = rows_text(rs);
  EXPECT_EQ(
      verify(b).chain.findings,
      (std::vector<Finding>{
          F("edited", 8,
            "#8 was changed after it was written — its content no longer matches its hash"),
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
      }));
}

TEST_F(BundleTest, DeleteALiveRow) {
  std::vector<Value> rs = live;
  // #12 still holds the hash of #11 but now follows #10, which breaks one link. The last row is
  // still the head the manifest names, so only the digest and the count, 6 against 5, disagree
  // with the manifest.
  rs.erase(rs.begin() + 4);  // #11
  b.rows = rows_text(rs);
  EXPECT_EQ(
      verify(b).chain.findings,
      (std::vector<Finding>{
          F("missing", 12, "#12 does not link to #10 — a row was deleted, inserted or moved here"),
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
          F("manifest", std::nullopt, "the manifest lists 6 rows but audit.jsonl holds 5"),
      }));
}

// Cutting the tail leaves a chain whose links all hold, so nothing inside the rows gives it away.
// The manifest's digest, count and head do, and the head finding carries id 11, the last row that
// is left.
TEST_F(BundleTest, DeleteTheLastRow) {
  std::vector<Value> rs = live;
  rs.pop_back();
  b.rows = rows_text(rs);
  EXPECT_EQ(
      verify(b).chain.findings,
      (std::vector<Finding>{
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
          F("manifest", std::nullopt, "the manifest lists 6 rows but audit.jsonl holds 5"),
          F("missing", 11,
            "the chain does not end at the head the manifest names — rows were removed from "
            "the end"),
      }));
}

TEST_F(BundleTest, SwapTwoRows) {
  std::vector<Value> rs = live;
  // One swap breaks three links: #8 expects #7 but follows #6, #7 expects #6 but follows #8, and
  // #9 expects #8 but follows #7. #10 follows #9 as before, so the damage ends there. For #7 the
  // order finding comes before the link finding.
  std::swap(rs[0], rs[1]);  // 8, 7, 9, …
  b.rows = rows_text(rs);
  EXPECT_EQ(
      verify(b).chain.findings,
      (std::vector<Finding>{
          F("missing", 8, "#8 does not link to #6 — a row was deleted, inserted or moved here"),
          F("reordered", 7, "#7 appears after #8 — the rows are out of order"),
          F("missing", 7, "#7 does not link to #8 — a row was deleted, inserted or moved here"),
          F("missing", 9, "#9 does not link to #7 — a row was deleted, inserted or moved here"),
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
      }));
}

TEST_F(BundleTest, StripAHash) {
  std::vector<Value> rs = live;
  // A null hash is reported as unchained, not as edited, since there is nothing to compare the
  // content with. #9 is not reported as well, although the row before it no longer offers a hash
  // to link to.
  rs[1].set("row_hash", Value());
  b.rows = rows_text(rs);
  EXPECT_EQ(
      verify(b).chain.findings,
      (std::vector<Finding>{
          F("unchained", 8, "#8 carries no hash, so nothing proves it is what was written"),
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
      }));
}

// The forger repairs everything that needs no key: the row hashes, the links and the manifest's
// totals. What remains is a checkpoint signature that KEY did not make, an anchor that no longer
// meets #10 because its hash changed, and the manifest's own signature.
TEST_F(BundleTest, ReSignTheCheckpointWithAnotherKey) {
  std::vector<Value> rs = live;
  Value d = rs[3]["detail"];
  // The time is changed before signing, so the forged signature is made over the new detail. The
  // detail must be back in the row before relink, which hashes it.
  d.set("at", Value("2026-02-21T00:00:00Z"));
  d.set("sig", Value(sign(FORGER, checkpoint_body(d))));
  rs[3].set("detail", d);
  relink(rs, 3);
  reissue(rs, FORGER, FORGER_SEED);
  EXPECT_EQ(
      verify_keyed(b).chain.findings,
      (std::vector<Finding>{
          F("forged", 10, "checkpoint #10 carries a signature this instance's key did not make"),
          F("anchor", 10,
            "the chain no longer passes through checkpoint #10, anchored outside the database "
            "at 2026-02-20T10:00:01Z — the history before it was rewritten, or its "
            "checkpoints deleted"),
          F("forged", std::nullopt,
            "the manifest's signature was not made by this instance's key — the bundle was "
            "altered"),
      }));
}

TEST_F(BundleTest, DropACheckpoint) {
  std::vector<Value> rs = live;
  rs.erase(rs.begin() + 3);  // #10
  // After the erase, index 3 is #11, and it now links to #9. The jump in ids from 9 to 11 is no
  // finding in itself, so with the links repaired the anchor is what reveals the lost checkpoint.
  relink(rs, 3);
  reissue(rs, FORGER, FORGER_SEED);
  const std::vector<Finding> anchor_lost{
      F("anchor", 10,
        "the chain no longer passes through checkpoint #10, anchored outside the database at "
        "2026-02-20T10:00:01Z — the history before it was rewritten, or its checkpoints deleted")};
  // Without the key the anchor still catches it.
  EXPECT_EQ(verify(b).chain.findings, anchor_lost);
  auto keyed = verify_keyed(b).chain.findings;
  // Stops the test before the two indexed reads below if the list is shorter. The second finding
  // is the manifest signature, which can be judged once a key is given.
  ASSERT_EQ(keyed.size(), 2u);
  EXPECT_EQ(keyed[0], anchor_lost[0]);
  EXPECT_EQ(keyed[1].kind, "forged");
}

TEST_F(BundleTest, MoveTheAnchor) {
  b.manifest.set("anchor", anchor_for(live.back(), FORGER, "2026-02-22T00:00:00Z"));
  Value a = b.manifest["anchor"];
  // The anchor has to claim the instance's key id. A signature that names a different key is
  // counted as unchecked, whereas one that names this key and does not verify is forged.
  a.set("key_id", Value(key_id(KEY)));
  // Signed again because the key id changed after anchor_for made its signature.
  a.set("sig", Value(sign(FORGER, unsigned_(a))));
  b.manifest.set("anchor", a);
  resign(FORGER);
  auto got = verify_keyed(b);
  ASSERT_GE(got.chain.findings.size(), 1u);
  EXPECT_EQ(
      got.chain.findings[0],
      F("forged", 12,
        "the anchor for checkpoint #12 carries a signature this instance's key did not make"));
  // State and signature are judged separately: #12 really has the hash the anchor names, so the
  // anchor is matched even though its signature is forged.
  EXPECT_EQ(got.chain.anchor->state, "matched");
}

// Id 40 lies past the head at 12, so no row can meet the anchor. It is signed again with KEY after
// the change, which leaves the lost row as the single finding. The time is plain text that is
// repeated in the message, so "then" will do.
TEST_F(BundleTest, AnchorOnARowThatIsGone) {
  Value a = anchor_for(rows[9], KEY, "then");
  a.set("id", Value(40));
  a.set("sig", Value(sign(KEY, unsigned_(a))));
  b.manifest.set("anchor", a);
  resign();
  EXPECT_EQ(verify_keyed(b).chain.findings,
            std::vector<Finding>{F("anchor", 40,
                                   "the chain no longer passes through checkpoint #40, anchored "
                                   "outside the database at then — the history before it was "
                                   "rewritten, or its checkpoints deleted")});
}

TEST_F(BundleTest, AnchorInsideAnArchivedRangeIsVouchedForByTheSeal) {
  // rows[2] is #3, the last row of the first segment, which is not a checkpoint; an anchor is met
  // by id and hash whatever the row's action.
  b.manifest.set("anchor", anchor_for(rows[2], KEY, "then"));
  resign();
  BundleReport r = verify_keyed(b);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.chain.anchor->state, "matched");  // segment rows are fed, so it is met
  // Without the segment file the range is resumed over: archived.
  b.members.erase(b.members.begin());
  // The manifest still lists the segment's file, yet its absence from the zip is no finding. The
  // chain picks up at #4 from what the seal says, so #3 is not seen and the anchor counts as
  // archived, not lost.
  BundleReport gone = verify_keyed(b);
  EXPECT_TRUE(gone.ok()) << pretty_json(report_value(gone));
  EXPECT_EQ(gone.chain.anchor->state, "archived");
  EXPECT_EQ(gone.included, 1);
}

// Value copies are independent, so a nested change is put back level by level: seal into list,
// list into archive, archive into manifest. Both seals are signed again with KEY, so their
// signatures hold and the finding is about what they admit, a chain already broken when sealed.
TEST_F(BundleTest, BreakASeal) {
  Value m = b.manifest;
  Value archive = m["archive"];
  Value segs = archive["segments"];
  Value s0 = unsigned_(segs.items()[0]);
  s0.set("intact", Value(false));
  s0.set("sig", Value(sign(KEY, s0)));
  segs.items()[0] = s0;
  Value s1 = segs.items()[1];
  s1.set("intact", Value(1));  // only the JSON value true counts
  // s1 still carries its old signature here, so it is stripped before signing. s0 had it stripped
  // when it was copied out.
  s1.set("sig", Value(sign(KEY, unsigned_(s1))));
  segs.items()[1] = s1;
  archive.set("segments", segs);
  m.set("archive", archive);
  b.manifest = sign_manifest(m, KEY, SEED);
  EXPECT_EQ(verify_keyed(b).chain.findings,
            (std::vector<Finding>{
                F("archived-broken", 1,
                  "archive segment #1–#3 was sealed with a broken chain — rows in it had been "
                  "changed, removed or reordered before they were archived"),
                F("archived-broken", 4,
                  "archive segment #4–#6 was sealed with a broken chain — rows in it had been "
                  "changed, removed or reordered before they were archived"),
            }));
}

TEST_F(BundleTest, ForgeASeal) {
  Value m = b.manifest;
  Value archive = m["archive"];
  Value segs = archive["segments"];
  Value s1 = segs.items()[1];
  // The seal's count goes from 3 to 2 and its signature is not renewed, though the manifest's is.
  // So the seal is forged, and the file with its three rows no longer fits it. The file's bytes
  // still match the seal's digest, so that check stays quiet.
  s1.set("count", Value(2));
  segs.items()[1] = s1;
  archive.set("segments", segs);
  m.set("archive", archive);
  b.manifest = sign_manifest(m, KEY, SEED);
  EXPECT_EQ(
      verify_keyed(b).chain.findings,
      (std::vector<Finding>{
          F("forged", 4, "archive segment #4–#6 carries a seal this instance's key did not make"),
          F("edited", 4,
            "archive file " + segment_name(1) + " does not hold the rows its seal names"),
      }));
}

// Half a gzip stream fails three checks in turn: the digest over the bytes, the unpacking, and the
// comparison of the rows obtained with those the seal names. The chain after the damaged segment
// raises nothing further, so the break is not blamed on #4.
TEST_F(BundleTest, TruncateASegment) {
  std::string& bytes = b.members[0].second;
  bytes.resize(bytes.size() / 2);
  std::string n = segment_name(0);
  EXPECT_EQ(verify(b).chain.findings,
            (std::vector<Finding>{
                F("edited", 1, "archive file " + n + " is not the segment that was sealed"),
                F("edited", 1,
                  "archive file " + n + " cannot be read as a segment (truncated gzip stream)"),
                F("edited", 1, "archive file " + n + " does not hold the rows its seal names"),
            }));
}

TEST_F(BundleTest, ReplaceASegmentFileWithEditedRows) {
  std::vector<Value> seg{rows[3], rows[4], rows[5]};
  seg[1].set("detail", Value::object({{"ticket", Value(99)}}));
  // The new file is a well-formed segment under the old member name, with the same ids and stored
  // hashes as before. The seal's row check therefore passes, and the digest and the edited content
  // of #5 give it away.
  b.members[1].second = write_segment(seg, "t").bytes;
  std::string n = segment_name(1);
  EXPECT_EQ(verify(b).chain.findings,
            (std::vector<Finding>{
                F("edited", 4, "archive file " + n + " is not the segment that was sealed"),
                F("edited", 5,
                  "#5 was changed after it was written — its content no longer matches its hash"),
            }));
}

TEST_F(BundleTest, ASegmentLineThatIsNoRow) {
  std::string text = gzip_decompress(b.members[1].second, std::nullopt);
  text.insert(text.find('\n') + 1, "[\"no row\"]\n");
  b.members[1].second = gzip_compress(text);
  std::string n = segment_name(1);
  EXPECT_EQ(verify(b).chain.findings,
            (std::vector<Finding>{
                F("edited", 4, "archive file " + n + " is not the segment that was sealed"),
                F("edited", std::nullopt,
                  "line 2 of " + n + " is not an audit row — the file was altered"),
                F("edited", 4, "archive file " + n + " does not hold the rows its seal names"),
            }));
}

// Moves the digest from the archive's files to its missing list, which is how a bundle admits that
// a sealed file was already gone. That admission is a finding, unlike a seal that simply has no
// file. The chain still resumes after the seal, so three archived rows from the other segment are
// checked.
TEST_F(BundleTest, SegmentFileMissingWhenIssued) {
  Value m = b.manifest;
  Value archive = m["archive"];
  std::string digest = archive["segments"].items()[0]["digest"].str();
  Value files = archive["files"];
  files.erase(digest);
  archive.set("files", files);
  archive.set("missing", Value::array({Value(digest)}));
  m.set("archive", archive);
  b.manifest = sign_manifest(m, KEY, SEED);
  b.members.erase(b.members.begin());
  BundleReport r = verify_keyed(b);
  EXPECT_EQ(r.chain.findings,
            std::vector<Finding>{F("missing", std::nullopt,
                                   "archive segment " + digest.substr(0, 12) +
                                       "… is sealed but its file was missing when this bundle was "
                                       "made")});
  EXPECT_EQ(r.included, 1);
  EXPECT_EQ(r.archived_rows_checked, 3);
}

// Of three extra members one is reported: the file under evidence/. A top-level file outside the
// known names is ignored, and so is an entry ending in a slash, which is a directory and holds no
// content.
TEST_F(BundleTest, AddAnUnlistedEvidenceFile) {
  b.members.emplace_back("evidence/extra.txt", "slipped in");
  b.members.emplace_back("notes.txt", "top level: nothing names it, nothing checks it");
  b.members.emplace_back("evidence/dir/", "");
  EXPECT_EQ(verify(b).chain.findings,
            std::vector<Finding>{F("edited", std::nullopt,
                                   "evidence file evidence/extra.txt is not listed in the manifest "
                                   "— added after the bundle was issued")});
}

TEST_F(BundleTest, EditOrRemoveAListedEvidenceFile) {
  // A copy, so the second half of the test starts from the untouched bundle. The evidence file is
  // the last member because the segments come before it.
  IssuedBundle edited = b;
  edited.members.back().second = "other notes\n";
  EXPECT_EQ(verify(edited).chain.findings,
            std::vector<Finding>{F("edited", std::nullopt,
                                   "evidence file evidence/report.txt is not the file this bundle "
                                   "was issued with")});
  b.members.pop_back();
  EXPECT_EQ(
      verify(b).chain.findings,
      std::vector<Finding>{F("missing", std::nullopt,
                             "evidence file evidence/report.txt is listed in the manifest but "
                             "not in the bundle")});
}

// A section of the wrong type is reported and then treated as if it were empty. With no seals the
// live rows have nothing to resume from, so #7 is measured against the start of the chain and
// fails to link.
TEST_F(BundleTest, ManifestSectionsOfTheWrongType) {
  b.manifest.set("archive", Value::array());
  resign();
  EXPECT_EQ(verify_keyed(b).chain.findings,
            (std::vector<Finding>{
                F("manifest", std::nullopt,
                  "the manifest's 'archive' is not a JSON object — the bundle was altered"),
                F("missing", 7,
                  "#7 does not link to the start of the chain — a row was deleted, inserted or "
                  "moved here"),
            }));
}

// The archive's three parts are judged first, then rows, chain and checkpoints, so a damaged
// manifest reports in a stable order.
TEST_F(BundleTest, ManifestSectionTypesAreCheckedInOrder) {
  Value m = b.manifest;
  Value archive = m["archive"];
  archive.set("segments", Value::object());
  archive.set("files", Value::array());
  archive.set("missing", Value("x"));
  m.set("archive", archive);
  m.set("rows", Value(3));
  m.set("chain", Value::array());
  m.set("checkpoints", Value::object());
  m.set("evidence", Value("ignored: no finding"));
  b.manifest = sign_manifest(m, KEY, SEED);
  std::vector<Finding> got = verify_keyed(b).chain.findings;
  // Takes just the six type findings. What the emptied sections lead to further on is left out of
  // the comparison.
  std::vector<Finding> first(got.begin(), got.begin() + 6);
  EXPECT_EQ(first,
            (std::vector<Finding>{
                F("manifest", std::nullopt,
                  "the manifest's archive 'segments' is not a list — the bundle was altered"),
                F("manifest", std::nullopt,
                  "the manifest's archive 'files' is not a JSON object — the bundle was altered"),
                F("manifest", std::nullopt,
                  "the manifest's archive 'missing' is not a list — the bundle was altered"),
                F("manifest", std::nullopt,
                  "the manifest's 'rows' is not a JSON object — the bundle was altered"),
                F("manifest", std::nullopt,
                  "the manifest's 'chain' is not a JSON object — the bundle was altered"),
                F("manifest", std::nullopt,
                  "the manifest's 'checkpoints' is not a list — the bundle was altered"),
            }));
}

TEST_F(BundleTest, AnUnusableSealIsDroppedAndLeavesAGap) {
  Value m = b.manifest;
  Value archive = m["archive"];
  Value segs = archive["segments"];
  Value s0 = segs.items()[0];
  // An id given as text is not accepted as a number, so the whole seal is dropped. Its signature
  // is stale as well, but no forged finding appears, because a dropped seal is not judged further.
  // The second seal then continues nothing, and its first row #4 has no predecessor to link to.
  s0.set("first_id", Value("1"));
  segs.items()[0] = s0;
  archive.set("segments", segs);
  m.set("archive", archive);
  b.manifest = sign_manifest(m, KEY, SEED);
  BundleReport r = verify_keyed(b);
  EXPECT_EQ(r.segments, 1);
  EXPECT_EQ(r.chain.findings,
            (std::vector<Finding>{
                F("manifest", std::nullopt,
                  "the manifest lists an archive segment it does not describe — the bundle was "
                  "altered"),
                F("missing", 4,
                  "archive segment #4–#6 does not continue the segment before it — rows were "
                  "removed without being archived"),
                F("missing", 4,
                  "#4 does not link to the start of the chain — a row was deleted, inserted or "
                  "moved here"),
            }));
}

TEST_F(BundleTest, ASealWithNoFileIsResumedOver) {
  Value m = b.manifest;
  Value archive = m["archive"];
  Value files = archive["files"];
  // The zip still contains the segment; only the manifest's entry from digest to file is gone.
  // Segments are found through that entry, so the file goes unused and raises no finding. The
  // first row checked is then #4.
  files.erase(archive["segments"].items()[0]["digest"].str());
  archive.set("files", files);
  m.set("archive", archive);
  b.manifest = sign_manifest(m, KEY, SEED);
  BundleReport r = verify_keyed(b);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.included, 1);
  EXPECT_EQ(r.archived_rows_checked, 3);
  EXPECT_EQ(r.chain.first_id, 4);
}

// Five unchecked signatures give one finding, not five. The setting has three states: unset
// follows whether a key was given, true demands signatures even without a key, and false waives
// them even with one.
TEST_F(BundleTest, RequiredSignatures) {
  BundleOptions o;
  o.require_signatures = true;
  const Finding unsigned_finding = F(
      "unsigned", std::nullopt,
      "some signatures could not be checked — no key, a signature was stripped, or it names a key "
      "other than the one this check was given");
  EXPECT_EQ(verify(b, o).chain.findings, std::vector<Finding>{unsigned_finding});
  // A key alone requires them: an unsigned manifest fails.
  b.manifest = sign_manifest(b.manifest, "", SEED);
  BundleReport r = verify_keyed(b);
  EXPECT_EQ(r.manifest_signature, "unsigned");
  EXPECT_EQ(r.chain.findings, std::vector<Finding>{unsigned_finding});
  // … unless the caller says they are not required.
  o.key = KEY;
  // An explicit false differs from leaving it unset as verify_keyed does: the same key and the
  // same manifest pass here and fail above.
  o.require_signatures = false;
  EXPECT_TRUE(verify(b, o).ok());
}

TEST_F(BundleTest, ForgedManifestSignature) {
  // The manifest is not signed again, so the keyed signature and the Ed25519 attestation both stop
  // matching. They are checked independently and each adds its own finding; the first needs the
  // key, the second needs nothing beyond the bundle.
  b.manifest.set("generator", Value("someone else"));
  BundleReport r = verify_keyed(b);
  EXPECT_EQ(r.manifest_signature, "invalid");
  EXPECT_EQ(r.chain.findings,
            (std::vector<Finding>{
                F("forged", std::nullopt,
                  "the manifest's signature was not made by this instance's key — the bundle was "
                  "altered"),
                F("forged", std::nullopt,
                  "the manifest's Ed25519 signature does not verify — the bundle was altered after "
                  "it was signed"),
            }));
}

// A manifest with neither signature nor attestation is acceptable as long as the caller has no
// key. Once a key is given, a missing signature counts as a failure, because stripping it would
// otherwise hide tampering.
TEST_F(BundleTest, OneRowBundleWithNothingSigned) {
  ChainWriter w("");
  BundleContent c;
  c.live = {w.row("a", Value("x"), Value::object())};
  IssuedBundle one = issue_bundle(c, "", "");
  BundleReport r = verify(one);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.attestation.state, "absent");
  EXPECT_EQ(r.manifest_signature, "unsigned");
  EXPECT_FALSE(verify_keyed(one).ok());
}

// --- attestation ------------------------------------------------------------------------

Value keys_doc(const Value& manifest, const char* extra_json) {
  // The extra JSON supplies status or validity dates. Fingerprint and kid are set afterwards and
  // so win over it. The fingerprint is copied from the manifest, which makes the published entry
  // match the key that attested.
  Value k = parse_json(extra_json);
  k.set("fingerprint", manifest["attestation"]["fingerprint"]);
  k.set("kid", Value("audit-2026"));
  return Value::object({{"keys", Value::array({k})}});
}

// Each variant starts as a copy of the good manifest with one change, and m itself must stay as
// issued because later cases use it. The checks run from presence to readability, fingerprint,
// signature and finally the published keys, so a variant has to pass the earlier stages to reach
// the one it is about.
TEST_F(BundleTest, AttestationStates) {
  const Value& m = b.manifest;
  struct Case {
    const char* name;
    Value manifest;
    // No value means no published keys were given, which is different from a list that does not
    // contain the key: the first ends as unpinned, the second as untrusted.
    std::optional<Value> keys;
    const char* state;
    std::string detail;
  };
  Value upper = m;
  {
    Value a = upper["attestation"];
    std::string fp = a["fingerprint"].str();
    // The fingerprint comparison is case-sensitive, so the same hex digits in upper case are
    // refused. The cast is needed because toupper is undefined for negative char values.
    for (char& ch : fp) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    a.set("fingerprint", Value(fp));
    upper.set("attestation", a);
  }
  Value rsa = m;
  {
    Value a = rsa["attestation"];
    a.set("alg", Value("RSA"));
    rsa.set("attestation", a);
  }
  Value not_b64 = m;
  {
    Value a = not_b64["attestation"];
    a.set("sig", Value("***"));
    not_b64.set("attestation", a);
  }
  Value altered = m;
  // Changed after signing and left that way, so the attestation is readable but no longer fits the
  // manifest.
  altered.set("retention", Value("forever"));
  Value none = m;
  none.erase("attestation");
  Value nulled = m;
  nulled.set("attestation", Value());
  Value undated = m;
  undated.set("created_at", Value("last tuesday"));
  // Signed again so that the signature holds and the unreadable date is the sole problem left.
  undated = sign_manifest(undated, KEY, SEED);
  std::string fp = m["attestation"]["fingerprint"].str();
  // The bundle is dated 2026-03-01T12:00:00Z and both validity bounds are inclusive. A start of
  // 13:00 at +01:00 is that same instant, and an end without an offset is read as UTC, so that
  // case is valid. One second later as start, or an end on 28 February, makes the key untrusted.
  // Absent bounds print as ? and now. A bundle with an unreadable date is refused even when the
  // key has no bounds.
  std::vector<Case> cases{
      {"absent", none, std::nullopt, "absent", "the bundle carries no Ed25519 attestation"},
      {"null", nulled, std::nullopt, "absent", "the bundle carries no Ed25519 attestation"},
      {"not an object",
       [&] {
         Value x = m;
         x.set("attestation", Value("sig"));
         return x;
       }(),
       std::nullopt, "malformed", "the attestation cannot be read"},
      {"other alg", rsa, std::nullopt, "malformed", "the attestation cannot be read"},
      {"not base64url", not_b64, std::nullopt, "malformed", "the attestation is not base64url"},
      {"upper-case fingerprint", upper, std::nullopt, "malformed",
       "the attestation's fingerprint is not its key's"},
      {"altered", altered, std::nullopt, "invalid",
       "the manifest's Ed25519 signature does not verify — the bundle was altered after it was "
       "signed"},
      {"unpinned", m, std::nullopt, "unpinned",
       "signed by the key the bundle carries (fingerprint " + fp +
           "); compare it with the instance's published audit keys"},
      {"not listed", m, Value::array({parse_json(R"({"fingerprint":"00","kid":"x"})")}),
       "untrusted", "signed by a key the instance's published audit keys do not list"},
      {"revoked", m, keys_doc(m, R"({"status":"revoked","revoked_at":"2026-02-25T00:00:00Z"})"),
       "revoked", "signed by key audit-2026, revoked at 2026-02-25T00:00:00Z"},
      {"expired", m,
       keys_doc(m, R"({"valid_from":"2025-01-01","valid_until":"2026-02-28T23:59:59Z"})"),
       "untrusted",
       "the bundle is dated 2026-03-01T12:00:00Z, outside key audit-2026's validity (2025-01-01 to "
       "2026-02-28T23:59:59Z)"},
      {"not yet valid", m, keys_doc(m, R"({"valid_from":"2026-03-01T12:00:01+00:00"})"),
       "untrusted",
       "the bundle is dated 2026-03-01T12:00:00Z, outside key audit-2026's validity "
       "(2026-03-01T12:00:01+00:00 to now)"},
      {"undated", undated, keys_doc(undated, R"({})"), "untrusted",
       "the bundle is dated last tuesday, outside key audit-2026's validity (? to now)"},
      {"bounds inclusive", m,
       keys_doc(
           m, R"({"valid_from":"2026-03-01T13:00:00+01:00","valid_until":"2026-03-01 12:00:00"})"),
       "valid", "signed by published key audit-2026"},
      {"single key object", m, keys_doc(m, "{}")["keys"].items()[0], "valid",
       "signed by published key audit-2026"},
      {"as JSON text", m, Value(canonical(keys_doc(m, "{}"))), "valid",
       "signed by published key audit-2026"},
  };
  for (const Case& c : cases) {
    AttestationResult r = check_attestation(c.manifest, c.keys ? &*c.keys : nullptr);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
  }
  // Without published keys the kid and fingerprint come from the bundle's own attestation, so they
  // are claims. A malformed attestation yields no fingerprint, so a report cannot show one that
  // was not checked.
  AttestationResult v = check_attestation(m, nullptr);
  EXPECT_EQ(v.kid, "audit-2026");
  EXPECT_EQ(v.fingerprint, fp);
  EXPECT_EQ(check_attestation(rsa, nullptr).fingerprint, "");
}

// Once published keys are given, an attestation that is not valid becomes a finding named after
// its state. An absent attestation is the exception: it is reported as unsigned.
TEST_F(BundleTest, PublishedKeysDecideTheAttestationFinding) {
  BundleOptions o;
  // The revocation time is shown as given and not parsed, so an unreadable one cannot turn a
  // revoked key back into a usable one.
  o.audit_keys = keys_doc(b.manifest, R"({"status":"revoked","revoked_at":"yesterday"})");
  EXPECT_EQ(verify(b, o).chain.findings,
            std::vector<Finding>{
                F("revoked", std::nullopt, "signed by key audit-2026, revoked at yesterday")});
  o.audit_keys = keys_doc(b.manifest, R"({"valid_until":"2026-01-01"})");
  EXPECT_EQ(verify(b, o).chain.findings.at(0).kind, "untrusted");
  // Without published keys the same bundle raises nothing.
  EXPECT_TRUE(verify(b).ok());
  o.audit_keys = keys_doc(b.manifest, "{}");
  EXPECT_TRUE(verify(b, o).ok());
  b.manifest = sign_manifest(b.manifest, KEY, "");
  EXPECT_EQ(verify(b, o).chain.findings,
            std::vector<Finding>{
                F("unsigned", std::nullopt, "the bundle carries no Ed25519 attestation")});
}

// Accepts a document with a keys list, a bare list, one key object, or JSON text of such shapes.
// Entries that are not objects or lack a text fingerprint are dropped one by one: of k, 3 and an
// entry with just a kid, one is left. Duplicates are kept. Unusable input gives an empty list, not
// an error.
TEST(PublishedKeysTest, Shapes) {
  Value k = parse_json(R"({"fingerprint":"ab","kid":"1"})");
  EXPECT_EQ(
      published_keys(
          Value::object({{"keys", Value::array({k, Value(3), parse_json(R"({"kid":"2"})")})}}))
          .size(),
      1u);
  EXPECT_EQ(published_keys(Value::array({k, k})).size(), 2u);
  EXPECT_EQ(published_keys(k).size(), 1u);
  EXPECT_EQ(published_keys(Value(canonical(Value::array({k})))).size(), 1u);
  EXPECT_EQ(published_keys(Value(5)).size(), 0u);
  EXPECT_EQ(published_keys(Value("not json")).size(), 0u);
  EXPECT_EQ(published_keys(parse_json(R"({"fingerprint":5})")).size(), 0u);
}

// The result is microseconds since 1970 in UTC, or no value. The EXPECT_FALSE lines test for the
// absence of a value, so the epoch itself, 0, is a success. A missing time means midnight and a
// missing offset means UTC.
TEST(WhenTest, Iso8601) {
  EXPECT_EQ(_when(Value("1970-01-01T00:00:00Z")), 0);
  EXPECT_EQ(_when(Value("1970-01-01")), 0);
  EXPECT_EQ(_when(Value("1970-01-01T01:00:00+01:00")), 0);
  EXPECT_EQ(_when(Value("1970-01-01 00:00:01.5")), 1500000);
  // An offset behind UTC is added to reach it: midnight at -01:30 is 01:30 UTC, hence the 5400
  // seconds. The offset may be written without a colon.
  EXPECT_EQ(_when(Value("2000-03-01T00:00:00-0130")), int64_t(951868800 + 5400) * 1000000);
  EXPECT_EQ(_when(Value("1970-01-01T00:01")), 60000000);
  // The day is checked against the calendar, not just against 1 to 31.
  EXPECT_FALSE(_when(Value("2026-02-30")));
  EXPECT_FALSE(_when(Value("yesterday")));
  EXPECT_FALSE(_when(Value(0)));
  EXPECT_FALSE(_when(Value("2026-01-01T25:00:00")));
  // The whole text has to be a time; a valid beginning followed by other characters is refused.
  EXPECT_FALSE(_when(Value("2026-01-01T10:00:00 extra")));
}

// Padding may be present or left out. Characters outside the URL alphabet are rejected, not
// skipped, among them the + of ordinary base64 and spaces, so two different texts with such noise
// cannot decode to the same signature.
TEST(B64UrlTest, PaddingRestoredAndForeignCharactersRejected) {
  EXPECT_EQ(support::base64url_decode("aGk"), "hi");
  EXPECT_EQ(support::base64url_decode("aGk="), "hi");
  // The characters stand for 62, 63 and 60, in bits 111110 111111 111100. The first sixteen bits
  // are the bytes fb and ff, and the two left over are zero.
  EXPECT_EQ(support::base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(support::base64url_decode(""), "");
  // One character carries six bits, too few for a byte, so no padding can complete it.
  EXPECT_FALSE(support::base64url_decode("a"));
  EXPECT_FALSE(support::base64url_decode("aG+k"));
  EXPECT_FALSE(support::base64url_decode("aG k"));
  EXPECT_EQ(support::base64url_encode("\xfb\xff"), "-_8");
}

// --- what ends the verification ---------------------------------------------------------

TEST_F(BundleTest, FilesThatAreNoBundle) {
  // Builds a file at path, verifies it and returns the error text. A run that raises nothing
  // returns a text that matches no expected message, so it shows up as a plain mismatch.
  // Exceptions other than BundleError pass through and fail the test.
  auto message = [&](const std::function<void()>& make) {
    make();
    try {
      verify_bundle(path);
      return std::string("no error");
    } catch (const BundleError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message([&] { std::ofstream(path) << "plain text, not a zip"; }),
            "not a readable zip file: file is not a zip file");
  EXPECT_EQ(message([&] {
              support::ZipWriter z(path);
              z.add("manifest.json", "{}");
              z.close();
            }),
            "not a Halvory audit evidence bundle (no manifest.json / audit.jsonl)");
  EXPECT_EQ(message([&] {
              support::ZipWriter z(path);
              z.add("manifest.json", "{\"format\":");
              z.add("audit.jsonl", "");
              z.close();
            }),
            "manifest.json is not readable — the bundle was altered or truncated, so nothing in "
            "it can be checked");
  EXPECT_EQ(message([&] {
              support::ZipWriter z(path);
              z.add("manifest.json", "{\"format\":\"something-else\"}");
              z.add("audit.jsonl", "");
              z.close();
            }),
            "not a Halvory audit evidence bundle");
  EXPECT_EQ(message([&] {
              write_bundle(path, b);
              // Offset 24 is the uncompressed size, and the value is 64 MiB plus one byte:
              // 67108864 + 1. The manifest itself is small and intact, so the refusal rests on the
              // declared size, before anything is read.
              patch_central(path, "manifest.json", 24, 67108865);
            }),
            "manifest.json is larger than any bundle this verifier issues — not checked");
}

// Unlike the findings above, damage to the zip container itself ends verification with an
// exception, so there is no report.
TEST_F(BundleTest, DamagedMemberEndsTheVerification) {
  write_bundle(path, b);
  patch_central(path, "audit.jsonl", 16, 0x12345678);  // CRC-32
  try {
    verify_bundle(path);
    FAIL() << "no error";
  } catch (const BundleError& e) {
    EXPECT_TRUE(e.damaged);
    EXPECT_EQ(std::string(e.what()), "zip member 'audit.jsonl' cannot be read back (bad CRC-32)");
  }
  // Written afresh so that the previous patch is gone and each case has one defect.
  write_bundle(path, b);
  // Four bytes are written although the flags take two. The low half sets bit 0, encrypted, and
  // bit 11, UTF-8 names; the zero high half lands on the compression method next to it and marks
  // the member as stored.
  patch_central(path, segment_name(0), 8, 0x0801);  // the encrypted flag
  EXPECT_THROW(verify_bundle(path), BundleError);
  // A segment's CRC is known only once it has been unpacked and its rows fed.
  write_bundle(path, b);
  patch_central(path, segment_name(1), 16, 0x12345678);
  try {
    verify_bundle(path);
    FAIL() << "no error";
  } catch (const BundleError& e) {
    EXPECT_EQ(std::string(e.what()),
              "zip member '" + segment_name(1) + "' cannot be read back (bad CRC-32)");
  }
}

// --- hostile input ----------------------------------------------------------------------

TEST_F(BundleTest, OversizeSegmentMemberIsNeverInflated) {
  write_bundle(path, b);
  // The size is declared just over the cap while the data is small, so the result depends on the
  // declaration alone. The seal still covers the skipped rows, so the chain resumes at #4 and no
  // broken link is added.
  patch_central(path, segment_name(0), 24, uint32_t(MAX_SEGMENT_BYTES + 1));
  std::string n = segment_name(0);
  BundleReport r = verify_bundle(path);
  EXPECT_EQ(r.chain.findings,
            std::vector<Finding>{F("edited", 1,
                                   "archive file " + n +
                                       " is larger than any segment this instance seals — not "
                                       "unpacked")});
  EXPECT_EQ(r.included, 1);
}

TEST_F(BundleTest, SegmentBombIsCutWhileInflating) {
  // A segment whose content unpacks far past the cap, in a small member.
  std::string bomb = gzip_compress(std::string(300000, ' '));
  b.members[0].second = bomb;
  BundleOptions o;
  // The member is small enough to pass the check on declared size, so the limit has to act while
  // the gzip stream is being unpacked. The lower cap lets 300,000 spaces stand in for a far larger
  // bomb.
  o.max_member = 100000;
  std::string n = segment_name(0);
  auto got = verify(b, o).chain.findings;
  // The cut comes between the digest mismatch and the finding that the file does not hold the
  // sealed rows, the same sequence as for a truncated segment.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], F("edited", 1,
                      "archive file " + n +
                          " cannot be read as a segment (it unpacks to more than 100,000 bytes)"));
}

TEST_F(BundleTest, OversizeEvidenceFileIsNotRead) {
  write_bundle(path, b);
  // The member is refused on its declared size and its content is not hashed, so there is no
  // second finding about it differing from the issued file.
  patch_central(path, "evidence/report.txt", 24, uint32_t(MAX_SEGMENT_BYTES + 1));
  EXPECT_EQ(verify_bundle(path).chain.findings,
            std::vector<Finding>{F("edited", std::nullopt,
                                   "evidence file evidence/report.txt is larger than any this "
                                   "instance writes — not read")});
}

TEST_F(BundleTest, DeeplyNestedLineIsNoRow) {
  // The parser has to refuse this depth cleanly, without running out of stack. The line follows
  // six good rows and so is number 7. It does not count as a row, so the manifest's count of 6
  // still agrees and just the digest differs.
  b.rows += std::string(200000, '[') + "\n";
  auto got = verify(b).chain.findings;
  EXPECT_EQ(
      got,
      (std::vector<Finding>{
          F("edited", std::nullopt,
            "line 7 of audit.jsonl is not an audit row — the file was altered"),
          F("manifest", std::nullopt, "audit.jsonl is not the file this bundle was issued with"),
      }));
}

TEST_F(BundleTest, BlankLinesAreHashedButNotRows) {
  // One empty line in front and one of spaces at the end. The digest covers all bytes of the file,
  // so the manifest needs a new one, while the count stays at 6. The link from the first real row
  // is not disturbed.
  b.rows = "\n" + b.rows + "   \n";
  b.manifest.set("rows",
                 Value::object({{"sha256", Value(sha256_hex(b.rows))}, {"count", Value(6)}}));
  resign();
  EXPECT_TRUE(verify_keyed(b).ok());
}

// --- the report -------------------------------------------------------------------------

TEST_F(BundleTest, JsonReport) {
  ChainWriter w("");
  BundleContent c;
  c.live = {w.row("a", Value("x"), Value::object())};
  IssuedBundle one = issue_bundle(c, "", "");
  std::string head = c.live[0]["row_hash"].str();
  EXPECT_EQ(pretty_json(report_value(verify(one))),
            R"({
  "anchor": null,
  "archive": {
    "included": 0,
    "segments": 0
  },
  "archived_rows_checked": 0,
  "attestation": {
    "detail": "the bundle carries no Ed25519 attestation",
    "fingerprint": "",
    "kid": "",
    "state": "absent"
  },
  "checkpoints": {
    "count": 0,
    "last": null
  },
  "created_at": "2026-03-01T12:00:00Z",
  "evidence_files": 0,
  "finding_count": 0,
  "findings": [],
  "first_id": 1,
  "first_prev_hash": ")" +
                GENESIS + R"(",
  "generator": "halvory 2.5.0",
  "head_hash": ")" +
                head + R"(",
  "key_id": "",
  "last_id": 1,
  "live_rows": 1,
  "manifest_signature": "unsigned",
  "ok": true,
  "redactions": 0,
  "retention": {
    "days": 365
  },
  "rows": 1,
  "signatures": {
    "invalid": 0,
    "unchecked": 0,
    "valid": 0
  }
})");
  std::vector<Value> rs = live;
  rs[1].set("actor", Value("mallory"));
  b.rows = rows_text(rs);
  std::string failed = pretty_json(report_value(verify(b)));
  EXPECT_NE(failed.find(R"(    {
      "id": 8,
      "kind": "edited",
      "message": "#8 was changed after it was written \u2014 its content no longer matches its hash"
    },)"),
            std::string::npos)
      << failed;
}

// The row range runs from #1 to #12 although six rows are live, because it covers the archived
// rows that were checked too. With both flags false the signature and attestation lines suggest
// the options that would check more.
TEST_F(BundleTest, TextReport) {
  BundleReport r = verify(b);
  std::string head = live.back()["row_hash"].str().substr(0, 16);
  EXPECT_EQ(
      report_text(r, "b.zip", false, false),
      "bundle       b.zip\n"
      "issued       2026-03-01T12:00:00Z by halvory 2.5.0\n"
      "rows         6 live (#1–#12), head " +
          head +
          "\n"
          "archive      2 segment(s), 2 included\n"
          "checkpoints  1, last #10 at 2026-02-20T10:00:00Z\n"
          "signatures   0 valid, 0 invalid, 5 not checked (pass --local-key on the Halvory host to "
          "check them)\n"
          "attestation  unpinned — signed by the key the bundle carries (fingerprint " +
          r.attestation.fingerprint +
          "); compare it with the instance's published audit keys (pass --audit-keys to check "
          "it against the published keys)\n"
          "result       INTACT\n");
}

// Everything else that could raise a finding is removed from the manifest, with the members its
// sections would name, so the 201 bad lines are the sole source. The count in the manifest is 0
// because none of them is a row.
TEST_F(BundleTest, TextReportCapsFindingLines) {
  b.rows.clear();
  for (int i = 0; i < 201; ++i) b.rows += "[]\n";
  b.manifest.set("rows",
                 Value::object({{"sha256", Value(sha256_hex(b.rows))}, {"count", Value(0)}}));
  b.manifest.set("checkpoints", Value::array());
  b.manifest.set("chain", Value::object());
  b.manifest.erase("anchor");
  b.members.clear();
  b.manifest.set("archive", Value::object());
  b.manifest.set("evidence", Value::object());
  // An escape sequence that would clear a terminal. The text report has to print it in visible
  // form, so a bundle cannot rewrite what the reader sees.
  b.manifest.set("generator", Value("\x1b[2Jevil"));
  resign();
  BundleReport r = verify(b);
  // The total covers all findings; the cap of 200 applies to the printed lines. The text is
  // therefore 8 summary lines, 200 findings and one line for the remaining 1.
  EXPECT_EQ(r.chain.finding_count, 201);
  std::string text = report_text(r, "b.zip", true, true);
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 8u + 200u + 1u);
  EXPECT_EQ(all[1], "issued       2026-03-01T12:00:00Z by \\x1b[2Jevil");
  // Anchor, seals and checkpoint are gone, so the manifest's signature is the one left unchecked.
  EXPECT_EQ(all[5], "signatures   0 valid, 0 invalid, 1 not checked");
  EXPECT_EQ(all[7], "result       FAILED — 201 finding(s)");
  EXPECT_EQ(all[8],
            "  edited     line 1 of audit.jsonl is not an audit row — the file was altered");
  EXPECT_EQ(all.back(), "  … and 1 more");
}

// --- a bundle written by hand -------------------------------------------------------------

namespace hand = zarn::testing::hand;

// Checks the verifier against bundles put together by separate support code instead of
// issue_bundle. A mistake shared by the module's writing and checking halves would cancel out in
// the tests above but not here.
class HandBundleTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir / "hand.zip";

  BundleReport verify(const hand::Bundle& b, std::optional<std::string> key,
                      std::optional<Value> keys = std::nullopt) {
    b.write(path);
    BundleOptions o;
    o.key = std::move(key);
    o.audit_keys = std::move(keys);
    return verify_bundle(path, o);
  }
};

TEST_F(HandBundleTest, EveryHashAndSignatureAgreesWithTheDocumentedForms) {
  // A key id is the first 16 characters of the HMAC of a fixed label under the key. The helper is
  // checked against its own constant first, so a failure on the next line points at key_id.
  EXPECT_EQ(hand::hmac(hand::KEY, "halvory-audit-key-id/v1").substr(0, 16), hand::KID);
  EXPECT_EQ(key_id(hand::KEY), hand::KID);
  hand::Bundle b;
  BundleReport r = verify(b, hand::KEY);
  EXPECT_TRUE(r.ok()) << pretty_json(report_value(r));
  EXPECT_EQ(r.chain.key_id, hand::KID);
  // anchor, seal, checkpoint, tombstone, manifest
  EXPECT_EQ(r.chain.signatures.valid, 5);
  EXPECT_EQ(r.chain.signatures.invalid, 0);
  EXPECT_EQ(r.chain.signatures.unchecked, 0);
  EXPECT_EQ(r.manifest_signature, "valid");
  EXPECT_EQ(r.chain.redactions, 1);
  ASSERT_TRUE(r.chain.anchor);
  EXPECT_EQ(r.chain.anchor->state, "matched");
  ASSERT_TRUE(r.chain.last_checkpoint);
  EXPECT_EQ(r.chain.last_checkpoint->signature, "valid");
  // Five rows are three live ones and two from the single segment.
  EXPECT_EQ(r.chain.rows, 5);
  EXPECT_EQ(r.live_rows, 3);
  EXPECT_EQ(r.archived_rows_checked, 2);
  EXPECT_EQ(r.included, 1);
  EXPECT_EQ(r.chain.head_hash, Value(b.h5));
  EXPECT_EQ(r.attestation.state, "unpinned");
  EXPECT_EQ(r.attestation.fingerprint, b.fingerprint);
  EXPECT_EQ(r.attestation.kid, "hk");

  // The published entry has its own kid, pub-1, while the bundle calls the key hk. The match is
  // made by fingerprint, and once it succeeds the detail names the key as published.
  Value keys = parse_json(R"({"keys":[{"fingerprint":")" + b.fingerprint +
                          R"(","kid":"pub-1","valid_from":"2026-03-01T12:00:00+00:00"}]})");
  BundleReport pinned = verify(b, hand::KEY, keys);
  EXPECT_TRUE(pinned.ok()) << pretty_json(report_value(pinned));
  EXPECT_EQ(pinned.attestation.state, "valid");
  EXPECT_EQ(pinned.attestation.detail, "signed by published key pub-1");
}

// Redacted content no longer fits its row's hash, so the signed tombstone is all that vouches for
// it. That is why this one unchecked signature is a finding even without a key, while the other
// four pass in silence. A bundle with no redaction passes.
TEST_F(HandBundleTest, WithoutTheKeyOnlyTheRedactionIsUnverified) {
  BundleReport r = verify(hand::Bundle(), std::nullopt);
  EXPECT_EQ(r.chain.signatures.unchecked, 5);
  EXPECT_EQ(r.manifest_signature, "unchecked");
  EXPECT_EQ(r.chain.findings,
            std::vector<Finding>{F("unverified", 5,
                                   "#5 was redacted in place and its tombstone cannot be checked "
                                   "without the evidence key it was signed with — its content is "
                                   "not verified")});
  EXPECT_TRUE(verify(hand::Bundle(false), std::nullopt).ok());
}

// A wrong key has a different key id from the one the signatures name, so they are unchecked and
// not forged. Four remain without the tombstone: anchor, seal, checkpoint and manifest. Since a
// key was given, signatures are required and the bundle fails with one finding.
TEST_F(HandBundleTest, AnotherKeyLeavesEverySignatureUnchecked) {
  BundleReport r = verify(hand::Bundle(false), std::string("not k"));
  EXPECT_EQ(r.chain.signatures.unchecked, 4);
  EXPECT_EQ(r.chain.signatures.valid, 0);
  EXPECT_EQ(r.chain.findings,
            std::vector<Finding>{F("unsigned", std::nullopt,
                                   "some signatures could not be checked — no key, a signature "
                                   "was stripped, or it names a key other than the one this check "
                                   "was given")});
}

}  // namespace
}  // namespace zarn::auditchain
