// Myers' O(ND) difference algorithm in its linear-space form (the middle snake
// found by a forward and a reverse search meeting), after trimming common
// prefixes and suffixes at every level.
#include "support/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace zarn::support {
namespace {

// Work allowed for one whole diff before costly sub-problems are replaced whole
// instead of searched: keeps a diff of two large unrelated texts from running
// for minutes. The result is still a correct edit script, only not minimal.
constexpr uint64_t WORK_BUDGET = 50'000'000;

class MyersSearch {
 public:
  MyersSearch(const std::vector<int>& a, const std::vector<int>& b, std::vector<Edit>& out)
      : a_(a), b_(b), out_(out) {}

  // Appends the script for a[a0,a1) and b[b0,b1) in order: common prefix, middle, common suffix.
  // Recursion relies on that order, since nothing sorts the edits afterwards.
  void run(size_t a0, size_t a1, size_t b0, size_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) keep(a0++, b0++);
    // The suffix is measured against the advanced a0 and b0, so it cannot overlap the prefix. For
    // a = [x] and b = [x, x] the prefix takes the only a line, s stays 0 and one insertion
    // remains.
    size_t s = 0;
    while (a1 - s > a0 && b1 - s > b0 && a_[a1 - s - 1] == b_[b1 - s - 1]) ++s;
    middle(a0, a1 - s, b0, b1 - s);
    for (size_t i = 0; i < s; ++i) keep(a1 - s + i, b1 - s + i);
  }

 private:
  void keep(size_t i, size_t j) { out_.push_back({Edit::Keep, i, j}); }

  void replace(size_t a0, size_t a1, size_t b0, size_t b1) {
    for (size_t i = a0; i < a1; ++i) out_.push_back({Edit::Delete, i, b0});
    for (size_t j = b0; j < b1; ++j) out_.push_back({Edit::Insert, a1, j});
  }

  void middle(size_t a0, size_t a1, size_t b0, size_t b1) {
    if (a0 == a1 || b0 == b1) return replace(a0, a1, b0, b1);
    size_t x = 0, y = 0;
    // A split at either corner would hand one of the two run calls the same ranges again and
    // recurse without end, so it is treated like a failed search.
    if (!bisect(a0, a1, b0, b1, x, y) || (x == a0 && y == b0) || (x == a1 && y == b1)) {
      return replace(a0, a1, b0, b1);
    }
    run(a0, x, b0, y);
    run(x, a1, y, b1);
  }

  // The point where a shortest edit path crosses the middle, as absolute
  // indices; false when the ranges share nothing or the budget ran out.
  bool bisect(size_t a0, size_t a1, size_t b0, size_t b1, size_t& sx, size_t& sy) {
    const int64_t n = static_cast<int64_t>(a1 - a0), m = static_cast<int64_t>(b1 - b0);
    // Each side searches about half the longest possible script. For two single, different lines
    // max_d is 1: round 0 moves neither search, the loop ends and the pair is replaced whole.
    const int64_t max_d = (n + m + 1) / 2;
    const int64_t off = max_d;
    const int64_t len = 2 * max_d + 2;
    // v1[off + k] holds the furthest x reached on diagonal k = x - y; v2 does the same for the
    // reverse search, counted from the ends. -1 marks a diagonal not yet reached.
    std::vector<int64_t> v1(static_cast<size_t>(len), -1), v2(static_cast<size_t>(len), -1);
    // Seeds diagonal 1 so that round 0, which takes its x from k + 1, starts at x = 0.
    v1[static_cast<size_t>(off + 1)] = 0;
    v2[static_cast<size_t>(off + 1)] = 0;
    const int64_t delta = n - m;
    // The parity of delta decides which search can detect the meeting: the forward one when it is
    // odd, the reverse one when it is even.
    const bool front = (delta % 2) != 0;
    int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](int64_t i) { return a_[a0 + static_cast<size_t>(i)]; };
    auto B = [&](int64_t j) { return b_[b0 + static_cast<size_t>(j)]; };
    for (int64_t d = 0; d < max_d; ++d) {
      // Tested once per round, so the count may run somewhat past the budget before the search
      // gives up.
      if (work_ > WORK_BUDGET) return false;
      for (int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const int64_t k1o = off + k1;
        // Chooses between a step down from diagonal k + 1 (an insertion, x unchanged) and a step
        // right from k - 1 (a deletion, x + 1), taking whichever gets further. At k = -d and k = d
        // only one neighbour is available.
        int64_t x1 =
            (k1 == -d || (k1 != d && v1[k1o - 1] < v1[k1o + 1])) ? v1[k1o + 1] : v1[k1o - 1] + 1;
        int64_t y1 = x1 - k1;
        const int64_t snake_from = x1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        work_ += 1 + static_cast<uint64_t>(x1 - snake_from);
        v1[k1o] = x1;
        // Past the right or bottom edge, the outermost diagonals are dropped from later rounds;
        // steps of 2 keep the parity of k.
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // Forward diagonal k1 is reverse diagonal delta - k1. The paths meet once the forward x
          // reaches n minus the reverse x.
          const int64_t k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && v2[k2o] != -1 && x1 >= n - v2[k2o]) {
            sx = a0 + static_cast<size_t>(x1);
            sy = b0 + static_cast<size_t>(y1);
            return true;
          }
        }
      }
      for (int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const int64_t k2o = off + k2;
        int64_t x2 =
            (k2 == -d || (k2 != d && v2[k2o - 1] < v2[k2o + 1])) ? v2[k2o + 1] : v2[k2o - 1] + 1;
        int64_t y2 = x2 - k2;
        const int64_t snake_from = x2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        work_ += 1 + static_cast<uint64_t>(x2 - snake_from);
        v2[k2o] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          // For a = [1, 2] and b = [2, 1], off is 2 and delta 0. In round 1 the reverse search on
          // k2 = -1 reaches x2 = 1; k1o is 3, where the forward search left x1 = 2, so y1 = 2 + 2
          // - 3 = 1. As 2 >= 2 - 1, the split is (2, 1): delete 1, keep 2, insert 1.
          const int64_t k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && v1[k1o] != -1) {
            const int64_t x1 = v1[k1o];
            const int64_t y1 = off + x1 - k1o;
            if (x1 >= n - x2) {
              sx = a0 + static_cast<size_t>(x1);
              sy = b0 + static_cast<size_t>(y1);
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<Edit>& out_;
  // Shared by the whole recursion and never reset: once over budget, each later bisect call fails
  // in its first round and its range is replaced whole.
  uint64_t work_ = 0;
};

// Deletions before insertions within every run of changes.
void _normalise(std::vector<Edit>& edits) {
  size_t i = 0;
  while (i < edits.size()) {
    if (edits[i].op == Edit::Keep) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < edits.size() && edits[j].op != Edit::Keep) ++j;
    // Stable, so deletions and insertions each keep their ascending line order. Moved edits keep
    // their indices, which is why only the index that matters for an edit's op should be read.
    std::stable_partition(edits.begin() + static_cast<std::ptrdiff_t>(i),
                          edits.begin() + static_cast<std::ptrdiff_t>(j),
                          [](const Edit& e) { return e.op == Edit::Delete; });
    i = j;
  }
}

struct Opcode {
  char tag;  // 'e' equal, 'c' change
  size_t i1, i2, j1, j2;
};

// Folds each unbroken run of keeps or of changes into one opcode, so the tags alternate. Delete,
// keep, insert gives c a[0,1) b[0,0), e a[1,2) b[0,1), c a[2,2) b[1,2).
std::vector<Opcode> _opcodes(const std::vector<Edit>& edits) {
  std::vector<Opcode> codes;
  size_t i = 0, j = 0, k = 0;
  while (k < edits.size()) {
    bool keep = edits[k].op == Edit::Keep;
    size_t i1 = i, j1 = j;
    while (k < edits.size() && (edits[k].op == Edit::Keep) == keep) {
      if (edits[k].op != Edit::Insert) ++i;
      if (edits[k].op != Edit::Delete) ++j;
      ++k;
    }
    codes.push_back({keep ? 'e' : 'c', i1, i, j1, j});
  }
  return codes;
}

// The range of a hunk side as unified diffs write it: "start,length", a
// single line as "start" alone, an empty side starting just before.
std::string _range(size_t start, size_t stop) {
  size_t beginning = start + 1;
  size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  // With start 4: stop 7 gives "5,3", stop 5 gives "5" and stop 4 gives "4,0".
  if (length == 0) beginning -= 1;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::vector<Edit> diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One map serves both texts, so two ids are equal exactly when the lines are, and the search
  // compares ints instead of strings.
  std::unordered_map<std::string, int> ids;
  auto intern = [&](const std::vector<std::string>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (const auto& l : lines)
      out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> ia = intern(a), ib = intern(b);
  std::vector<Edit> edits;
  edits.reserve(a.size() + b.size());
  MyersSearch(ia, ib, edits).run(0, ia.size(), 0, ib.size());
  _normalise(edits);
  return edits;
}

std::vector<std::string> unified_diff(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b, const std::string& from,
                                      const std::string& to, size_t context) {
  std::vector<Edit> edits = diff_lines(a, b);
  std::vector<Opcode> codes = _opcodes(edits);
  bool changed =
      std::any_of(codes.begin(), codes.end(), [](const Opcode& c) { return c.tag == 'c'; });
  if (!changed) return {};

  const size_t n = context;
  // Leading context keeps just its last n lines: ten equal lines with n = 3 become 7 to 10. The
  // test against n keeps the unsigned subtraction from wrapping.
  if (codes.front().tag == 'e') {
    auto& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    auto& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // With n = 3, an equal run of 7 lines closes this hunk with 3, skips 1 and opens the next with
    // 3; a run of 6 stays whole and joins both changes in one hunk.
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      // A moved-from vector has unspecified contents, so it is cleared before reuse.
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(group);

  std::vector<std::string> out{"--- " + from, "+++ " + to};
  for (const auto& g : groups) {
    if (g.size() == 1 && g[0].tag == 'e') continue;
    // Opcodes in a group are contiguous, so the first start and the last stop span the hunk on
    // both sides.
    out.push_back("@@ -" + _range(g.front().i1, g.back().i2) + " +" +
                  _range(g.front().j1, g.back().j2) + " @@");
    for (const auto& c : g) {
      if (c.tag == 'e') {
        for (size_t i = c.i1; i < c.i2; ++i) out.push_back(" " + a[i]);
        continue;
      }
      for (size_t i = c.i1; i < c.i2; ++i) out.push_back("-" + a[i]);
      for (size_t j = c.j1; j < c.j2; ++j) out.push_back("+" + b[j]);
    }
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    // After a final line feed, start equals the size and the loop ends: "a\n" and "a" both give
    // one line, while "a\n\nb" gives three.
    start = nl + 1;
  }
  return lines;
}

}  // namespace zarn::support
