// `zarn audit verify` through argv, stdio and the exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auditchain/canonical.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/records.hpp"
#include "support/audit_hand_bundle.hpp"
#include "support/cli_runner.hpp"
#include "support/zip.hpp"

namespace zarn::testing {
namespace {

namespace ac = zarn::auditchain;
namespace hand = zarn::testing::hand;
using Json = nlohmann::ordered_json;

// Keys the chain writer, the issuing call and the re-signing below. No command here is given it,
// so the reports count the signatures made with it as not checked.
const std::string KEY = "k";
// Thirty-two bytes, each 0x05. The value is fixed so that the manifest signed again in
// AuditVerifyRanges uses the same seed as the bundle it was issued in.
const std::string SEED(32, '\x05');

// Holds one intact bundle in memory. A test may change `b` before calling write(), and the file
// then carries the change while the manifest still describes the rows as issued.
class AuditVerifyCli : public ::testing::Test {
 protected:
  CliEnv env;
  ac::IssuedBundle b;

  void SetUp() override {
    // One writer makes every row, so the ids run on: four updates are #1 to #4 and the checkpoint
    // is #5. The expected "5 live (#1–#5)" and "last #5" come from this.
    ac::ChainWriter w(KEY);
    ac::BundleContent c;
    for (int i = 0; i < 4; ++i)
      c.live.push_back(w.row("ticket.update", ac::Value("me"), ac::Value::object()));
    c.live.push_back(w.checkpoint("2026-02-20T10:00:00Z"));
    b = ac::issue_bundle(c, KEY, SEED);
  }
  // Writes `b` as it stands at the time of the call. It returns the bare name and not the full
  // path, because the tests put it in argv and the report repeats it as given.
  std::string write(const std::string& name = "b.zip") {
    ac::write_bundle(env.path(name), b);
    return name;
  }
};

TEST_F(AuditVerifyCli, IntactBundleTextReport) {
  auto r = env.run({"audit", "verify", write()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("bundle       b.zip\n"), std::string::npos) << r;
  // The match stops before the hash, whose value this test does not pin.
  EXPECT_NE(r.out.find("rows         5 live (#1–#5), head "), std::string::npos) << r;
  EXPECT_NE(r.out.find("checkpoints  1, last #5 at 2026-02-20T10:00:00Z\n"), std::string::npos);
  // Unchecked signatures alone do not fail a bundle: the exit status stays 0 and the result INTACT
  // unless --require-signatures is passed.
  EXPECT_NE(r.out.find("signatures   0 valid, 0 invalid, 2 not checked (pass --local-key on the "
                       "Halvory host to check them)\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("result       INTACT\n")) << r;
  EXPECT_EQ(r.err, "");
}

TEST_F(AuditVerifyCli, FailedBundleExitsTwoWithFindings) {
  b.rows += "not a row\n";
  auto r = env.run({"audit", "verify", write()});
  EXPECT_EQ(r.status, 2) << r;
  // Matched as one block, which pins the count, the order of the findings and the padding after
  // each kind.
  EXPECT_NE(
      r.out.find("result       FAILED — 2 finding(s)\n"
                 "  edited     line 6 of audit.jsonl is not an audit row — the file was altered\n"
                 "  manifest   audit.jsonl is not the file this bundle was issued with\n"),
      std::string::npos)
      << r;
}

TEST_F(AuditVerifyCli, ResultWordColouredOnlyWhereColourIsOn) {
  // Must be written before the next line alters `b`, or both files would hold the failed bundle.
  std::string intact = write("ok.zip");
  b.rows += "not a row\n";
  std::string failed = write("bad.zip");
  // `want` does double duty: it must occur in the output, and when it holds no escape byte the
  // whole output must hold none.
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {.argv = {"audit", "verify", intact},
       .env = {{"ZARN_FORCE_COLOR", "1"}},
       .want = "result       \x1b[32mINTACT\x1b[0m\n"},
      {.argv = {"audit", "verify", failed},
       .env = {{"ZARN_FORCE_COLOR", "1"}},
       .want = "result       \x1b[31mFAILED\x1b[0m — 2 finding(s)\n"},
      // Into a pipe, with NO_COLOR, and in the earlier command line: byte for byte plain.
      {.argv = {"audit", "verify", intact}, .env = {}, .want = "result       INTACT\n"},
      {.argv = {"audit", "verify", failed},
       .env = {{"ZARN_FORCE_COLOR", "1"}, {"NO_COLOR", ""}},
       .want = "result       FAILED — 2 finding(s)\n"},
      {.argv = {"qorv", "audit", "verify", intact},
       .env = {{"ZARN_FORCE_COLOR", "1"}},
       .want = "result       INTACT\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run_with_env(c.argv, c.env);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r;
    if (c.want.find('\x1b') == std::string::npos) {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
    }
  }
  // No variable forces colour here, so the terminal alone has to switch it on.
  auto tty = env.run_pty({"audit", "verify", intact}, {});
  EXPECT_NE(tty.tty.find("\x1b[32mINTACT\x1b[0m"), std::string::npos) << tty;
}

TEST_F(AuditVerifyCli, JsonForAnyFormatButTable) {
  write();
  // Asking for yaml also prints JSON, so both outputs go through the same parser.
  for (const char* fmt : {"json", "yaml"}) {
    auto r = env.run({"audit", "verify", "b.zip", "-o", fmt});
    EXPECT_EQ(r.status, 0) << r;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["live_rows"], 5);
    // Parsing would accept any layout, so this pins the two-space indent and the first key.
    EXPECT_TRUE(r.out.starts_with("{\n  \"anchor\": null,\n")) << r.out;
  }
  // ZARN_OUTPUT picks the format when there is no -o. The state is "unpinned" because no published
  // keys were passed.
  auto r = env.run_with_env({"audit", "verify", "b.zip"}, {{"ZARN_OUTPUT", "json"}});
  EXPECT_EQ(Json::parse(r.out)["attestation"]["state"], "unpinned");
}

TEST_F(AuditVerifyCli, RequireSignaturesWithoutAKeyFails) {
  // The same bundle exits 0 without the option. With it, signatures that could not be checked
  // become a finding.
  auto r = env.run({"audit", "verify", write(), "--require-signatures", "-o", "json"});
  EXPECT_EQ(r.status, 2) << r;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["findings"][0]["kind"], "unsigned");
}

TEST_F(AuditVerifyCli, PublishedKeys) {
  write();
  // Taken from the manifest so that the published entry matches the key that signed this bundle.
  // Its revoked status then fails the check though no row was altered.
  std::string fp = b.manifest["attestation"]["fingerprint"].str();
  env.write("keys.json", R"({"keys":[{"fingerprint":")" + fp +
                             R"(","kid":"k1","status":"revoked","revoked_at":"2026-01-01"}]})");
  auto r = env.run({"audit", "verify", "b.zip", "--audit-keys", "keys.json"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_NE(r.out.find("attestation  revoked — signed by key k1, revoked at 2026-01-01\n"),
            std::string::npos)
      << r;
  // The revocation shows twice, in the attestation line above and again as a finding, and it is
  // the finding that goes with exit status 2.
  EXPECT_NE(r.out.find("  revoked    signed by key k1, revoked at 2026-01-01\n"), std::string::npos)
      << r;

  env.write("null.json", "null");
  auto n = env.run({"audit", "verify", "b.zip", "--audit-keys", "null.json"});
  EXPECT_EQ(n.status, 0) << n;  // null: no keys given

  // Exit status 1 means the check could not be carried out, while 2 means it ran and failed. The
  // text in brackets tells malformed JSON from a file that cannot be read.
  env.write("bad.json", "{nope");
  auto bad = env.run({"audit", "verify", "b.zip", "--audit-keys", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zarn: error: --audit-keys: bad.json cannot be read as JSON (not JSON)\n");
  auto gone = env.run({"audit", "verify", "b.zip", "--audit-keys", "gone.json"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "zarn: error: --audit-keys: gone.json cannot be read as JSON (unreadable file)\n");
}

TEST_F(AuditVerifyCli, UnreadableBundlesExitOne) {
  env.write("text.zip", "not a zip");
  auto r = env.run({"audit", "verify", "text.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zarn: error: text.zip: not a readable zip file: file is not a zip file\n");
  // No partial report is printed when the bundle cannot be opened.
  EXPECT_EQ(r.out, "");
  {
    // A well-formed zip with only an unrelated entry gets past the zip check and fails on its
    // contents. The writer is closed before the command opens the file.
    support::ZipWriter z(env.path("empty.zip"));
    z.add("other", "x");
    z.close();
  }
  auto e = env.run({"audit", "verify", "empty.zip"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err,
            "zarn: error: empty.zip: not a Halvory audit evidence bundle (no manifest.json / "
            "audit.jsonl)\n");
}

TEST_F(AuditVerifyCli, LocalKeyHasNoVaultHere) {
  // The bundle is intact, so the failure comes from the option alone.
  auto r = env.run({"audit", "verify", write(), "--local-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zarn: error: --local-key reads the instance's vault: run it on the Oskavel server, or "
            "check the bundle without it\n");
}

// Id ranges carry "#" on both ends, in the segment findings (text and JSON) and in the
// rows line.
TEST(AuditVerifyRanges, SegmentFindingsAndRowsLine) {
  CliEnv env;
  // Shared by both segments and the live row, so the ids are #1–#3, #4–#6 and #7.
  ac::ChainWriter w(KEY);
  ac::BundleContent c;
  for (int s = 0; s < 2; ++s) {
    std::vector<ac::Value> seg;
    for (int i = 0; i < 3; ++i) seg.push_back(w.row("ticket.update", ac::Value("me"), ac::Value()));
    c.segments.push_back(seg);
  }
  c.live.push_back(w.row("ticket.update", ac::Value("me"), ac::Value()));
  ac::IssuedBundle b = ac::issue_bundle(c, KEY, SEED);
  // The changed parts are put back from the inside out: segments into archive, then archive into
  // the manifest.
  ac::Value m = b.manifest, archive = m["archive"], segs = archive["segments"];
  // Flagging the first segment as not intact leads to the archived-broken finding.
  segs.items()[0].set("intact", ac::Value(false));
  // The second segment should name the last hash of the first. Naming the genesis hash makes it
  // look like a fresh start, hence the "missing" finding.
  segs.items()[1].set("first_prev_hash", ac::Value(ac::GENESIS));
  archive.set("segments", segs);
  m.set("archive", archive);
  // Signed again after the edits, since the test wants only the two segment findings and none
  // about an altered manifest.
  b.manifest = ac::sign_manifest(m, KEY, SEED);
  ac::write_bundle(env.path("b.zip"), b);

  const std::string broken =
      "archive segment #1–#3 was sealed with a broken chain — rows in it had been changed, "
      "removed or reordered before they were archived";
  const std::string gap =
      "archive segment #4–#6 does not continue the segment before it — rows were removed "
      "without being archived";
  auto text = env.run({"audit", "verify", "b.zip"});
  EXPECT_EQ(text.status, 2) << text;
  // The count covers live rows only, but the range takes in the archive: two segments of three
  // rows plus one live row end at #7.
  EXPECT_NE(text.out.find("rows         1 live (#1–#7), head "), std::string::npos) << text;
  // Kinds are padded to ten characters and followed by a space. "missing" therefore gets four
  // spaces, while "archived-broken", at fifteen characters, overflows the column and gets one.
  EXPECT_NE(text.out.find("result       FAILED — 2 finding(s)\n"
                          "  archived-broken " +
                          broken +
                          "\n"
                          "  missing    " +
                          gap + "\n"),
            std::string::npos)
      << text;

  auto json = env.run({"audit", "verify", "b.zip", "-o", "json"});
  EXPECT_EQ(json.status, 2) << json;
  // Each finding's id is the first row of its segment. ordered_json compares members in sequence,
  // so the key order counts too.
  EXPECT_EQ(Json::parse(json.out)["findings"],
            Json::parse(Json::array({{{"id", 1}, {"kind", "archived-broken"}, {"message", broken}},
                                     {{"id", 4}, {"kind", "missing"}, {"message", gap}}})
                            .dump()));
}

// A bundle written by hand from the documented byte forms, not by the verifier's own half.
TEST(AuditVerifyHandBundle, WholeTextReportJsonAndStatuses) {
  CliEnv env;
  // False gives the bundle without a redaction; the default one at the end of this test has #5
  // redacted.
  hand::Bundle plain(false);
  plain.write(env.path("hand.zip"));
  auto r = env.run({"audit", "verify", "hand.zip"});
  EXPECT_EQ(r.status, 0) << r;
  // The whole report is compared, so any new or moved line breaks this test. The head is cut to 16
  // characters here, while the JSON below gives it in full.
  EXPECT_EQ(r.out,
            "bundle       hand.zip\n"
            "issued       2026-03-01T12:00:00Z by hand\n"
            "rows         3 live (#1–#5), head " +
                plain.h5.substr(0, 16) +
                "\n"
                "archive      1 segment(s), 1 included\n"
                "checkpoints  1, last #4 at a4\n"
                "signatures   0 valid, 0 invalid, 4 not checked (pass --local-key on the Halvory "
                "host to check them)\n"
                "attestation  unpinned — signed by the key the bundle carries (fingerprint " +
                plain.fingerprint +
                "); compare it with the instance's published audit keys (pass --audit-keys to "
                "check it against the published keys)\n"
                "result       INTACT\n");
  EXPECT_EQ(r.err, "");

  // A bare array is accepted as well as the {"keys": [...]} object used above.
  env.write("keys.json", R"([{"fingerprint":")" + plain.fingerprint + R"(","kid":"pub-1"}])");
  auto pinned = env.run({"audit", "verify", "hand.zip", "--audit-keys", "keys.json", "-o", "yaml"});
  EXPECT_EQ(pinned.status, 0) << pinned;
  Json j = Json::parse(pinned.out);
  // The match goes by fingerprint: the published kid is "pub-1" and the bundle's own is "hk", yet
  // the state is valid. The detail names the first and the kid field keeps the second.
  EXPECT_EQ(j["attestation"],
            Json::parse(R"({"detail":"signed by published key pub-1","fingerprint":")" +
                        plain.fingerprint + R"(","kid":"hk","state":"valid"})"));
  EXPECT_EQ(j["anchor"], Json::parse(R"({"at":"x4","id":4,"state":"matched"})"));
  // A valid attestation does not settle the other signatures, so all 4 remain unchecked.
  EXPECT_EQ(j["signatures"], Json::parse(R"({"invalid":0,"unchecked":4,"valid":0})"));
  EXPECT_EQ(j["head_hash"], plain.h5);
  EXPECT_EQ(j["first_prev_hash"], hand::GENESIS);
  EXPECT_EQ(j["manifest_signature"], "unchecked");
  EXPECT_EQ(j["key_id"], "");

  auto strict = env.run({"audit", "verify", "hand.zip", "--require-signatures"});
  EXPECT_EQ(strict.status, 2) << strict;
  EXPECT_TRUE(strict.out.ends_with(
      "result       FAILED — 1 finding(s)\n"
      "  unsigned   some signatures could not be checked — no key, a signature was stripped, or "
      "it names a key other than the one this check was given\n"))
      << strict;

  hand::Bundle redacted;
  redacted.write(env.path("redacted.zip"));
  // Run without --require-signatures: a tombstone that cannot be checked fails the bundle by
  // itself.
  auto red = env.run({"audit", "verify", "redacted.zip"});
  EXPECT_EQ(red.status, 2) << red;
  EXPECT_TRUE(red.out.ends_with(
      "result       FAILED — 1 finding(s)\n"
      "  unverified #5 was redacted in place and its tombstone cannot be checked without the "
      "evidence key it was signed with — its content is not verified\n"))
      << red;
}

}  // namespace
}  // namespace zarn::testing
