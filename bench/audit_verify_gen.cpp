// Writes an evidence bundle of N live rows (a checkpoint every 1,000 rows, a few archived
// segments before them) for the audit verify benchmark; with --verify it also checks it.
// With --big-segment, the bundle holds instead one archived segment that unpacks to just
// under the verifier's 512 MiB cap, all tiny rows, in a member of about a megabyte.
//   bench_audit_verify_gen OUT.zip N [--verify | --big-segment]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auditchain/attestation.hpp"
#include "auditchain/bundle.hpp"
#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/records.hpp"
#include "support/zip.hpp"

using namespace zarn::auditchain;

namespace {

// Builds a bundle with an empty rows file and one huge archived segment. The text is fed to zlib
// piece by piece, so only the packed bytes are ever held whole.
int big_segment(const std::string& out, const std::string& key) {
  const std::string header = canonical(Value::object({{"format", Value(SEGMENT_FORMAT)},
                                                      {"version", Value(1)},
                                                      {"count", Value(0)},
                                                      {"first_id", Value(1)},
                                                      {"last_id", Value(1)},
                                                      {"created_at", Value("t")}})) +
                             "\n";
  const std::string line = "{\"id\":1}\n";
  // Rounds down to whole lines, so header and rows together stay within MAX_SEGMENT_BYTES and fall
  // short of it by less than one 9-byte line.
  const uint64_t lines = (MAX_SEGMENT_BYTES - header.size()) / line.size();
  z_stream z{};
  // Window bits of 31 mean 15 + 16: the largest window, with a gzip header and trailer instead of
  // the zlib ones.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string gz, block;
  // Joins 4,096 lines into a block of 36,864 bytes, so that deflate isn't called once for each
  // 9-byte line.
  for (int i = 0; i < 4096; ++i) block += line;
  std::vector<char> buf(1 << 20);
  // Compresses text the given number of times and appends the output to gz. flush_last applies to
  // the last repeat only; with zero repeats nothing happens and the flush is never passed on.
  auto put = [&](const std::string& text, uint64_t times, int flush_last) {
    for (uint64_t t = 0; t < times; ++t) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = uInt(text.size());
      int flush = t + 1 == times ? flush_last : Z_NO_FLUSH;
      // A completely filled output buffer may mean that more is waiting, so deflate runs again
      // until it leaves room. By then it has also taken in all of the input.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = uInt(buf.size());
        deflate(&z, flush);
        gz.append(buf.data(), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
  };
  put(header, 1, Z_NO_FLUSH);
  // Full blocks first, then the remaining lines one at a time: 10,000 lines would be 2 blocks
  // (8,192 lines) and 1,808 single ones.
  put(block, lines / 4096, Z_NO_FLUSH);
  put(line, lines % 4096, Z_NO_FLUSH);
  // Finishing needs a call of its own, since the remainder above can be zero and would then skip
  // the flush. This writes out the pending data and the gzip trailer, so gz must not be hashed
  // before it.
  put(std::string(), 1, Z_FINISH);
  deflateEnd(&z);
  // The digest covers the packed bytes, not the text. It also names the archive member and is the
  // key in the manifest's files map, so all three have to agree.
  Value seal = Value::object({{"first_id", Value(1)},
                              {"last_id", Value(1)},
                              {"count", Value(int64_t(lines))},
                              {"first_prev_hash", Value(GENESIS)},
                              {"last_hash", Value()},
                              {"digest", Value(sha256_hex(gz))},
                              {"intact", Value(true)}});
  std::string name = "archive/" + seal["digest"].str() + ".jsonl.gz";
  // A count of 0 and the hash of no bytes describe the empty rows file added below.
  Value m = Value::object({
      {"format", Value(BUNDLE_FORMAT)},
      {"created_at", Value("2026-03-01T12:00:00Z")},
      {"rows", Value::object({{"sha256", Value(sha256_hex(""))}, {"count", Value(0)}})},
      {"archive", Value::object({{"segments", Value::array({seal})},
                                 {"files", Value::object({{seal["digest"].str(), Value(name)}})}})},
  });
  zarn::support::ZipWriter zip(out);
  zip.add(std::string(ROWS_FILE), "");
  zip.add(std::string(MANIFEST_FILE), canonical(sign_manifest(m, key, "")));
  zip.add(name, gz, false);
  zip.close();
  std::printf("one segment: %zu bytes packed, %llu unpacked\n", gz.size(),
              (unsigned long long)(header.size() + lines * line.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.zip ROWS [--verify]\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  const long long n = std::atoll(argv[2]);
  const bool verify = argc > 3 && std::strcmp(argv[3], "--verify") == 0;
  const std::string key = "bench-evidence-key";
  const std::string seed(32, '\x11');
  // Only the fourth argument is looked at, so this mode and --verify exclude each other. ROWS must
  // still be given but has no effect here.
  if (argc > 3 && std::strcmp(argv[3], "--big-segment") == 0) return big_segment(out, key);

  // One writer makes the archived rows first and the live rows after them, so the order of the two
  // loops is the order of the chain.
  ChainWriter w(key);
  // Three archived segments of 2,000 rows each.
  Value seals = Value::array(), files = Value::object();
  std::vector<std::pair<std::string, std::string>> segment_files;
  // Varies the row with i so that the rows differ. For i = 150 the action is agent.step (150 % 7
  // is 3), the actor is agent:triage-7 and the score is 0.25 + 50 / 200 = 0.5.
  auto event = [&](long long i) {
    return w.row(i % 7 == 0 ? "ticket.route" : "agent.step",
                 Value("agent:triage-" + std::to_string(i % 13)),
                 Value::object({{"ticket", Value(int64_t(100000 + i))},
                                {"queue", Value("billing")},
                                {"score", Value(0.25 + double(i % 100) / 200.0)},
                                {"note", Value("routed after 2 steps — ok")}}));
  };
  for (int s = 0; s < 3; ++s) {
    std::vector<Value> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back(event(i));
    WrittenSegment seg = write_segment(rows, "2026-02-01T00:00:00Z");
    Value seal = seal_for(seg, key);
    std::string name = "archive/" + seal["digest"].str() + ".jsonl.gz";
    files.set(seal["digest"].str(), Value(name));
    seals.push_back(seal);
    // The bytes are moved out last, after seal_for has used the segment. They wait here because
    // the rows member is written to the zip first.
    segment_files.emplace_back(name, std::move(seg.bytes));
  }

  zarn::support::ZipWriter z(out);
  z.begin(std::string(ROWS_FILE), true);
  Sha256 sha;
  std::string buf;
  Value checkpoints = Value::array();
  Value last, last_checkpoint;
  for (long long i = 1; i <= n; ++i) {
    // A checkpoint takes the place of an event and counts towards n: 2,500 rows are 2,498 events
    // and 2 checkpoints.
    Value r = (i % 1000 == 0) ? w.checkpoint("2026-02-20T10:00:00Z") : event(i);
    if (i % 1000 == 0) {
      checkpoints.push_back(Value::object({{"id", r["id"]}}));
      last_checkpoint = r;
    }
    append_canonical(buf, chain_row(r));
    buf.push_back('\n');
    // Passes the buffer on once it exceeds 1 MiB, so memory use doesn't grow with the row text.
    // The hash and the zip must get the same bytes in the same order, or the manifest's digest
    // won't match the member.
    if (buf.size() > (1 << 20)) {
      sha.update(buf);
      z.write(buf);
      buf.clear();
    }
    // Moved only after the row has been written and any checkpoint noted. After the loop, last is
    // the head of the chain for the manifest.
    last = std::move(r);
  }
  // The rest that never reached the limit; for a small n this is all of the rows.
  sha.update(buf);
  z.write(buf);
  z.finish();
  Value m = Value::object({
      {"format", Value(BUNDLE_FORMAT)},
      {"created_at", Value("2026-03-01T12:00:00Z")},
      {"generator", Value("bench")},
      {"rows", Value::object({{"sha256", Value(sha.hex_final())}, {"count", Value(int64_t(n))}})},
      {"chain", Value::object({{"head_id", last["id"]}, {"head_hash", last["row_hash"]}})},
      {"checkpoints", checkpoints},
      {"archive",
       Value::object({{"segments", seals}, {"files", files}, {"missing", Value::array()}})},
      {"evidence", Value::object({{"files", Value::object()}})},
  });
  // Below 1,000 rows there is no checkpoint and so no anchor. It has to be set before signing, so
  // that the manifest is signed with it in place.
  if (!last_checkpoint.is_null())
    m.set("anchor", anchor_for(last_checkpoint, key, "2026-02-20T10:00:01Z"));
  m = sign_manifest(m, key, seed);
  z.add(std::string(MANIFEST_FILE), canonical(m));
  for (const auto& [name, bytes] : segment_files) z.add(name, bytes, false);
  // The archive must be complete before verify_bundle opens it by path.
  z.close();

  if (verify) {
    // The clock starts here, so generating the bundle is not part of the figure.
    auto t0 = std::chrono::steady_clock::now();
    BundleOptions o;
    o.key = key;
    BundleReport r = verify_bundle(out, o);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("verified %lld live rows in %.0f ms: %s, %lld findings\n", (long long)r.live_rows,
                ms, r.ok() ? "INTACT" : "FAILED", (long long)r.chain.finding_count);
    // Exit code 2 tells a failed check apart from the usage error's 1.
    return r.ok() ? 0 : 2;
  }
  return 0;
}
