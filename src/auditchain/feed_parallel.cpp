// Feeding a rows file with its lines parsed and hashed on worker threads. One thread reads
// (unpacking and hashing the file), workers parse and hash batches of lines, and the
// caller's thread feeds the batches to the checker strictly in file order, so the walk and
// its findings are those of the one-thread feed.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "auditchain/checker.hpp"
#include "auditchain/json_read.hpp"

namespace zarn::auditchain {
namespace {

// Text per batch: large enough that the lock is taken rarely, small enough that the
// batches in flight stay a few MiB once parsed.
constexpr size_t BATCH_BYTES = size_t{64} * 1024;

struct Line {
  int64_t number;
  size_t offset, size;
  bool too_long;
};

struct Prepared {
  int64_t number = 0;
  bool is_row = false;
  bool content_matches = false;
  Value row;
};

struct Batch {
  std::string text;
  std::vector<Line> lines;
  std::vector<Prepared> out;
  bool ready = false;
};

class Pipeline {
 public:
  Pipeline(LineReader& reader, unsigned workers) : reader_(reader), slots_(2 * workers + 2) {
    threads_.emplace_back([this] { read(); });
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The next batch in file order, parsed; nullptr at the end. Rethrows the reader's failure.
  Batch* next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] {
      return error_ || (consumed_ < produced_ && slot(consumed_).ready) ||
             (read_done_ && consumed_ == produced_);
    });
    if (error_) std::rethrow_exception(error_);
    if (consumed_ == produced_) return nullptr;
    Batch* b = &slot(consumed_);
    b->ready = false;
    return b;
  }
  // The batch next() gave has been fed.
  void done() {
    {
      std::lock_guard lock(m_);
      ++consumed_;
    }
    cv_.notify_all();  // its slot is free for the reader
  }

 private:
  Batch& slot(size_t seq) { return slots_[seq % slots_.size()]; }

  void read() {
    try {
      int64_t number = 0;
      std::string_view text;
      bool too_long = false;
      bool more = reader_.next_line(number, text, too_long);
      while (more) {
        Batch* b;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return stop_ || produced_ - consumed_ < slots_.size(); });
          if (stop_) return;
          b = &slot(produced_);
        }
        b->text.clear();
        b->lines.clear();
        // A batch holds at least one line, however long.
        do {
          b->lines.push_back({number, b->text.size(), text.size(), too_long});
          b->text.append(text);
          more = reader_.next_line(number, text, too_long);
        } while (more && b->text.size() < BATCH_BYTES);
        {
          std::lock_guard lock(m_);
          ++produced_;
        }
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(m_);
      if (!error_) error_ = std::current_exception();
    }
    {
      std::lock_guard lock(m_);
      read_done_ = true;
    }
    cv_.notify_all();
  }

  void work() {
    try {
      work_batches();
    } catch (...) {
      {
        std::lock_guard lock(m_);
        if (!error_) error_ = std::current_exception();
      }
      cv_.notify_all();
    }
  }

  void work_batches() {
    while (true) {
      Batch* b;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || claimed_ < produced_ || read_done_; });
        if (stop_ || (claimed_ == produced_ && read_done_)) return;
        if (claimed_ == produced_) continue;
        b = &slot(claimed_++);
      }
      prepare(*b);
      {
        std::lock_guard lock(m_);
        b->ready = true;
      }
      cv_.notify_all();
    }
  }

  static void prepare(Batch& b) {
    b.out.resize(b.lines.size());
    for (size_t i = 0; i < b.lines.size(); ++i) {
      const Line& l = b.lines[i];
      Prepared& p = b.out[i];
      p.number = l.number;
      p.is_row = !l.too_long &&
                 try_parse_json(std::string_view(b.text).substr(l.offset, l.size), p.row) &&
                 _as_row(p.row).has_value();
      p.content_matches = p.is_row && row_content_checked(p.row) && row_content_matches(p.row);
    }
  }

  LineReader& reader_;
  std::vector<Batch> slots_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t produced_ = 0, claimed_ = 0, consumed_ = 0;
  bool read_done_ = false, stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

void feed_all_parallel(ChainCheck& check, LineReader& reader, std::string_view file,
                       unsigned workers) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
  Pipeline pipeline(reader, workers);
  while (Batch* b = pipeline.next()) {
    for (const Prepared& p : b->out) {
      if (p.is_row)
        check.feed(p.row, p.content_matches);
      else
        feed_value(check, p.number, Value(), file);
    }
    pipeline.done();
  }
}

}  // namespace zarn::auditchain
