// The bounded zip reader: directory, stored and deflate members, damage as typed errors.
#include <gtest/gtest.h>

#include "support/testbench.hpp"
#include "support/zip.hpp"

namespace zarn::support {
namespace {

using zarn::testing::slurp;
using zarn::testing::spit;

// Reads a whole member through a buffer of the given size until read returns 0. A read may fill
// only part of the buffer, so just the n bytes returned are appended.
std::string read_stream(const ZipReader& z, const ZipEntry& e, size_t chunk) {
  ZipMemberStream s(z, e);
  std::string out, buf(chunk, '\0');
  while (size_t n = s.read(buf.data(), buf.size())) out.append(buf.data(), n);
  return out;
}

// Offsets of the first central directory entry and local header (members in order).
size_t central_at(const std::string& zip) { return zip.find("PK\x01\x02"); }

class ZipTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer uses it; members are initialized in the
  // order of declaration.
  testing::TempDir dir;
  std::string path = dir / "a.zip";
  // Comes to 2,288,890 bytes, more than the largest chunk used below (1 MiB), so even that chunk
  // size needs several reads.
  std::string big = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();

  // Writes four members whose order the tests rely on when they index entries(). Members are added
  // whole with add, or in pieces with begin, write and finish; close comes last.
  void write_sample() {
    ZipWriter w(path);
    w.add("stored.txt", "hello, world", false);
    w.add("deflated.txt", big, true);
    w.begin("pieces.bin", true);
    w.write("abc");
    w.write(std::string(100000, 'x'));
    w.finish();
    w.add("empty", "", true);
    w.close();
  }
};

TEST_F(ZipTest, ListsMembersWithSizesAndReadsThemBack) {
  write_sample();
  ZipReader z(path);
  ASSERT_EQ(z.entries().size(), 4u);
  EXPECT_EQ(z.entries()[0].name, "stored.txt");
  // In the zip format method 0 is stored and method 8 is deflate.
  EXPECT_EQ(z.entries()[0].method, 0);
  EXPECT_EQ(z.entries()[1].method, 8);
  EXPECT_EQ(z.entries()[1].size, big.size());
  EXPECT_LT(z.entries()[1].compressed_size, big.size());
  EXPECT_EQ(z.read_all(*z.find("stored.txt"), 100), "hello, world");
  // The cap equals the member's size here, so a size exactly at the cap is allowed.
  EXPECT_EQ(z.read_all(*z.find("deflated.txt"), big.size()), big);
  EXPECT_EQ(z.read_all(*z.find("pieces.bin"), 1 << 20), "abc" + std::string(100000, 'x'));
  EXPECT_EQ(z.read_all(*z.find("empty"), 0), "");
  EXPECT_EQ(z.find("nope"), nullptr);
  for (size_t chunk : {1u, 7u, 4096u, 1u << 20})
    EXPECT_EQ(read_stream(z, *z.find("deflated.txt"), chunk), big) << chunk;
}

TEST_F(ZipTest, SystemUnzipReadsWhatTheWriterWrites) {
  if (!testing::have_program("unzip")) GTEST_SKIP() << "unzip is not installed";
  write_sample();
  // The / binds tighter than +, so dir / "out" is joined first. The -p option sends the member's
  // bytes to standard output.
  std::string cmd = "unzip -p '" + path + "' deflated.txt > '" + dir / "out" + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(dir / "out"), big);
}

TEST_F(ZipTest, ReadAllRefusesADeclaredSizeAboveTheCapBeforeInflating) {
  write_sample();
  ZipReader z(path);
  EXPECT_THROW(z.read_all(*z.find("deflated.txt"), 1000), ZipTooLarge);
}

TEST_F(ZipTest, NotAZip) {
  // Longer than the 22-byte end record, so it fails for lack of a signature and not for its
  // length. The empty file covers the short case.
  spit(path, "this is not a zip file at all, just text that is long enough");
  EXPECT_THROW(ZipReader{path}, ZipError);
  spit(path, "");
  EXPECT_THROW(ZipReader{path}, ZipError);
  EXPECT_THROW(ZipReader{dir / "missing.zip"}, ZipError);
}

TEST_F(ZipTest, DirectoryOutsideTheFileIsAnError) {
  write_sample();
  std::string zip = slurp(path);
  size_t eocd = zip.rfind("PK\x05\x06");
  // The offset is four little-endian bytes at 16 to 19. Setting the lowest and the highest gives
  // at least 0x7f0000ff, about 2 GB, far past the end of the file.
  zip[eocd + 16] = '\xff';  // central directory offset
  zip[eocd + 19] = '\x7f';
  spit(path, zip);
  EXPECT_THROW(ZipReader{path}, ZipError);
}

// One way to break an archive: apply edits the bytes in place, given the offsets of the central
// entry and the local header, and reason is the exact text expected.
struct Damage {
  const char* name;
  std::function<void(std::string&, size_t cd, size_t local)> apply;
  const char* reason;
};

class ZipDamageTest : public ZipTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ZipDamageTest, DamagedMemberIsATypedError) {
  {
    ZipWriter w(path);
    w.add("m", big, true);
    w.close();
  }
  std::string zip = slurp(path);
  // The only member starts the file, so its local header is at offset 0.
  GetParam().apply(zip, central_at(zip), 0);
  spit(path, zip);
  // Opened outside the try block: the directory must still load, and the damage must show only
  // when the member is read.
  ZipReader z(path);
  try {
    read_stream(z, z.entries().at(0), 65536);
    FAIL() << "no error";
  } catch (const ZipDamaged& e) {
    EXPECT_EQ(e.member, "m");
    EXPECT_EQ(e.reason, GetParam().reason);
  }
}

// Offsets within a central entry: flags at 8 (bit 0 means encrypted), method at 10, CRC-32 at 16,
// compressed size at 20, full size at 24. The size 2,288,890 is 0x22ECFA, so flipping 0x10
// declares 16 bytes too few, and setting byte 27 to 1 adds 16,777,216.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipDamageTest,
    ::testing::Values(
        Damage{"BadCrc", [](std::string& z, size_t cd, size_t) { z[cd + 16] ^= 1; }, "bad CRC-32"},
        Damage{"Encrypted", [](std::string& z, size_t cd, size_t) { z[cd + 8] |= 1; }, "encrypted"},
        Damage{"UnsupportedMethod", [](std::string& z, size_t cd, size_t) { z[cd + 10] = 12; },
               "unsupported compression method 12"},
        Damage{"BadDeflateData",
               [](std::string& z, size_t, size_t) {
                 // The local header takes 30 bytes and the name "m" one more, so without an extra
                 // field these bytes lie inside the compressed data.
                 for (size_t i = 40; i < 60; ++i) z[i] = '\xff';
               },
               "bad deflate data"},
        Damage{"DeclaredSizeTooSmall",
               [](std::string& z, size_t cd, size_t) { z[cd + 24] ^= 0x10; },
               "more data than the directory declares"},
        Damage{"DeclaredSizeTooLarge", [](std::string& z, size_t cd, size_t) { z[cd + 27] = 1; },
               "size differs from the directory's"},
        Damage{"TruncatedData",
               [](std::string& z, size_t cd, size_t) {
                 // Claim less compressed data than there is: the stream ends early.
                 z[cd + 21] = 0;
                 // With the upper three bytes cleared, the declared compressed size is at most 255
                 // bytes.
                 z[cd + 22] = 0;
                 z[cd + 23] = 0;
               },
               "truncated deflate data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipTest, LastOfARepeatedNameWins) {
  ZipWriter w(path);
  // Both members are written under one name, and find must return the later one.
  w.add("x", "first");
  w.add("x", "second");
  w.close();
  ZipReader z(path);
  EXPECT_EQ(z.read_all(*z.find("x"), 100), "second");
}

}  // namespace
}  // namespace zarn::support
