// The live turn: the event stream's reading, how calls are described and
// listed, and the narrator's phrases, clock and typing on a fake clock.
#include <gtest/gtest.h>

#include "cli/live.hpp"
#include "support/clock.hpp"
#include "support/http.hpp"

namespace zarn::cli {
namespace {

// Each case hands raw stream lines to _events and compares what comes out. An empty line closes a
// block, so the case that stops on a data line delivers nothing. A block needs an event line to be
// delivered. Its kind comes from that line unless the data object carries its own, and data that
// is not a JSON object adds no fields.
TEST(Events, StreamBlocksAsTheyComplete) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;  // compact JSON of each delivered event
  };
  const std::vector<Case> cases = {
      {.what = "one delta per block",
       .lines = {"event: delta", "data: {\"text\":\"Hel\"}", "", "event: delta",
                 "data: {\"text\":\"lo\"}", ""},
       .events = {R"({"kind":"delta","text":"Hel"})", R"({"kind":"delta","text":"lo"})"}},
      {.what = "two data lines joined with nothing between",
       .lines = {"event: delta", "data: {\"text\":", "data: \"ab\"}", ""},
       .events = {R"({"kind":"delta","text":"ab"})"}},
      {.what = "a data kind overrides the name",
       .lines = {"event: delta", "data: {\"kind\":\"tool\",\"name\":\"x\"}", ""},
       .events = {R"({"kind":"tool","name":"x"})"}},
      {.what = "a block without an event line is dropped",
       .lines = {"data: {\"text\":\"a\"}", "", "event: model", "data: {\"state\":\"start\"}", ""},
       .events = {R"({"kind":"model","state":"start"})"}},
      {.what = "an event still open at the end is dropped",
       .lines = {"event: delta", "data: {\"text\":\"a\"}"},
       .events = {}},
      {.what = "data that is no JSON object leaves the kind alone",
       .lines = {"event: retract", "data: not json", "", "event: delta", "data: [1]", ""},
       .events = {R"({"kind":"retract"})", R"({"kind":"delta"})"}},
      {.what = "comments, ids and fields without the space are ignored",
       .lines = {": ping", "id: 7", "event:delta", "event: done", "data:{\"x\":1}", "retry: 5", ""},
       .events = {R"({"kind":"done"})"}},
      {.what = "a name with no data at all",
       .lines = {"event: retract", ""},
       .events = {R"({"kind":"retract"})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Whole dumps are compared, so a stray or missing field fails a case just as a wrong kind
    // does, and the order of the blocks counts too.
    for (const auto& e : _events(c.lines)) got.push_back(e.dump());
    EXPECT_EQ(got, c.events) << c.what;
  }
}

TEST(Events, TheStreamIsBoundedInMemory) {
  // One line or one event past the reader's bounds ends the stream as a
  // protocol failure instead of growing without end.
  auto o = _stream_format();
  // The first list breaks the bound on a single line. In the second each data line is 6 + max_line
  // - 10 = max_line - 4 characters, within that bound, so it is the sum of the five that has to be
  // refused. The sizes come from _stream_format, so the inputs follow the bound if it is changed.
  for (const auto& lines : std::vector<std::vector<std::string>>{
           {"event: delta", "data: " + std::string(o.max_line + 1, 'x')},
           {"event: delta", "data: " + std::string(o.max_line - 10, 'x'),
            "data: " + std::string(o.max_line - 10, 'x'),
            "data: " + std::string(o.max_line - 10, 'x'),
            "data: " + std::string(o.max_line - 10, 'x'),
            "data: " + std::string(o.max_line - 10, 'x'), ""}}) {
    EXPECT_THROW(_events(lines), support::TransportError);
  }
}

// The part before a dot becomes the system, and a name without a dot, such as search_knowledge,
// stands as its own system. An agent is recognised by a prefix in the name or by via, and the rest
// of the name is trimmed and titled. A call via state has no system at all.
TEST(Describe, CallsAndTheirPhrases) {
  struct Case {
    Json event;
    std::string system, verb;
    std::vector<std::string> phrases;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "jira.create_issue"}},
       "Jira",
       "Changing",
       {"Preparing a change in Jira", "Lining up the change in Jira",
        "Drafting the change in Jira"}},
      {Json{{"name", "subagent triage_bot"}},
       "Triage Bot",
       "Asking",
       {"Asking Triage Bot", "Waiting on Triage Bot"}},
      {Json{{"name", "triage_bot"}, {"via", "subagent"}},
       "Triage Bot",
       "Asking",
       {"Asking Triage Bot", "Waiting on Triage Bot"}},
      {Json{{"name", "remote agent  billing-desk "}},
       "Billing Desk",
       "Asking",
       {"Asking Billing Desk", "Hearing back from Billing Desk"}},
      {Json{{"name", "remember"}, {"via", "state"}}, "", "Noting", {"Noting it for this chat"}},
      {Json{{"name", "servicenow.get_settings"}},
       "Servicenow",
       "Changing",
       {"Preparing a change in Servicenow", "Lining up the change in Servicenow",
        "Drafting the change in Servicenow"}},
      {Json{{"name", "search_knowledge"}},
       "Search Knowledge",
       "Reading",
       {"Looking it up in Search Knowledge", "Searching Search Knowledge",
        "Sifting through Search Knowledge", "Checking with Search Knowledge"}},
  };
  for (const auto& c : cases) {
    Described d = describe(c.event);
    EXPECT_EQ(d.system, c.system) << c.event.dump();
    EXPECT_EQ(d.verb, c.verb) << c.event.dump();
    EXPECT_EQ(d.phrases, c.phrases) << c.event.dump();
  }
}

// A change word counts where a word starts, whatever its case. get_record is no write but
// get_settings is, so the match comes from settings, while the same letters inside reset or upset
// do not count. closet does count, because nothing requires the word to end there. Both a dot and
// an underscore start a new word.
TEST(Describe, WritesLooksForChangeWordsAtWordStarts) {
  struct Case {
    const char* tool;
    bool writes;
  };
  for (const auto& c : std::vector<Case>{{"create_issue", true},
                                         {"get_settings", true},
                                         {"Issue-UPDATE", true},
                                         {"x.post", true},
                                         {"reset", false},
                                         {"query", false},
                                         {"get_record", false},
                                         {"upset", false},
                                         {"closet", true}}) {
    EXPECT_EQ(WRITES.matches(c.tool), c.writes) << c.tool;
  }
}

// A run of underscores or dashes becomes one space. The first letter of a word is raised and the
// others keep their case, so ALREADY stays as it is. An apostrophe starts a new word, a digit does
// not: o'neil gives O'Neil but x1y gives X1y.
TEST(Describe, TitleCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"triage_bot", "Triage Bot"},
                                         {"a__b--c", "A B C"},
                                         {"ALREADY up", "ALREADY Up"},
                                         {"x1y z", "X1y Z"},
                                         {"o'neil", "O'Neil"},
                                         {"", ""}}) {
    EXPECT_EQ(_titled(c.in), c.out) << c.in;
  }
}

// A row holds the mark, the status, the phrase in the past tense and the seconds taken. Pending
// gives held, an error or a denied status gives failed, and the other cases are ok. Milliseconds
// are divided by 1000, so 250 gives 0.25; a missing ms or one sent as a string counts as 0.
TEST(Describe, FinishedCallsAsRows) {
  struct Case {
    Json event;
    CallRow row;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "jira.create_issue"}, {"status", "pending"}},
       {"⏸", "held", "Prepared a change in Jira", 0}},
      {Json{{"name", "jira.search"}, {"ms", 1500}}, {"✓", "ok", "Looked up Jira", 1.5}},
      {Json{{"name", "jira.search"}, {"error", "boom"}}, {"✕", "failed", "Looked up Jira", 0}},
      {Json{{"name", "jira.search"}, {"status", "denied"}}, {"✕", "failed", "Looked up Jira", 0}},
      {Json{{"name", "x"}, {"via", "state"}, {"ms", 250}}, {"✓", "ok", "Noted", 0.25}},
      {Json{{"name", "subagent triage_bot"}}, {"✓", "ok", "Asked Triage Bot", 0}},
      {Json{{"name", "jira.search"}, {"ms", "12"}}, {"✓", "ok", "Looked up Jira", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(row(c.event), c.row) << c.event.dump();
}

// clock must stay declared before n, since members are built in that order and n takes the clock
// when it is constructed. Tests pass time by adding seconds to t_. typed() is no plain getter: a
// call moves the shown text on by one step and returns it.
struct NarratorTest : ::testing::Test {
  support::FakeClock clock;
  Narrator n{clock};
  void delta(const std::string& text) { n.hear(Json{{"kind", "delta"}, {"text", text}}); }
  std::vector<size_t> frames() {
    std::vector<size_t> grow;
    size_t last = n.typed().size();
    while (true) {
      size_t now = n.typed().size();
      if (now == last) break;
      grow.push_back(now - last);
      last = now;
    }
    return grow;
  }
};

TEST_F(NarratorTest, StartsReadingTheRequest) {
  EXPECT_EQ(n.word(), "Reading your request");
  // Even 100 seconds without an event leave the opening phrase in place, while clock() counts the
  // time since the narrator was made.
  clock.t_ += 100;
  EXPECT_EQ(n.word(), "Reading your request");
  EXPECT_DOUBLE_EQ(n.clock(), 100);
}

// A call to typed() adds four characters or a fifth of those still waiting, rounded up, whichever
// is more, and stops at the end of the text. With 10 waiting a fifth is 2, so four show, then
// eight, then all ten.
TEST_F(NarratorTest, TypesAtLeastFourAndCatchesUpByAFifth) {
  delta(std::string(10, 'a'));
  EXPECT_EQ(n.typed(), "aaaa");
  EXPECT_EQ(n.typed(), "aaaaaaaa");
  EXPECT_EQ(n.typed(), std::string(10, 'a'));
  EXPECT_EQ(n.typed(), std::string(10, 'a'));

  // From 100 waiting the first step is 20. Then 80/5 = 16 makes 36, 64/5 = 12.8 rounds up to 13
  // and makes 49, 51/5 = 10.2 rounds up to 11 and makes 60, and 40/5 = 8 makes 68. The clock
  // stands still here, so the pace depends on calls and not on time.
  Narrator m{clock};
  m.hear(Json{{"kind", "delta"}, {"text", std::string(100, 'b')}});
  std::vector<size_t> sizes;
  for (int i = 0; i < 5; ++i) sizes.push_back(m.typed().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 36, 49, 60, 68}));
}

// Steps count characters, not bytes. Four bytes would end at "hél", since é takes two, and a cut
// by bytes could split a letter and print broken UTF-8.
TEST_F(NarratorTest, TypesWholeCharacters) {
  delta("héllo wörld ✓✓");
  EXPECT_EQ(n.typed(), "héll");
  EXPECT_EQ(n.typed(), "héllo wö");
  EXPECT_EQ(n.typed(), "héllo wörld ");
  EXPECT_EQ(n.typed(), "héllo wörld ✓✓");
}

TEST_F(NarratorTest, PhrasesMoveEveryWordEveryAndHoldAtTheLast) {
  n.hear(Json{{"kind", "tool"}, {"state", "start"}, {"name", "subagent triage_bot"}});
  EXPECT_EQ(n.word(), "Asking Triage Bot");
  clock.t_ += 2.3;
  EXPECT_EQ(n.word(), "Asking Triage Bot");
  // The phrase changes somewhere after 2.3 and by 2.4 seconds. A minute later the two-phrase list
  // is long used up, so the position must stop at the last entry and not wrap round.
  clock.t_ += 0.1;
  EXPECT_EQ(n.word(), "Waiting on Triage Bot");
  clock.t_ += 60;
  EXPECT_EQ(n.word(), "Waiting on Triage Bot");
}

TEST_F(NarratorTest, PhasesFollowTheTurn) {
  n.hear(Json{{"kind", "model"}, {"state", "start"}});
  EXPECT_EQ(n.word(), "Thinking");
  clock.t_ += 5;
  EXPECT_EQ(n.word(), "Connecting the dots");
  // The phrase time starts over with the phase: 5 seconds have already passed, yet the first Jira
  // phrase shows.
  n.hear(Json{{"kind", "tool"}, {"state", "start"}, {"name", "jira.search"}});
  EXPECT_EQ(n.word(), "Looking it up in Jira");
  n.hear(Json{{"kind", "tool"}, {"state", "end"}, {"name", "jira.search"}, {"ms", 400}});
  EXPECT_EQ(n.word(), "Reading what came back");
  // A model start after a tool result keeps the reading phrase instead of going back to Thinking,
  // but models() still counts it.
  n.hear(Json{{"kind", "model"}, {"state", "start"}});
  EXPECT_EQ(n.word(), "Reading what came back");
  EXPECT_EQ(n.models(), 2);
  delta("Done");
  EXPECT_EQ(n.word(), "Writing the answer");
  delta(" now");
  clock.t_ += 2.4;
  EXPECT_EQ(n.word(), "Putting it into words");
  // The call leaves one row, from its end event; the start event adds none.
  EXPECT_EQ(n.rows(), (std::vector<CallRow>{{"✓", "ok", "Looked up Jira", 0.4}}));
  // An event of an unknown kind is ignored even when it carries text.
  n.hear(Json{{"kind", "other"}, {"text", "x"}});
  EXPECT_EQ(n.text(), "Done now");
}

// With no model start heard before it, the end of a tool gives Thinking, not the reading phrase of
// the test above.
TEST_F(NarratorTest, AToolEndingBeforeAnyModelGoesBackToThinking) {
  n.hear(Json{{"kind", "tool"}, {"state", "end"}, {"name", "jira.search"}});
  EXPECT_EQ(n.word(), "Thinking");
}

TEST_F(NarratorTest, RetractEmptiesTheTypedAnswerAtOnce) {
  n.hear(Json{{"kind", "model"}, {"state", "start"}});
  delta("The wrong answer");
  // Two steps put eight characters on show, so the retract has something to take back. It clears
  // them in one go, and the next delta is typed from its own first character.
  n.typed();
  n.typed();
  n.hear(Json{{"kind", "retract"}});
  EXPECT_EQ(n.typed(), "");
  EXPECT_EQ(n.word(), "Reading what came back");
  delta("Right");
  EXPECT_EQ(n.word(), "Writing the answer");
  EXPECT_EQ(n.typed(), "Righ");
}

}  // namespace
}  // namespace zarn::cli
