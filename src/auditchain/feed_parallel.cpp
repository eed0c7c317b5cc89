// Feeding a rows file or a segment with its lines parsed and hashed on worker threads. One
// thread reads (unpacking and hashing the file), workers parse and hash batches of lines,
// and the caller's thread feeds the batches to the checker strictly in file order, so the
// walk and its findings are those of the one-thread feed.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "auditchain/checker.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/segment.hpp"

namespace zarn::auditchain {
namespace {

// Text per batch: large enough that the lock is taken rarely, small enough that the
// batches in flight stay a few MiB once parsed.
constexpr size_t BATCH_BYTES = size_t{64} * 1024;
// Lines per batch, whatever their length: a parsed line costs a few hundred bytes, so the
// batches in flight stay near 25 MiB however short the lines (fewer lines per batch cost
// more time in hand-overs than they save in memory).
constexpr size_t BATCH_LINES = 8192;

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
  std::string fault;  // a segment line that cannot be read: why
};

// Where the lines come from, and how a line that is no JSON row counts: in a rows file it
// is a finding and the walk goes on; in a segment it is a fault of the file's shape.
using NextLine = std::function<bool(int64_t& number, std::string_view& text, bool& too_long)>;
enum class Lines { Rows, Segment };

struct Batch {
  std::string text;
  std::vector<Line> lines;
  std::vector<Prepared> out;
  bool ready = false;
};

class Pipeline {
 public:
  Pipeline(NextLine next_line, Lines kind, unsigned workers)
      : next_line_(std::move(next_line)), kind_(kind), slots_(2 * workers + 2) {
    threads_.emplace_back([this] { read(); });
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake_all();
    for (std::thread& t : threads_) t.join();
  }

  // The next batch in file order, parsed; nullptr at the end. Rethrows the reader's failure.
  Batch* next() {
    std::unique_lock lock(m_);
    ready_cv_.wait(lock, [&] {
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
    space_cv_.notify_one();  // its slot is free for the reader
  }

 private:
  Batch& slot(size_t seq) { return slots_[seq % slots_.size()]; }

  void wake_all() {
    space_cv_.notify_all();
    work_cv_.notify_all();
    ready_cv_.notify_all();
  }

  void read() {
    try {
      int64_t number = 0;
      std::string_view text;
      bool too_long = false;
      bool more = next_line_(number, text, too_long);
      while (more) {
        Batch* b;
        {
          std::unique_lock lock(m_);
          space_cv_.wait(lock, [&] { return stop_ || produced_ - consumed_ < slots_.size(); });
          if (stop_) return;
          b = &slot(produced_);
        }
        b->text.clear();
        b->lines.clear();
        // A batch holds at least one line, however long.
        do {
          b->lines.push_back({number, b->text.size(), text.size(), too_long});
          b->text.append(text);
          more = next_line_(number, text, too_long);
        } while (more && b->text.size() < BATCH_BYTES && b->lines.size() < BATCH_LINES);
        {
          std::lock_guard lock(m_);
          ++produced_;
        }
        work_cv_.notify_one();
      }
    } catch (...) {
      std::lock_guard lock(m_);
      if (!error_) error_ = std::current_exception();
    }
    {
      std::lock_guard lock(m_);
      read_done_ = true;
    }
    wake_all();
  }

  void work() {
    try {
      work_batches();
    } catch (...) {
      {
        std::lock_guard lock(m_);
        if (!error_) error_ = std::current_exception();
      }
      wake_all();
    }
  }

  void work_batches() {
    while (true) {
      Batch* b;
      {
        std::unique_lock lock(m_);
        work_cv_.wait(lock, [&] { return stop_ || claimed_ < produced_ || read_done_; });
        if (stop_ || (claimed_ == produced_ && read_done_)) return;
        if (claimed_ == produced_) continue;
        b = &slot(claimed_++);
      }
      prepare(*b);
      {
        std::lock_guard lock(m_);
        b->ready = true;
      }
      ready_cv_.notify_one();  // only the caller's thread waits for a ready batch
    }
  }

  void prepare(Batch& b) const {
    b.out.resize(b.lines.size());
    for (size_t i = 0; i < b.lines.size(); ++i) {
      const Line& l = b.lines[i];
      Prepared& p = b.out[i];
      std::string_view text = std::string_view(b.text).substr(l.offset, l.size);
      p.number = l.number;
      p.fault.clear();
      if (kind_ == Lines::Rows) {
        p.is_row = !l.too_long && try_parse_json(text, p.row) && _as_row(p.row).has_value();
      } else if (l.too_long) {
        p.fault = SegmentReader::too_long_message(l.number);
        p.is_row = false;
      } else {
        try {
          p.row = parse_json(text);
          p.is_row = _as_row(p.row).has_value();
        } catch (const JsonReadError& e) {
          p.fault = SegmentReader::not_json_message(l.number, e.what());
          p.is_row = false;
        }
      }
      p.content_matches = p.is_row && row_content_checked(p.row) && row_content_matches(p.row);
    }
  }

  NextLine next_line_;
  Lines kind_;
  std::vector<Batch> slots_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  // Each kind of waiter has its own, so a hand-over wakes one thread, not all of them.
  std::condition_variable space_cv_, work_cv_, ready_cv_;
  size_t produced_ = 0, claimed_ = 0, consumed_ = 0;
  bool read_done_ = false, stop_ = false;
  std::exception_ptr error_;
};

unsigned _workers(unsigned asked) {
  return asked ? asked : std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
}

}  // namespace

void feed_all_parallel(ChainCheck& check, LineReader& reader, std::string_view file,
                       unsigned workers) {
  Pipeline pipeline([&](int64_t& number, std::string_view& text,
                        bool& too_long) { return reader.next_line(number, text, too_long); },
                    Lines::Rows, _workers(workers));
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

int64_t feed_segment_parallel(ChainCheck& check, SegmentReader& segment, std::string_view file,
                              unsigned workers) {
  int64_t rows = 0;
  std::string fault;
  {
    Pipeline pipeline(
        [&](int64_t& number, std::string_view& text, bool& too_long) {
          if (segment.next_line(number, text, too_long)) return true;
          segment.finish();
          return false;
        },
        Lines::Segment, _workers(workers));
    while (Batch* b = pipeline.next()) {
      // After the first line that cannot be read nothing more is fed: the segment fails.
      for (const Prepared& p : b->out) {
        if (!fault.empty()) break;
        if (!p.fault.empty()) {
          fault = p.fault;
        } else if (p.is_row) {
          ++rows;
          check.feed(p.row, p.content_matches);
        } else {
          feed_value(check, 1 + ++rows, p.row, file);
        }
      }
      pipeline.done();
    }
  }
  if (!fault.empty()) segment.fail_line(std::move(fault));
  return rows;
}

}  // namespace zarn::auditchain
