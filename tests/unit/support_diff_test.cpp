/*
 * Checks line diffs at three levels: the edit script, the unified text made for readers, and the
 * splitting of text into lines. Scripts are judged by replaying them, which must turn the first
 * input into the second, and on small inputs also by comparing the number of kept lines with a
 * separately computed optimum. Unified output is compared line by line with written-out hunks,
 * which fix the header numbers, the context and when neighbouring changes share a hunk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/diff.hpp"

namespace zarn::support {
namespace {

using Lines = std::vector<std::string>;
using ::testing::ElementsAreArray;

// Both ends are included, so numbers(1, 10) has ten lines.
Lines numbers(int from, int to) {
  Lines out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Replays an edit script; any index out of order or a kept line that differs fails.
Lines replay(const Lines& a, const Lines& b, const std::vector<Edit>& edits, size_t& kept) {
  Lines out;
  // i and j are the next unused lines of a and b. A kept line advances both, a deletion only i and
  // an insertion only j.
  size_t i = 0, j = 0;
  kept = 0;
  for (const auto& e : edits) {
    switch (e.op) {
      case Edit::Keep:
        EXPECT_EQ(e.a_index, i);
        EXPECT_EQ(e.b_index, j);
        EXPECT_EQ(a.at(e.a_index), b.at(e.b_index));
        out.push_back(a[i]);
        ++i, ++j, ++kept;
        break;
      case Edit::Delete:
        EXPECT_EQ(e.a_index, i);
        ++i;
        break;
      case Edit::Insert:
        EXPECT_EQ(e.b_index, j);
        out.push_back(b.at(j));
        ++j;
        break;
    }
  }
  // Leftover lines of a would not show in the result, so a script that forgets a deletion at the
  // end is caught only here.
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return out;
}

// t[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
// extra row and column stay zero for empty rests, and walking backwards means the entries needed
// are already filled. For {a, b} and {b} it gives 1.
size_t lcs(const Lines& a, const Lines& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

TEST(DiffLines, RandomPairsReplayAndAreMinimal) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Odd rounds draw from four letters and even ones from ten. Few letters mean many equal lines
    // and so many competing alignments. A length of 0 brings in empty inputs.
    std::uniform_int_distribution<int> len(0, 30), sym(0, round % 2 ? 3 : 9);
    Lines a, b;
    for (int n = len(rng); n > 0; --n)
      a.push_back(std::string(1, static_cast<char>('a' + sym(rng))));
    for (int n = len(rng); n > 0; --n)
      b.push_back(std::string(1, static_cast<char>('a' + sym(rng))));
    auto edits = diff_lines(a, b);
    size_t kept = 0;
    EXPECT_EQ(replay(a, b, edits, kept), b);
    // Script length is the sizes of a and b minus twice the kept lines, so keeping the most means
    // editing the least: sizes 5 and 4 with 3 kept leave 3 edits.
    EXPECT_EQ(kept, lcs(a, b)) << "round " << round;
    // Within a run of changes, deletions come first.
    for (size_t k = 1; k < edits.size(); ++k)
      EXPECT_FALSE(edits[k - 1].op == Edit::Insert && edits[k].op == Edit::Delete);
  }
}

TEST(DiffLines, LargeUnrelatedInputsStillGiveACorrectScript) {
  Lines a, b;
  for (int i = 0; i < 20000; ++i) {
    // Neither multiplier shares a factor with 20000, so both lists hold the same 20000 distinct
    // lines in different orders. The largest product, 19999 * 104729, still fits in a 32-bit int;
    // a count much higher would overflow.
    a.push_back("a" + std::to_string(i * 7919 % 20000));
    b.push_back("a" + std::to_string(i * 104729 % 20000));
  }
  auto edits = diff_lines(a, b);
  size_t kept = 0;
  // Only correctness is asked for here. The table in lcs would need about 400 million entries at
  // this size.
  EXPECT_EQ(replay(a, b, edits, kept), b);
}

struct UnifiedCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  Lines a, b;
  // Empty for equal inputs: then not even the two file headers are expected.
  Lines want;
};

class Unified : public ::testing::TestWithParam<UnifiedCase> {};

TEST_P(Unified, MatchesTheStandardForm) {
  const auto& c = GetParam();
  EXPECT_THAT(unified_diff(c.a, c.b, "L (server)", "L (file)"), ElementsAreArray(c.want));
}

Lines with_16x() {
  Lines b = numbers(1, 20);
  // Index 2 holds "3". Once it is gone, index 15 holds "17", so "16x" lands between 16 and 17 and
  // the list has 20 lines again.
  b.erase(b.begin() + 2);
  b.insert(b.begin() + 15, "16x");
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unified,
    ::testing::Values(
        UnifiedCase{"equal", {"a", "b"}, {"a", "b"}, {}}, UnifiedCase{"both_empty", {}, {}, {}},
        UnifiedCase{"replace_middle",
                    {"a", "b", "c"},
                    {"a", "x", "c"},
                    {"--- L (server)", "+++ L (file)", "@@ -1,3 +1,3 @@", " a", "-b", "+x", " c"}},
        UnifiedCase{"create",
                    {},
                    {"x", "y"},
                    {"--- L (server)", "+++ L (file)", "@@ -0,0 +1,2 @@", "+x", "+y"}},
        UnifiedCase{"remove_all",
                    {"x", "y"},
                    {},
                    {"--- L (server)", "+++ L (file)", "@@ -1,2 +0,0 @@", "-x", "-y"}},
        UnifiedCase{"single_lines",
                    {"only"},
                    {"other"},
                    {"--- L (server)", "+++ L (file)", "@@ -1 +1 @@", "-only", "+other"}},
        UnifiedCase{
            "append_keeps_three_lines_before",
            numbers(1, 10),
            numbers(1, 11),
            {"--- L (server)", "+++ L (file)", "@@ -8,3 +8,4 @@", " 8", " 9", " 10", "+11"}},
        UnifiedCase{
            "two_hunks_far_apart",
            numbers(1, 20),
            with_16x(),
            {"--- L (server)", "+++ L (file)", "@@ -1,6 +1,5 @@", " 1", " 2", "-3", " 4", " 5",
             " 6", "@@ -14,6 +13,7 @@", " 14", " 15", " 16", "+16x", " 17", " 18", " 19"}},
        // Six equal lines between two changes: exactly 2 × context, one hunk.
        UnifiedCase{"gap_of_six_merges",
                    {"x", "1", "2", "3", "4", "5", "6", "y"},
                    {"X", "1", "2", "3", "4", "5", "6", "Y"},
                    {"--- L (server)", "+++ L (file)", "@@ -1,8 +1,8 @@", "-x", "+X", " 1", " 2",
                     " 3", " 4", " 5", " 6", "-y", "+Y"}},
        // Seven: two hunks.
        UnifiedCase{"gap_of_seven_splits",
                    {"x", "1", "2", "3", "4", "5", "6", "7", "y"},
                    {"X", "1", "2", "3", "4", "5", "6", "7", "Y"},
                    {"--- L (server)", "+++ L (file)", "@@ -1,4 +1,4 @@", "-x", "+X", " 1", " 2",
                     " 3", "@@ -6,4 +6,4 @@", " 5", " 6", " 7", "-y", "+Y"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitLines, FinalLineFeedAddsNoLine) {
  EXPECT_THAT(split_lines("a\nb\n"), ElementsAreArray(Lines{"a", "b"}));
  EXPECT_THAT(split_lines("a\n\nb"), ElementsAreArray(Lines{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
  // A lone line feed is one empty line, while empty text has none. Since a final line feed adds
  // nothing, texts that differ only in it split into the same lines.
  EXPECT_THAT(split_lines("\n"), ElementsAreArray(Lines{""}));
}

}  // namespace
}  // namespace zarn::support
