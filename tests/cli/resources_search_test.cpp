// zarn audit search, budgets, kb search and recall search: the built binary against a fake
// instance.
#include <ctime>

#include "resources_bench.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

// The parameters an audit search sends when no option changes them. since and window are left out,
// so this set matches only a search whose window was switched off with an empty --since.
const Query AUDIT_BASE = {{"limit", "50"},
                          {"offset", "0"},
                          {"facets", "false"},
                          {"timeline", "false"},
                          {"order", "desc"}};

// Each event tests a different fallback. The first has its columns at the top level. The second
// takes its outcome from detail, but its top-level resource, agents, wins over the r in detail for
// the SUBSYSTEM column. The third has only a time and an overlong detail: 10 characters come
// before the x run, so a cut at 60 leaves 50 of the 80. Detail is printed with sorted keys, b
// before ip.
const Json EVENTS = {{"events",
                      {{{"ts", "t1"},
                        {"actor", "alice"},
                        {"action", "login"},
                        {"outcome", "denied"},
                        {"subsystem", "auth"},
                        {"detail", {{"ip", "1.2.3.4"}, {"b", 1}}}},
                       {{"ts", "t2"},
                        {"actor", "bob"},
                        {"action", "x"},
                        {"resource", "agents"},
                        {"detail", {{"outcome", "ok"}, {"resource", "r"}}}},
                       {{"ts", "t3"}, {"detail", {{"long", std::string(80, 'x')}}}}}}};

// The query is checked as well as the path, since most of what these searches do is turn options
// into parameters. Times are sent in UTC with whole seconds: a bare date becomes midnight, and
// 12:00:00.9+02:00 becomes 10:00:00+00:00. A since value travels with window=all. The free words
// of a search are joined with single spaces into q.
class SearchWire : public ::testing::TestWithParam<WireCase> {};
// In the budget list a limit of 0 reads uncapped and a missing amount spent reads 0.00; other
// amounts get two decimals. When a budget is set, the numbers go out as floating point, 250.0, but
// the message drops the idle zero and says $250. An unnamed agent is sent as an empty string and
// shown as default. A warning level of 0 is still sent, but the message does not mention it.
TEST_P(SearchWire, SendsAndPrints) { check_wire(GetParam()); }

// Search hits vary in which keys they fill, and an empty string counts as missing: an empty title
// gives way to the file name and an empty snippet to the text. Scores are rounded to three places,
// 0.87654 to 0.877 and 0.5 to 0.500, while a zero is printed as it came, 0 or 0.0. A long snippet
// is cut to 59 characters plus an ellipsis, 60 in all; JSON output keeps the full text. The note
// under an audit table goes to stderr, so piped rows stay free of it.
INSTANTIATE_TEST_SUITE_P(
    Rows, SearchWire,
    ::testing::Values(
        WireCase{"audit_empty_since_sends_no_window",
                 {"audit", "search", "--since", ""},
                 {{"GET", "/api/audit/query", Reply::json({{"events", Json::array()}})}},
                 "GET",
                 "/api/audit/query",
                 AUDIT_BASE,
                 "",
                 0,
                 "(nothing to show)\n",
                 "0 of 0 events\n"},
        WireCase{"audit_iso_window_and_options",
                 {"audit", "search", "free", "text", "--since", "2024-05-01", "--until",
                  "2024-05-02T12:00:00.9+02:00", "--order", "asc", "--limit", "0", "--offset", "3",
                  "-o", "json"},
                 {{"GET", "/api/audit/query", Reply::json({{"events", Json::array()}})}},
                 "GET",
                 "/api/audit/query",
                 {{"q", "free text"},
                  {"limit", "0"},
                  {"offset", "3"},
                  {"facets", "false"},
                  {"timeline", "false"},
                  {"order", "asc"},
                  {"since", "2024-05-01T00:00:00+00:00"},
                  {"window", "all"},
                  {"until", "2024-05-02T10:00:00+00:00"}},
                 "",
                 0,
                 "{\n  \"events\": []\n}\n"},
        WireCase{
            "audit_rows_and_note",
            {"audit", "search", "--since", "2024-05-01T00:00:00Z"},
            {{"GET", "/api/audit/query", Reply::json(EVENTS)}},
            "GET",
            "/api/audit/query",
            {{"limit", "50"},
             {"offset", "0"},
             {"facets", "false"},
             {"timeline", "false"},
             {"order", "desc"},
             {"since", "2024-05-01T00:00:00+00:00"},
             {"window", "all"}},
            "",
            0,
            "TIME  ACTOR  ACTION  OUTCOME  SUBSYSTEM  DETAIL\n"
            "t1    alice  login   denied   auth       {\"b\": 1, \"ip\": \"1.2.3.4\"}\n"
            "t2    bob    x       ok       agents     {\"outcome\": \"ok\", \"resource\": \"r\"}\n"
            "t3    -      -       -        -          {\"long\": \"" +
                std::string(50, 'x') + "\n",
            "3 of 3 events since 2024-05-01T00:00:00+00:00\n"},
        WireCase{"budgets_list",
                 {"budgets", "list"},
                 {{"GET", "/api/budgets",
                   Reply::json({{"state",
                                 {{"support",
                                   {{"status", "ok"},
                                    {"spent_usd", 12.5},
                                    {"limit_usd", 100},
                                    {"period", "month"},
                                    {"period_resets_at", "2025-01-01"}}},
                                  {"default", {{"status", "warn"}, {"limit_usd", 0}}}}}})}},
                 "GET",
                 "/api/budgets",
                 {},
                 "",
                 0,
                 "AGENT    STATUS  SPENT $  LIMIT $   PERIOD  RESETS\n"
                 "default  warn    0.00     uncapped  -       -\n"
                 "support  ok      12.50    100.00    month   2025-01-01\n"},
        WireCase{"budgets_set_default_with_warning",
                 {"budgets", "set", "--limit", "250", "--warn-pct", "80"},
                 {{"PUT", "/api/budgets", Reply::json({{"ok", true}})}},
                 "PUT",
                 "/api/budgets",
                 {},
                 R"({"limit_usd":250.0,"period":"month","agent":"","warn_pct":80.0})",
                 0,
                 "",
                 "budget for default: $250/month, warn at 80%\n"},
        WireCase{"budgets_set_agent",
                 {"budgets", "set", "--limit", "12.5", "--agent", "a", "--period", "week",
                  "--warn-pct", "0"},
                 {{"PUT", "/api/budgets", Reply::json({{"ok", true}})}},
                 "PUT",
                 "/api/budgets",
                 {},
                 R"({"limit_usd":12.5,"period":"week","agent":"a","warn_pct":0.0})",
                 0,
                 "",
                 "budget for a: $12.5/week\n"},
        WireCase{"budgets_set_json",
                 {"budgets", "set", "--limit", "1", "-o", "json"},
                 {{"PUT", "/api/budgets", Reply::json({{"ok", true}})}},
                 "PUT",
                 "/api/budgets",
                 {},
                 "*",
                 0,
                 "{\n  \"ok\": true\n}\n"},
        WireCase{"kb_search_rows",
                 {"kb", "search", "vpn", "setup", "--limit", "3"},
                 {{"GET", "/api/files/search",
                   Reply::json(
                       {{"hits",
                         {{{"score", 0.87654}, {"title", "VPN guide"}, {"snippet", "Use it"}},
                          {{"score", 0},
                           {"title", ""},
                           {"file", "a.md"},
                           {"text", std::string(100, 'y')}},
                          {{"name", "n"}},
                          {{"score", 0.0}, {"source", "s"}, {"snippet", ""}, {"text", "t"}}}}})}},
                 "GET",
                 "/api/files/search",
                 {{"q", "vpn setup"}, {"limit", "3"}},
                 "",
                 0,
                 "SCORE  SOURCE     SNIPPET\n"
                 "0.877  VPN guide  Use it\n"
                 "0      a.md       " +
                     std::string(59, 'y') +
                     "…\n"
                     "-      n          -\n"
                     "0.0    s          t\n"},
        WireCase{"kb_search_json_keeps_the_answer",
                 {"kb", "search", "x", "-o", "json"},
                 {{"GET", "/api/files/search",
                   Reply::json({{"hits", {{{"text", std::string(90, 'z')}}}}})}},
                 "GET",
                 "/api/files/search",
                 {{"q", "x"}, {"limit", "10"}},
                 "",
                 0,
                 "{\n  \"hits\": [\n    {\n      \"text\": \"" + std::string(90, 'z') +
                     "\"\n    }\n  ]\n}\n"},
        WireCase{"recall_search_rows",
                 {"recall", "search", "standup"},
                 {{"GET", "/api/recall/meetings",
                   Reply::json({{"results",
                                 {{{"meeting", "m1"},
                                   {"title", "Standup"},
                                   {"started_at", "2025-01-01T09:00"},
                                   {"score", 0.5},
                                   {"snippet", "we agreed"}},
                                  {{"meeting", "m2"}}}}})}},
                 "GET",
                 "/api/recall/meetings",
                 {{"q", "standup"}, {"limit", "10"}},
                 "",
                 0,
                 "MEETING  TITLE    STARTED           SCORE  SNIPPET\n"
                 "m1       Standup  2025-01-01T09:00  0.500  we agreed\n"
                 "m2       -        -                 -      -\n"}),
    [](const auto& info) { return info.param.name; });

// Without --since the window starts 24 hours before the moment of the run, so the expected value
// can't be a fixed string and is checked as a range.
TEST(AuditSearch, DefaultWindowIsTheLastDayFromThisClock) {
  Bench b;
  // The total differs from the number of events returned, which shows that the note takes its
  // second figure from total. In the table rows above total is absent and the events are counted
  // instead.
  b.fake.on("GET", "/api/audit/query", Reply::json({{"events", Json::array()}, {"total", 1200}}));
  // The clock is read before and after the run, because the command reads it at some moment in
  // between.
  std::time_t before = std::time(nullptr);
  auto r = b.run({"audit", "search", "outcome=denied", "actor=alice"});
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r;
  auto got = b.fake.last("GET", "/api/audit/query");
  // Terms such as outcome=denied are passed on as plain search text, not split into parameters of
  // their own.
  EXPECT_EQ(got.param("q"), "outcome=denied actor=alice");
  EXPECT_EQ(got.param("window"), "all");
  std::string since = got.param("since");
  // 19 characters of date and time plus 6 of offset make 25. Stopping here on a wrong length also
  // keeps substr(19) within the string.
  ASSERT_EQ(since.size(), 25u) << since;
  EXPECT_EQ(since.substr(19), "+00:00");
  std::tm tm{};
  // The format ends before the offset; strptime succeeds and leaves the rest unread, which is fine
  // because the offset was checked above.
  ASSERT_NE(strptime(since.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  // timegm reads the fields as UTC. mktime would read them as local time and shift the result on a
  // machine in another zone.
  std::time_t at = timegm(&tm);
  // A day is 86400 seconds. The two bounds allow for a second ticking over during the run without
  // accepting any other drift.
  EXPECT_GE(at, before - 86400);
  EXPECT_LE(at, after - 86400);
  // The note repeats the exact value that was sent, so the user sees the window that was really
  // searched.
  EXPECT_EQ(r.err, "0 of 1200 events since " + since + "\n");
}

// A window that can't be read must stop the command before it asks the instance for anything.
TEST(AuditSearch, BadWindowFailsBeforeAnyRequest) {
  Bench b;
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // 3x has an unknown unit, 24H shows that units are case sensitive, and yesterday shows that
  // --until follows the same rules and names itself in the message. The vector type is spelled out
  // because a loop can't deduce one from nested braces.
  for (const auto& c : std::vector<Case>{
           {{"audit", "search", "--since", "3x"},
            "zarn: error: --since '3x': use a duration like 30m, 24h, 7d or 2w, or an ISO-8601 "
            "timestamp\n"},
           {{"audit", "search", "--since", "24H", "-o", "json"},
            "zarn: error: --since '24H': use a duration like 30m, 24h, 7d or 2w, or an ISO-8601 "
            "timestamp\n"},
           {{"audit", "search", "--until", "yesterday"},
            "zarn: error: --until 'yesterday': use a duration like 30m, 24h, 7d or 2w, or an "
            "ISO-8601 timestamp\n"}}) {
    auto r = b.run(c.argv);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, which covers all three runs.
  EXPECT_TRUE(b.calls().empty());
}

// The count note belongs to the table. Machine-readable formats must leave stderr empty on
// success.
TEST(AuditSearch, NoNoteInJsonOrYaml) {
  Bench b;
  // These are the events that produce a note in table form, so its absence here is due to the
  // format alone.
  b.fake.on("GET", "/api/audit/query", Reply::json(EVENTS));
  for (const char* f : {"json", "yaml"}) {
    auto r = b.run({"audit", "search", "-o", f});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
  }
}

// A missing limit, one that is not a number and an unknown period are each usage errors. The final
// check shows that none of the three runs reached the instance.
TEST(Budgets, SetNeedsALimitAndAKnownPeriod) {
  Bench b;
  EXPECT_EQ(b.run({"budgets", "set"}).status, 2);
  EXPECT_EQ(b.run({"budgets", "set", "--limit", "ten"}).status, 2);
  EXPECT_EQ(b.run({"budgets", "set", "--limit", "1", "--period", "year"}).status, 2);
  EXPECT_TRUE(b.calls().empty());
}

// Options don't count as search words: recall with only --limit is refused just like a bare kb
// search.
TEST(Knowledge, SearchNeedsWords) {
  Bench b;
  EXPECT_EQ(b.run({"kb", "search"}).status, 2);
  EXPECT_EQ(b.run({"recall", "search", "--limit", "3"}).status, 2);
  EXPECT_TRUE(b.calls().empty());
}

// A refusal by the server keeps its own exit status, 3 for a 403, instead of becoming a general
// failure.
TEST(Knowledge, RefusalsKeepTheSessionsCodes) {
  Bench b;
  b.fake.on("GET", "/api/recall/meetings", Reply::error(403, "meetings are off"));
  auto r = b.run({"recall", "search", "x"});
  EXPECT_EQ(r.status, 3) << r;
  // The message gives the path, then the meaning of the refusal, then the server's own reason in
  // brackets.
  EXPECT_EQ(r.err,
            "zarn: error: /api/recall/meetings: this account lacks the permission for it "
            "(meetings are off)\n");
}

}  // namespace
}  // namespace zarn::testing
