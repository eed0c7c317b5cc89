// Handing bytes from one thread to another through a bounded buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/byte_pipe.hpp"

namespace zarn::support {
namespace {

// Everything written arrives once, in order, whatever the sizes of the writes and reads,
// with the writer far ahead of a small buffer.
TEST(BytePipe, DeliversEveryByteInOrder) {
  std::string data;
  for (int i = 0; i < 1'500'000; ++i) data += static_cast<char>('a' + i * 7 % 26);
  struct Case {
    std::size_t max_buffered, write, read;
  };
  const std::vector<Case> cases = {
      {.max_buffered = 1, .write = 1000, .read = 4099},
      {.max_buffered = 1 << 20, .write = 300'000, .read = 65'536},
      {.max_buffered = 1 << 20, .write = 3, .read = 1 << 20},
      {.max_buffered = 4 << 20, .write = 1'500'000, .read = 100'003},
  };
  for (const Case& c : cases) {
    BytePipe pipe(c.max_buffered);
    std::thread writer([&] {
      for (std::size_t at = 0; at < data.size(); at += c.write) {
        pipe.write(std::string_view(data).substr(at, c.write));
      }
      pipe.close();
    });
    std::string got;
    std::vector<char> buf(c.read);
    while (std::size_t n = pipe.read(buf.data(), buf.size())) got.append(buf.data(), n);
    writer.join();
    EXPECT_EQ(got.size(), data.size()) << c.write << "/" << c.read;
    EXPECT_TRUE(got == data) << c.write << "/" << c.read;
  }
}

// A reader waiting for more learns that none will come; a writer whose reader left is
// never held up by the full buffer.
TEST(BytePipe, AbandoningAndLeavingReleaseTheOtherSide) {
  BytePipe abandoned;
  abandoned.write("abc");
  char buf[16];
  EXPECT_EQ(abandoned.read(buf, sizeof buf), 3u);
  std::thread reader([&] {
    char more[16];
    EXPECT_THROW(abandoned.read(more, sizeof more), BytePipe::Abandoned);
  });
  abandoned.abandon();
  reader.join();

  BytePipe gone(1);
  gone.reader_gone();
  gone.write(std::string(10'000'000, 'x'));  // returns at once: nobody reads
  gone.close();
  EXPECT_EQ(gone.read(buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace zarn::support
