#pragma once
/// Bytes handed from one thread to another through a bounded buffer, so a stage that
/// produces data (a download) and one that consumes it (a decryption) run at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn::support {

/// One writer, one reader. Memory is at most about max_buffered bytes: the writer waits
/// while the reader is that far behind.
class BytePipe {
 public:
  /// The writer gave up on the data: the reader's next read throws this.
  struct Abandoned : std::runtime_error {
    Abandoned() : std::runtime_error("the data was abandoned") {}
  };
  explicit BytePipe(std::size_t max_buffered = std::size_t{4} << 20);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  /// Writer: appends bytes, waiting for room; dropped once the reader has gone.
  void write(std::string_view bytes);
  /// Writer: the data ends; the reader gets what is left, then 0.
  void close();
  /// Writer: the data will not be whole; the reader's next read throws Abandoned.
  void abandon();

  /// Reader: up to n bytes into dst, waiting for some; 0 only at the end. Throws Abandoned.
  std::size_t read(char* dst, std::size_t n);
  /// Reader: reads no more; the writer's writes return at once from now on.
  void reader_gone();

 private:
  static constexpr std::size_t PIECE = std::size_t{256} << 10;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t front_at_ = 0;  // bytes of the front piece already read
  std::size_t buffered_ = 0;
  std::size_t max_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool gone_ = false;
};

}  // namespace zarn::support
