/*
 * Moves bytes between two threads through a queue of strings guarded by one mutex. write fills the
 * last piece and sleeps while buffered_ is at the limit; read empties the first and sleeps while
 * there is nothing to take. One condition variable serves both sides, so each change of state
 * wakes all waiters.
 */
#include "support/byte_pipe.hpp"

#include <algorithm>

namespace zarn::support {

BytePipe::BytePipe(std::size_t max_buffered) : max_(std::max(max_buffered, PIECE)) {}

void BytePipe::write(std::string_view bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!bytes.empty()) {
    cv_.wait(lock, [&] { return gone_ || buffered_ < max_; });
    if (gone_) return;
    if (pieces_.empty() || pieces_.back().size() >= PIECE) {
      pieces_.emplace_back();
      pieces_.back().reserve(PIECE);
    }
    std::string& back = pieces_.back();
    // The limit is checked before the append, so buffered_ can pass max_ by less than one piece.
    std::size_t n = std::min(bytes.size(), PIECE - back.size());
    back.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    buffered_ += n;
    cv_.notify_all();
  }
}

void BytePipe::close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

void BytePipe::abandon() {
  std::lock_guard<std::mutex> g(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

std::size_t BytePipe::read(char* dst, std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return abandoned_ || buffered_ > 0 || closed_; });
  // Tested before any copying, so bytes still buffered are not delivered once the writer has
  // abandoned them.
  if (abandoned_) throw Abandoned();
  std::size_t got = 0;
  while (got < n && !pieces_.empty()) {
    std::string& front = pieces_.front();
    std::size_t k = std::min(n - got, front.size() - front_at_);
    front.copy(dst + got, k, front_at_);
    got += k;
    front_at_ += k;
    // A piece the writer may still be filling stays until it is full or the data ends.
    if (front_at_ == front.size() && (pieces_.size() > 1 || front.size() >= PIECE || closed_)) {
      pieces_.pop_front();
      front_at_ = 0;
    } else if (front_at_ == front.size()) {
      break;
    }
  }
  buffered_ -= got;
  cv_.notify_all();
  return got;
}

void BytePipe::reader_gone() {
  std::lock_guard<std::mutex> g(mu_);
  gone_ = true;
  pieces_.clear();
  buffered_ = 0;
  cv_.notify_all();
}

}  // namespace zarn::support
