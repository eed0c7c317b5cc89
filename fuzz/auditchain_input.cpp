// libFuzzer: the row reader, read_segment, the manifest path and whole bundles (zip
// reader included). The first byte picks the path; every fault must be a finding or a
// clean error, never a crash or a runaway allocation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "auditchain/attestation.hpp"
#include "auditchain/bundle.hpp"
#include "auditchain/checker.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/report.hpp"
#include "auditchain/segment.hpp"
#include "support/zip.hpp"

using namespace zarn::auditchain;

namespace {

void rows(std::string_view data) {
  size_t at = 0;
  Sha256 sha;
  LineReader lines(
      [&](char* buf, size_t n) {
        size_t k = std::min(n, data.size() - at);
        std::memcpy(buf, data.data() + at, k);
        at += k;
        return k;
      },
      sha, 1 << 16);
  ChainCheck check(Value(GENESIS), std::string_view("fuzz-key"));
  _feed_all(check, lines, ROWS_FILE);
  pretty_json(report_value(BundleReport{check.report()}));
}

void segment(std::string_view data) {
  try {
    SegmentContent c = read_segment(data, 1 << 20);
    ChainCheck check(Value(), std::nullopt);
    _feed_all(check, c.rows, 2, "segment");
    check.report();
  } catch (const SegmentError&) {
  }
}

void verify(const std::string& path) {
  BundleOptions o;
  o.max_member = 1 << 20;
  o.max_manifest = 1 << 20;
  try {
    BundleReport r = verify_bundle(path, o);
    report_text(r, path, false, false);
  } catch (const BundleError&) {
  }
}

// The manifest path: the bytes as the manifest of a bundle whose rows file is empty, and
// as an attestation to check on its own.
void manifest(std::string_view data) {
  Value m;
  if (!try_parse_json(data, m)) return;
  check_attestation(m, m.get("keys"));
  int fd = memfd_create("bundle", 0);
  if (fd < 0) return;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    zarn::support::ZipWriter zip(path);
    zip.add("manifest.json", data, false);
    zip.add("audit.jsonl", "", false);
    zip.close();
  }
  verify(path);
  close(fd);
}

void bundle(std::string_view data) {
  int fd = memfd_create("bundle", 0);
  if (fd < 0) return;
  if (write(fd, data.data(), data.size()) == ssize_t(data.size()))
    verify("/proc/self/fd/" + std::to_string(fd));
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 4) {
    case 0:
      rows(data);
      break;
    case 1:
      segment(data);
      break;
    case 2:
      manifest(data);
      break;
    default:
      bundle(data);
      break;
  }
  return 0;
}
