/*
 * Reads and writes zip archives, with zlib doing the compression. The reader loads the central
 * directory once when constructed and keeps the descriptor open; member streams then read through
 * it at explicit offsets, so they share no file position. A stream compares size and CRC with the
 * directory when it reaches its end. The writer takes one member at a time through begin, write
 * and finish, patches the header after the data, and holds the directory in memory until close()
 * writes it. Failures are thrown as exceptions.
 */
#include "support/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/files.hpp"

namespace zarn::support {
namespace {

// Size of the compressed input buffer when reading and of the stack buffer for deflate output when
// writing.
constexpr size_t _CHUNK = 64 * 1024;
// Far beyond any archive we issue or read; keeps a forged directory size from
// becoming an allocation of its own choosing.
constexpr uint64_t _MAX_DIRECTORY = 64u << 20;
constexpr size_t _EOCD_SIZE = 22;
// The comment's length field has 16 bits, which bounds how far from the end of the file the end
// record can start.
constexpr size_t _MAX_COMMENT = 0xFFFF;

std::string _errno_text() {
  // Reads errno, so it must be called before anything else can change it.
  std::string s = std::strerror(errno);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Zip fields are little-endian. Building them from single bytes works for any host byte order and
// alignment; callers check the bounds first.
uint16_t _u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t _u32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t _u64(const unsigned char* p) { return uint64_t(_u32(p)) | (uint64_t(_u32(p + 4)) << 32); }

void _put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void _put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

ZipReader::ZipReader(const std::string& path) {
  fd_ = open_read(path);  // a FIFO is refused below, never waited on
  if (fd_ < 0) throw ZipError(_errno_text());
  struct stat st {};
  // A constructor that throws does not get its destructor run, so the descriptor has to be closed
  // here, and in the catch below for later failures.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw ZipError("not a regular file");
  }
  file_size_ = uint64_t(st.st_size);
  try {
    if (file_size_ < _EOCD_SIZE) throw ZipError("file is not a zip file");
    size_t tail_len = size_t(std::min<uint64_t>(file_size_, _EOCD_SIZE + _MAX_COMMENT));
    std::string tail(tail_len, '\0');
    pread_exact(file_size_ - tail_len, tail.data(), tail_len);
    auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    size_t pos = std::string::npos;
    // Searches backwards from the last place where a full 22-byte record fits, so the signature
    // nearest the end wins. The start is one higher because i-- lowers it before the body runs.
    for (size_t i = tail_len - _EOCD_SIZE + 1; i-- > 0;) {
      if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
        pos = i;
        break;
      }
    }
    if (pos == std::string::npos) throw ZipError("file is not a zip file");
    uint64_t eocd_at = file_size_ - tail_len + pos;
    const unsigned char* e = t + pos;
    uint64_t count = _u16(e + 10);
    uint64_t dir_size = _u32(e + 12);
    uint64_t dir_offset = _u32(e + 16);
    // A field with all bits set says that its real value is in the zip64 record.
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
      // zip64: the locator sits just before the classic end record.
      if (eocd_at < 20) throw ZipError("truncated zip64 end record");
      unsigned char loc[20];
      pread_exact(eocd_at - 20, reinterpret_cast<char*>(loc), 20);
      if (_u32(loc) != 0x07064b50) throw ZipError("zip64 end record locator missing");
      uint64_t rec_at = _u64(loc + 8);
      unsigned char rec[56];
      // Compared by subtraction, because rec_at comes from the file and rec_at + 56 could wrap
      // around. The directory's own bounds are tested the same way below.
      if (rec_at > file_size_ || file_size_ - rec_at < 56) throw ZipError("bad zip64 end record");
      pread_exact(rec_at, reinterpret_cast<char*>(rec), 56);
      if (_u32(rec) != 0x06064b50) throw ZipError("bad zip64 end record");
      count = _u64(rec + 32);
      dir_size = _u64(rec + 40);
      dir_offset = _u64(rec + 48);
    }
    if (dir_size > _MAX_DIRECTORY) throw ZipError("central directory too large");
    if (dir_offset > file_size_ || file_size_ - dir_offset < dir_size)
      throw ZipError("central directory lies outside the file");
    // An entry takes at least 46 bytes, so this bounds count before it reaches reserve(). The test
    // is slightly loose: 92 bytes let a count of 3 through, and the loop then throws at the third
    // entry.
    if (count > dir_size / 46 + 1) throw ZipError("central directory entry count is wrong");
    std::string dir(size_t(dir_size), '\0');
    pread_exact(dir_offset, dir.data(), dir.size());
    auto* d = reinterpret_cast<const unsigned char*>(dir.data());
    size_t at = 0;
    entries_.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
      // at never passes dir.size(), because the length test below comes before each advance, so
      // the subtraction cannot wrap.
      if (dir.size() - at < 46 || _u32(d + at) != 0x02014b50)
        throw ZipError("bad central directory entry");
      const unsigned char* h = d + at;
      ZipEntry z;
      z.flags = _u16(h + 8);
      z.method = _u16(h + 10);
      z.crc = _u32(h + 16);
      z.compressed_size = _u32(h + 20);
      z.size = _u32(h + 24);
      size_t name_len = _u16(h + 28), extra_len = _u16(h + 30), comment_len = _u16(h + 32);
      z.local_offset = _u32(h + 42);
      if (dir.size() - at - 46 < name_len + extra_len + comment_len)
        throw ZipError("bad central directory entry");
      z.name.assign(dir.data() + at + 46, name_len);
      const unsigned char* x = h + 46 + name_len;
      const unsigned char* x_end = x + extra_len;
      // The extra data is a row of records: id, length, content. A record that claims more than is
      // left ends the walk without an error.
      while (x_end - x >= 4) {
        uint16_t id = _u16(x), len = _u16(x + 2);
        if (x_end - x - 4 < len) break;
        if (id == 0x0001) {
          const unsigned char* f = x + 4;
          const unsigned char* f_end = f + len;
          // The zip64 record holds 8-byte values just for the fields that are all ones, in a fixed
          // order, so the order of the three calls matters. If local_offset alone is saturated,
          // the first two calls return without moving f and the third reads the first value.
          auto take = [&](uint64_t& field) {
            if (field != 0xFFFFFFFF) return;
            if (f_end - f < 8) throw ZipError("bad zip64 extra field");
            field = _u64(f);
            f += 8;
          };
          take(z.size);
          take(z.compressed_size);
          take(z.local_offset);
        }
        x += 4 + len;
      }
      at += 46 + name_len + extra_len + comment_len;
      // The index is the size before the push, and the name has to be used before z is moved from.
      // With duplicate names the later entry is the one find() returns, though both stay in
      // entries_.
      by_name_[z.name] = entries_.size();
      entries_.push_back(std::move(z));
    }
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns null for an unknown name. The pointer leads into entries_, so it must not outlive the
// reader.
const ZipEntry* ZipReader::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

void ZipReader::pread_exact(uint64_t offset, char* buf, size_t len) const {
  // pread may deliver less than asked or be interrupted, so the loop continues until len is used
  // up. A zero result means the file ends early, for example because it shrank after its size was
  // taken.
  while (len > 0) {
    ssize_t n = ::pread(fd_, buf, len, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ZipError(_errno_text());
    if (n == 0) throw ZipError("unexpected end of file");
    buf += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
}

std::string ZipReader::read_all(const ZipEntry& entry, uint64_t max) const {
  // The declared size is compared with the limit before it is used for the allocation.
  if (entry.size > max) throw ZipTooLarge(entry.name + ": larger than " + std::to_string(max));
  std::string out(size_t(entry.size), '\0');
  ZipMemberStream s(*this, entry);
  size_t got = 0;
  while (got < out.size()) {
    size_t n = s.read(out.data() + got, out.size() - got);
    if (n == 0) break;
    got += n;
  }
  char probe;
  // The stream runs its size and CRC checks in the read that finds the end, not in the one
  // returning the last byte. Without this extra read a member of exactly the right size would come
  // back unchecked, and so would an empty one.
  if (s.read(&probe, 1) != 0 || got != out.size())
    throw ZipDamaged(entry.name, "size differs from the directory's");
  return out;
}

struct ZipMemberStream::Impl {
  // Both are references: the reader and the entry must outlive the stream.
  const ZipReader& zip;
  const ZipEntry& entry;
  uint64_t in_pos = 0;   // next archive offset to read
  uint64_t in_left = 0;  // compressed bytes not yet read
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool done = false;
  // Set after inflateInit2 succeeds, so the destructor calls inflateEnd on an initialised z_stream
  // alone.
  bool inflating = false;
  z_stream z{};
  std::unique_ptr<char[]> in;

  Impl(const ZipReader& r, const ZipEntry& e) : zip(r), entry(e) {}
  ~Impl() {
    if (inflating) inflateEnd(&z);
  }

  [[noreturn]] void damaged(const std::string& why) { throw ZipDamaged(entry.name, why); }

  // done is set only when both checks pass, so a later read does not report a damaged member as a
  // normal end.
  void finish_checks() {
    if (produced != entry.size) damaged("size differs from the directory's");
    if (crc != entry.crc) damaged("bad CRC-32");
    done = true;
  }

  size_t fill() {
    // Bounded by in_left, so inflate never sees bytes beyond this member. Returns 0 when they are
    // used up.
    size_t n = size_t(std::min<uint64_t>(in_left, _CHUNK));
    if (n) zip.pread_exact(in_pos, in.get(), n);
    in_pos += n;
    in_left -= n;
    return n;
  }

  size_t read_stored(char* buf, size_t n) {
    size_t want = size_t(std::min<uint64_t>(n, in_left));
    // Nothing left to copy: the checks run now, one call after the last bytes were returned.
    if (want == 0) {
      finish_checks();
      return 0;
    }
    zip.pread_exact(in_pos, buf, want);
    in_pos += want;
    in_left -= want;
    produced += want;
    crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(buf), want));
    return want;
  }

  // Runs inflate into [buf, buf+n); returns bytes produced, sets *ended at stream end.
  size_t inflate_into(char* buf, size_t n, bool* ended) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = uInt(n);
    while (z.avail_out > 0) {
      // Refills only when the buffer is used up, since fill() overwrites it from the start.
      if (z.avail_in == 0) {
        size_t got = fill();
        z.next_in = reinterpret_cast<Bytef*>(in.get());
        z.avail_in = uInt(got);
      }
      uInt before_in = z.avail_in;
      uInt before_out = z.avail_out;
      int rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        *ended = true;
        break;
      }
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) damaged("bad deflate data");
      // inflate can return without an error and without moving. With no input left anywhere the
      // data is cut short, and with input it refuses it is bad; without these tests the loop would
      // spin forever.
      if (before_in == z.avail_in && before_out == z.avail_out) {
        if (z.avail_in == 0 && in_left == 0) damaged("truncated deflate data");
        if (z.avail_in > 0) damaged("bad deflate data");
      }
    }
    return n - z.avail_out;
  }

  size_t read_deflate(char* buf, size_t n) {
    if (stream_ended) {
      finish_checks();
      return 0;
    }
    // produced never exceeds entry.size, because output is capped at room below, so this cannot
    // wrap.
    uint64_t room = entry.size - produced;
    bool ended = false;
    if (room == 0) {
      // The declared size is reached: the stream must end without another byte.
      char extra;
      // zlib may not have read the end marker yet, so it runs once more with space for one byte.
      // If 10 bytes are declared and the stream holds 11, that byte is filled and the member is
      // refused; a zero result means the stream ended.
      if (inflate_into(&extra, 1, &ended) != 0) damaged("more data than the directory declares");
      finish_checks();
      return 0;
    }
    size_t got = inflate_into(buf, size_t(std::min<uint64_t>(n, room)), &ended);
    produced += got;
    crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(buf), got));
    if (ended) {
      stream_ended = true;
      // A return of 0 tells the caller that the member is over, so the checks cannot wait for
      // another call.
      if (got == 0) finish_checks();
    }
    return got;
  }
  bool stream_ended = false;
};

ZipMemberStream::ZipMemberStream(const ZipReader& zip, const ZipEntry& entry)
    : impl_(std::make_unique<Impl>(zip, entry)) {
  Impl& s = *impl_;
  if (entry.flags & 0x1) s.damaged("encrypted");
  if (entry.method != 0 && entry.method != 8)
    s.damaged("unsupported compression method " + std::to_string(entry.method));
  unsigned char h[30];
  if (entry.local_offset > zip.file_size() || zip.file_size() - entry.local_offset < 30)
    s.damaged("local header lies outside the file");
  zip.pread_exact(entry.local_offset, reinterpret_cast<char*>(h), 30);
  if (_u32(h) != 0x04034b50) s.damaged("bad local header");
  // The name and extra lengths are taken from the local header, because its extra data may differ
  // in length from the directory's.
  uint64_t data_at = entry.local_offset + 30 + _u16(h + 26) + _u16(h + 28);
  if (data_at > zip.file_size() || zip.file_size() - data_at < entry.compressed_size)
    s.damaged("member data lies outside the file");
  s.in_pos = data_at;
  s.in_left = entry.compressed_size;
  if (entry.method == 0) {
    // read_stored counts by compressed_size, so for stored data the two sizes have to agree.
    if (entry.compressed_size != entry.size) s.damaged("size differs from the directory's");
  } else {
    s.in = std::make_unique<char[]>(_CHUNK);
    // Negative window bits select raw deflate, with no zlib header or trailer, as zip members are
    // stored.
    if (inflateInit2(&s.z, -15) != Z_OK) throw ZipError("out of memory");
    s.inflating = true;
  }
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZipMemberStream::~ZipMemberStream() = default;

size_t ZipMemberStream::read(char* buf, size_t n) {
  Impl& s = *impl_;
  // Asking for 0 bytes returns 0 without running the checks, so that result does not mean the
  // member has ended.
  if (s.done || n == 0) return 0;
  if (s.entry.method == 0) return s.read_stored(buf, n);
  return s.read_deflate(buf, n);
}

// ---------------------------------------------------------------------------

struct ZipWriter::Impl {
  // Null once close() has closed the file, which makes a second close() do nothing.
  FILE* f = nullptr;
  std::string directory;
  uint16_t count = 0;
  // current member
  bool open = false;
  bool deflate = false;
  std::string name;
  // File offset of the current member's local header, needed to patch it and to fill in its
  // directory record.
  long header_at = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t csize = 0;
  z_stream z{};

  void put(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, f) != n) throw ZipError("write failed");
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
};

ZipWriter::ZipWriter(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->f = std::fopen(path.c_str(), "wb");
  if (!impl_->f) throw ZipError(path + ": " + std::strerror(errno));
}

ZipWriter::~ZipWriter() {
  // Releases resources but writes nothing further: unless close() ran, the file has no central
  // directory.
  if (impl_->open && impl_->deflate) deflateEnd(&impl_->z);
  if (impl_->f) std::fclose(impl_->f);
}

void ZipWriter::add(const std::string& name, std::string_view data, bool deflate) {
  begin(name, deflate);
  write(data);
  finish();
}

void ZipWriter::begin(const std::string& name, bool deflate) {
  Impl& w = *impl_;
  if (w.open) throw ZipError("member already open");
  w.open = true;
  w.deflate = deflate;
  w.name = name;
  w.crc = 0;
  w.size = w.csize = 0;
  // Must be taken before the header is written, since finish() seeks back to it.
  w.header_at = std::ftell(w.f);
  std::string h;
  _put32(h, 0x04034b50);
  _put16(h, 20);
  _put16(h, 0x0800);  // names are UTF-8
  _put16(h, deflate ? 8 : 0);
  _put16(h, 0);
  _put16(h, 0x21);  // 1980-01-01
  _put32(h, 0);     // crc, sizes: patched by finish()
  _put32(h, 0);
  _put32(h, 0);
  _put16(h, uint16_t(name.size()));
  _put16(h, 0);
  h += name;
  w.put(h);
  if (deflate) {
    w.z = z_stream{};
    if (deflateInit2(&w.z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ZipError("deflateInit2 failed");
  }
}

void ZipWriter::write(std::string_view data) {
  Impl& w = *impl_;
  if (!w.open) throw ZipError("no member open");
  // The CRC and size cover the data before compression; csize counts what goes into the file.
  w.crc = uint32_t(crc32_z(w.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  w.size += data.size();
  if (!w.deflate) {
    w.put(data.data(), data.size());
    w.csize += data.size();
    return;
  }
  char out[_CHUNK];
  // zlib's next_in is not const, but deflate does not write through it.
  w.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  w.z.avail_in = uInt(data.size());
  // Runs until the input is taken. zlib may still hold output back, which finish() drains.
  while (w.z.avail_in > 0) {
    w.z.next_out = reinterpret_cast<Bytef*>(out);
    w.z.avail_out = sizeof out;
    ::deflate(&w.z, Z_NO_FLUSH);
    size_t n = sizeof out - w.z.avail_out;
    w.put(out, n);
    w.csize += n;
  }
}

void ZipWriter::finish() {
  Impl& w = *impl_;
  if (!w.open) throw ZipError("no member open");
  if (w.deflate) {
    char out[_CHUNK];
    int rc;
    do {
      w.z.next_out = reinterpret_cast<Bytef*>(out);
      w.z.avail_out = sizeof out;
      // One call may fill the buffer before everything is out, so Z_FINISH is repeated until zlib
      // reports the end of the stream.
      rc = ::deflate(&w.z, Z_FINISH);
      size_t n = sizeof out - w.z.avail_out;
      w.put(out, n);
      w.csize += n;
    } while (rc != Z_STREAM_END);
    deflateEnd(&w.z);
  }
  // Cleared after deflateEnd, so the destructor does not release the state twice, and before the
  // size check, which can throw.
  w.open = false;
  // 0xFFFFFFFF is the zip64 mark, so 0xFFFFFFFE is the largest size a 32-bit field can state.
  if (w.size > 0xFFFFFFFEu || w.csize > 0xFFFFFFFEu) throw ZipError("member too large");
  long end = std::ftell(w.f);
  std::string patch;
  _put32(patch, w.crc);
  _put32(patch, uint32_t(w.csize));
  _put32(patch, uint32_t(w.size));
  // The CRC follows the signature (4 bytes) and five 16-bit fields, so 4 + 10 = 14. The patch has
  // the header's order: CRC, compressed size, size.
  std::fseek(w.f, w.header_at + 14, SEEK_SET);
  w.put(patch);
  // Returns to the end of the data, or the next member would overwrite this one.
  std::fseek(w.f, end, SEEK_SET);
  std::string& d = w.directory;
  _put32(d, 0x02014b50);
  _put16(d, 0x031E);  // made by Unix, 3.0
  _put16(d, 20);
  _put16(d, 0x0800);
  _put16(d, w.deflate ? 8 : 0);
  _put16(d, 0);
  _put16(d, 0x21);
  _put32(d, w.crc);
  _put32(d, uint32_t(w.csize));
  _put32(d, uint32_t(w.size));
  _put16(d, uint16_t(w.name.size()));
  _put16(d, 0);
  _put16(d, 0);
  _put16(d, 0);
  _put16(d, 0);
  // The high half of the external attributes holds the Unix mode: a regular file with permissions
  // 0644.
  _put32(d, 0100644u << 16);
  _put32(d, uint32_t(w.header_at));
  d += w.name;
  ++w.count;
}

void ZipWriter::close() {
  Impl& w = *impl_;
  if (!w.f) return;
  // A member left open is finished first, so that its record is in the directory written next.
  if (w.open) finish();
  long dir_at = std::ftell(w.f);
  w.put(w.directory);
  std::string e;
  _put32(e, 0x06054b50);
  _put16(e, 0);
  _put16(e, 0);
  // The count is written twice: entries on this disk, then entries in total.
  _put16(e, w.count);
  _put16(e, w.count);
  _put32(e, uint32_t(w.directory.size()));
  _put32(e, uint32_t(dir_at));
  _put16(e, 0);
  w.put(e);
  // fclose flushes buffered data, so a write error may first show here. f is set to null before
  // the throw because the stream is gone either way and the destructor must not close it again.
  if (std::fclose(w.f) != 0) {
    w.f = nullptr;
    throw ZipError("close failed");
  }
  w.f = nullptr;
}

}  // namespace zarn::support
