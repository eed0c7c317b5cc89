#pragma once
/// A small, bounded zip reader and writer on zlib (stored and deflate members, zip64 read).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn::support {

/// The archive's structure cannot be read (no end record, a directory out of bounds, …).
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A member's stored data cannot be read back: bad CRC-32, bad deflate data, a size other
/// than the directory's, the encrypted flag, an unsupported method.
struct ZipDamaged : ZipError {
  ZipDamaged(std::string member, const std::string& reason)
      : ZipError(member + ": " + reason), member(std::move(member)), reason(reason) {}
  std::string member;
  std::string reason;
};

/// More output than the caller's cap (the member is not damaged, just too large).
struct ZipTooLarge : ZipError {
  using ZipError::ZipError;
};

/// One member as the central directory describes it.
struct ZipEntry {
  std::string name;
  uint64_t compressed_size = 0;
  uint64_t size = 0;  ///< uncompressed, as declared
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t local_offset = 0;
};

class ZipReader;

/// Pull-reads one member's data, inflating as needed. The declared size is the cap on
/// output; at the end the CRC-32 and the size are checked (ZipDamaged otherwise).
class ZipMemberStream {
 public:
  ZipMemberStream(const ZipReader& zip, const ZipEntry& entry);
  ~ZipMemberStream();
  ZipMemberStream(const ZipMemberStream&) = delete;
  ZipMemberStream& operator=(const ZipMemberStream&) = delete;
  /// Up to n bytes into buf; 0 only at the (verified) end of the member.
  size_t read(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A zip archive opened for reading. The whole central directory is read at open time
/// (bounded), so every member's size is known before any data is touched.
class ZipReader {
 public:
  /// Opens path. Throws ZipError with a reason on a file that is not a readable zip.
  explicit ZipReader(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// Every member in directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  /// The member of that exact name (the last one when a name repeats), or nullptr.
  const ZipEntry* find(std::string_view name) const;
  /// The whole member; ZipTooLarge when its declared size exceeds max.
  std::string read_all(const ZipEntry& entry, uint64_t max) const;

  /// Reads len bytes at offset of the archive file (ZipError when short).
  void pread_exact(uint64_t offset, char* buf, size_t len) const;
  uint64_t file_size() const { return file_size_; }

 private:
  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
};

/// Writes a zip archive member by member (stored or deflate; no zip64: members and the
/// archive stay under 4 GiB). For tests and benchmarks.
class ZipWriter {
 public:
  /// Creates (truncates) path. Throws ZipError.
  explicit ZipWriter(const std::string& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// A whole member at once.
  void add(const std::string& name, std::string_view data, bool deflate = true);
  /// Starts a member written in pieces with write(); finish() ends it.
  void begin(const std::string& name, bool deflate = true);
  void write(std::string_view data);
  void finish();
  /// Writes the central directory and closes the file.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::support
