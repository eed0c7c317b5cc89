// zarn tickets … and zarn triggers …: the built binary against a fake instance.
#include "resources_bench.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

// One ticket serves the list, create and close rows. Its keys stand in the order of the table's
// columns, so each expected cell can be read off from here.
const Json TICKET = {{"id", "T-1"},  {"status", "closed"}, {"priority", "p2"},
                     {"team", "it"}, {"category", "hw"},   {"title", "Mouse"}};
// Each column is as wide as its widest cell plus two blanks: "T-1" is wider than "ID", so the
// first column takes 3 + 2 = 5 characters. The last column gets no padding, so a longer title
// changes only its own line.
const std::string TICKET_TABLE =
    "ID   STATUS  PRIORITY  TEAM  CATEGORY  TITLE\n"
    "T-1  closed  p2        it    hw        Mouse\n";

// The three entries differ in which members they leave out. A missing "enabled" counts as enabled
// and only false prints "paused". WHEN shows the schedule, else the events joined by commas, else
// "-", and a missing "about" also prints "-".
const Json TRIGGERS = {
    {"triggers",
     {{{"name", "nightly"},
       {"agent", "a"},
       {"kind", "cron"},
       {"schedule", "0 2 * * *"},
       {"about", "x"}},
      {{"name", "hook"},
       {"agent", "b"},
       {"kind", "ticket"},
       {"enabled", false},
       {"events", {"ticket.created", "ticket.updated"}}},
      {{"name", "bare"}, {"agent", "c"}, {"kind", "webhook"}, {"enabled", true}}}}};

// Every row is one run of the binary, handed whole to check_wire, so a new command needs a row and
// no new test body.
class TicketsWire : public ::testing::TestWithParam<WireCase> {};
TEST_P(TicketsWire, SendsAndPrints) { check_wire(GetParam()); }

// The fields are positional: name, arguments, canned replies, expected method, path, query and
// body, then exit status, standard output, standard error and the input fed to the command. An
// empty string must hold the place of an output that is not expected when a later field follows,
// as in comment_reply. The rows also fix that an empty --status is left out of the query while an
// explicit --limit 0 is sent, and that "a/b" travels as "a%2Fb". The names become test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, TicketsWire,
    ::testing::Values(
        WireCase{"list_defaults",
                 {"tickets", "list"},
                 {{"GET", "/api/tickets", Reply::json({{"tickets", {TICKET}}, {"total", 1}})}},
                 "GET",
                 "/api/tickets",
                 {{"limit", "50"}, {"offset", "0"}},
                 "",
                 0,
                 TICKET_TABLE},
        WireCase{"list_filters_and_zero_limit",
                 {"tickets", "list", "--status", "open", "--team", "it", "--category", "hw", "-q",
                  "vpn down", "--limit", "0", "--offset", "5"},
                 {{"GET", "/api/tickets", Reply::json({{"tickets", Json::array()}})}},
                 "GET",
                 "/api/tickets",
                 {{"status", "open"},
                  {"team", "it"},
                  {"category", "hw"},
                  {"q", "vpn down"},
                  {"limit", "0"},
                  {"offset", "5"}},
                 "",
                 0,
                 "(nothing to show)\n"},
        WireCase{"list_empty_status_not_sent",
                 {"tickets", "list", "--status", "", "--query", ""},
                 {{"GET", "/api/tickets", Reply::json({{"tickets", Json::array()}})}},
                 "GET",
                 "/api/tickets",
                 {{"limit", "50"}, {"offset", "0"}},
                 "",
                 0},
        WireCase{"get_field_value",
                 {"tickets", "get", "T 1"},
                 {{"GET", "/api/tickets/T%201", Reply::json({{"id", "T 1"}, {"title", "x"}})}},
                 "GET",
                 "/api/tickets/T%201",
                 {},
                 "",
                 0,
                 "FIELD  VALUE\nid     T 1\ntitle  x\n"},
        WireCase{"create_from_stdin",
                 {"tickets", "create", "--title", "Mouse", "-d", "-"},
                 {{"POST", "/api/tickets", Reply::json({{"ticket", TICKET}})}},
                 "POST",
                 "/api/tickets",
                 {},
                 R"({"title":"Mouse","description":"broken\n","requester":""})",
                 0,
                 TICKET_TABLE,
                 "",
                 "broken\n"},
        WireCase{"create_answer_is_the_ticket",
                 {"tickets", "create", "--title", "Mouse", "--requester", "bo"},
                 {{"POST", "/api/tickets", Reply::json(TICKET)}},
                 "POST",
                 "/api/tickets",
                 {},
                 R"({"title":"Mouse","description":"","requester":"bo"})",
                 0,
                 TICKET_TABLE},
        WireCase{"comment_reply",
                 {"tickets", "comment", "T-1", "thanks"},
                 {{"POST", "/api/tickets/T-1/replies", Reply::json({{"id", 9}})}},
                 "POST",
                 "/api/tickets/T-1/replies",
                 {},
                 R"({"author":"desk","body":"thanks","public":true})",
                 0,
                 "",
                 "reply added to T-1\n"},
        WireCase{"comment_internal_from_stdin",
                 {"tickets", "comment", "T-1", "-", "--internal", "--author", "requester"},
                 {{"POST", "/api/tickets/T-1/replies", Reply::json({{"id", 9}})}},
                 "POST",
                 "/api/tickets/T-1/replies",
                 {},
                 R"({"author":"requester","body":"note\n","public":false})",
                 0,
                 "",
                 "internal note added to T-1\n",
                 "note\n"},
        WireCase{"comment_json",
                 {"tickets", "comment", "T-1", "x", "-o", "json"},
                 {{"POST", "/api/tickets/T-1/replies", Reply::json({{"id", 9}})}},
                 "POST",
                 "/api/tickets/T-1/replies",
                 {},
                 "*",
                 0,
                 "{\n  \"id\": 9\n}\n"},
        WireCase{"close_default",
                 {"tickets", "close", "T-1"},
                 {{"PATCH", "/api/tickets/T-1", Reply::json({{"ticket", TICKET}})}},
                 "PATCH",
                 "/api/tickets/T-1",
                 {},
                 R"({"status":"closed"})",
                 0,
                 TICKET_TABLE},
        WireCase{"close_resolved_yaml",
                 {"tickets", "close", "T-1", "--status", "resolved", "--resolution", "fixed", "-o",
                  "yaml"},
                 {{"PATCH", "/api/tickets/T-1", Reply::json({{"ok", true}})}},
                 "PATCH",
                 "/api/tickets/T-1",
                 {},
                 R"({"status":"resolved","resolution":"fixed"})",
                 0,
                 "ok: true\n"},
        WireCase{"triggers_list_table",
                 {"triggers", "list"},
                 {{"GET", "/api/triggers", Reply::json(TRIGGERS)}},
                 "GET",
                 "/api/triggers",
                 {},
                 "",
                 0,
                 "NAME     AGENT  KIND     STATE    WHEN                           ABOUT\n"
                 "nightly  a      cron     enabled  0 2 * * *                      x\n"
                 "hook     b      ticket   paused   ticket.created,ticket.updated  -\n"
                 "bare     c      webhook  enabled  -                              -\n"},
        WireCase{
            "triggers_list_agent_json",
            {"triggers", "list", "--agent", "a/b", "-o", "json"},
            {{"GET", "/api/agents/a%2Fb/triggers", Reply::json({{"triggers", Json::array()}})}},
            "GET",
            "/api/agents/a%2Fb/triggers",
            {},
            "",
            0,
            "{\n  \"triggers\": []\n}\n"},
        WireCase{
            "triggers_create_cron",
            {"triggers", "create", "nightly", "--agent", "a", "--kind", "cron", "--schedule",
             "0 2 * * *", "--timezone", "Europe/Berlin", "--input", "go", "--about", ""},
            {{"PUT", "/api/triggers/nightly", Reply::json({{"name", "nightly"}})}},
            "PUT",
            "/api/triggers/nightly",
            {},
            R"({"agent":"a","kind":"cron","schedule":"0 2 * * *","timezone":"Europe/Berlin","input":"go","enabled":true})",
            0,
            "",
            "trigger nightly saved (cron → a)\n"},
        WireCase{
            "triggers_create_events_disabled",
            {"triggers", "create", "on new", "--agent", "a", "--kind", "event", "--event", "e1",
             "--event", "e2", "--about", "why", "--disabled", "-o", "json"},
            {{"PUT", "/api/triggers/on%20new", Reply::json({{"saved", true}})}},
            "PUT",
            "/api/triggers/on%20new",
            {},
            R"({"agent":"a","kind":"event","about":"why","events":["e1","e2"],"enabled":false})",
            0,
            "{\n  \"saved\": true\n}\n"},
        WireCase{"triggers_delete_piped",
                 {"triggers", "delete", "x"},
                 {{"DELETE", "/api/triggers/x", Reply::empty()}},
                 "DELETE",
                 "/api/triggers/x",
                 {},
                 "",
                 0,
                 "",
                 "deleted trigger x\n"}),
    [](const auto& info) { return info.param.name; });

// The note goes to standard error, which leaves the table on standard output fit for a pipe. The
// offset it suggests is the requested offset plus the rows received.
TEST(Tickets, MoreThanShownNotesTheNextOffsetInTablesOnly) {
  Bench b;
  Json page = {{"tickets", Json::array()}, {"total", 120}};
  // Fifty rows match the default limit of 50, so the first run looks like a full page out of 120.
  for (int i = 0; i < 50; ++i) page["tickets"].push_back(TICKET);
  b.fake.on("GET", "/api/tickets", Reply::json(page));
  auto r = b.run({"tickets", "list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "50 of 120 shown; --offset 50 for more\n");
  // The fake gives the same page whatever the offset. The suggestion becomes 10 + 50 = 60, which
  // shows that it is counted from the option and not from the rows alone.
  r = b.run({"tickets", "list", "--offset", "10"});
  EXPECT_EQ(r.err, "50 of 120 shown; --offset 60 for more\n");
  // With json or yaml the answer carries "total" itself, so nothing is added on standard error.
  r = b.run({"tickets", "list", "-o", "json"});
  EXPECT_EQ(r.err, "");
  r = b.run({"tickets", "list", "-o", "yaml"});
  EXPECT_EQ(r.err, "");
  // Now 0 + 50 reaches the total of 50 and nothing is left to fetch, so the note must vanish. The
  // route has to be registered again because the reply was built from the earlier page.
  page["total"] = 50;
  b.fake.on("GET", "/api/tickets", Reply::json(page));
  r = b.run({"tickets", "list"});
  EXPECT_EQ(r.err, "");
}

// A list's table is made as its answer arrives: the answer whole and the answer in small
// pieces print the same, a repeated list, the members after it and a fault included.
TEST(Lists, TablesMadeAsTheAnswerArrivesPrintWhatTheWholeAnswerPrints) {
  // Each case has a single set of expected results, used for both ways of delivery. That is what
  // ties the two outputs to each other.
  struct Case {
    std::vector<std::string> argv;
    std::string path;
    std::string body;
    int status;
    std::string out;
    std::string err;
  };
  // The title holds an escaped quote followed by a bracket and a brace. A reader that finds the
  // end of the list by looking for brackets, without following string escapes, would stop inside
  // this title.
  const std::string ticket =
      R"({"id": "T-1", "status": "open", "priority": "p2", "team": "it", "category": "hw",)"
      R"( "title": "Mouse \"], {"})";
  // In the first case "tickets" comes twice: the later list replaces the earlier one, so two rows
  // print, and 2 of 3 gives the next offset 2. The stage case gets a dev agent as well, which the
  // command itself must drop. A byte order mark before the JSON is skipped. The case with "tru"
  // has one good row before the fault, yet standard output stays empty: no part of a table may
  // come out of a broken answer. Triggers may also come as a map, where the key is the name unless
  // the entry has its own.
  const Case cases[] = {
      {.argv = {"tickets", "list"},
       .path = "/api/tickets",
       .body = "{\"tickets\": [" + ticket + "], \"total\": 3,\n \"tickets\": [" + ticket + ", " +
               ticket + "]}",
       .status = 0,
       .out = "ID   STATUS  PRIORITY  TEAM  CATEGORY  TITLE\n"
              "T-1  open    p2        it    hw        Mouse \"], {\n"
              "T-1  open    p2        it    hw        Mouse \"], {\n",
       .err = "2 of 3 shown; --offset 2 for more\n"},
      {.argv = {"agents", "list", "--stage", "prod"},
       .path = "/api/agents",
       .body = R"({"agents": [{"key": "a", "label": "A", "stage": "dev"},)"
               R"( {"key": "b", "label": "B", "stage": "prod", "llm": true}]})",
       .status = 0,
       .out = "ID  NAME  STAGE  LLM  PROVIDER  MODEL\n"
              "b   B     prod   yes  global    -\n",
       .err = ""},
      {.argv = {"agents", "list"},
       .path = "/api/agents",
       .body = "\xEF\xBB\xBF{\"agents\": [{\"key\": \"a\"}]}",
       .status = 0,
       .out = "ID  NAME  STAGE  LLM  PROVIDER  MODEL\n"
              "a   -     -      no   -         -\n",
       .err = ""},
      {.argv = {"tickets", "list"},
       .path = "/api/tickets",
       .body = "{\"tickets\": [" + ticket + ", tru]}",
       .status = 1,
       .out = "",
       .err = "zarn: error: JSONDecodeError: invalid JSON value (ZARN_DEBUG=1 for a traceback)\n"},
      {.argv = {"triggers", "list"},
       .path = "/api/triggers",
       .body =
           R"({"triggers": {"nightly": {"agent": "a", "kind": "cron", "schedule": "0 2 * * *"},)"
           R"( "hook": {"name": "own", "agent": "b", "enabled": false,)"
           R"( "events": ["ticket.created"]}}})",
       .status = 0,
       .out = "NAME     AGENT  KIND  STATE    WHEN            ABOUT\n"
              "nightly  a      cron  enabled  0 2 * * *       -\n"
              "own      b      -     paused   ticket.created  -\n",
       .err = ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    // Steps of five bytes cut through keys, escapes and numbers alike, so the reader must keep its
    // state between pieces. The last piece may be shorter, since substr stops at the end of the
    // body.
    for (size_t i = 0; i < c.body.size(); i += 5) pieces.push_back(c.body.substr(i, 5));
    for (bool whole : {true, false}) {
      // A new bench for each delivery keeps the route and the recorded calls of one run out of the
      // next.
      Bench b;
      b.fake.on("GET", c.path,
                whole ? Reply::text(c.body, 200, "application/json") : Reply::stream(pieces, 1));
      auto r = b.run(c.argv);
      EXPECT_EQ(r.status, c.status) << r;
      // The label tells which delivery failed, as the expected text is the same for both.
      EXPECT_EQ(r.out, c.out) << (whole ? "whole: " : "pieces: ") << c.body;
      EXPECT_EQ(r.err, c.err) << (whole ? "whole: " : "pieces: ") << c.body;
    }
  }
}

TEST(Tickets, MissingTicketExits4) {
  Bench b;  // everything answers 404
  // The three commands use GET, POST and PATCH on different paths, yet a 404 must read the same
  // from each. Asking for json output does not change the form of the error.
  b.expect_each({{"tickets", "get", "T-9"},
                 {"tickets", "comment", "T-9", "x"},
                 {"tickets", "close", "T-9", "-o", "json"}},
                4, "zarn: error: no such ticket 'T-9'\n");
}

// These mistakes are found while the arguments are read. Status 2 alone would not prove that,
// because a 422 from the instance gives 2 as well, so the empty call list is the deciding check.
TEST(Tickets, BadChoicesAreUsageErrors) {
  Bench b;
  EXPECT_EQ(b.run({"tickets", "comment", "T-1", "x", "--author", "bot"}).status, 2);
  // "open" is a value that list takes as a filter, but close accepts only a narrower set, which
  // includes "closed" and "resolved".
  EXPECT_EQ(b.run({"tickets", "close", "T-1", "--status", "open"}).status, 2);
  EXPECT_EQ(b.run({"tickets", "create"}).status, 2);  // --title is required
  EXPECT_TRUE(b.calls().empty());
}

// A 422 means the input was refused, so it shares status 2 with usage errors, while a missing
// ticket gives 4. The message is built from the request path, the HTTP status and the instance's
// own text.
TEST(Tickets, CreateRefusedWith422Exits2) {
  Bench b;
  b.fake.on("POST", "/api/tickets", Reply::error(422, "title too long"));
  auto r = b.run({"tickets", "create", "--title", "x"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "zarn: error: /api/tickets failed (422): title too long\n");
}

// Create asks with a GET whether the name is taken before it writes. If the lookup finds a
// trigger, the command ends with 2 and sends no PUT.
TEST(Triggers, CreateOverAnExistingOneNeedsReplace) {
  Bench b;
  b.fake.on("GET", "/api/triggers/nightly", Reply::json({{"name", "nightly"}}));
  // The PUT route would succeed if it were called, so the count of 0 below comes from the command
  // holding back and not from a route that is absent.
  b.fake.on("PUT", "/api/triggers/nightly", Reply::json({}));
  auto r = b.run({"triggers", "create", "nightly", "--agent", "a", "--kind", "cron"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "zarn: error: trigger 'nightly' exists — pass --replace to overwrite it\n");
  EXPECT_EQ(b.fake.count("PUT", "/api/triggers/nightly"), 0u);

  r = b.run({"triggers", "create", "nightly", "--agent", "a", "--kind", "cron", "--replace"});
  EXPECT_EQ(r.status, 0) << r;
  // The count covers both runs on this bench: 0 from the refused one plus 1 from this one.
  EXPECT_EQ(b.fake.count("PUT", "/api/triggers/nightly"), 1u);
}

// Only a lookup that finds the trigger blocks the write. A 500 does not show that the name is
// taken, so the PUT is still sent and its answer decides the exit status.
TEST(Triggers, CreateGoesOnWhenTheLookupIsRefused) {
  Bench b;
  b.fake.on("GET", "/api/triggers/t", Reply::error(500, "db"));
  b.fake.on("PUT", "/api/triggers/t", Reply::json({}));
  auto r = b.run({"triggers", "create", "t", "--agent", "a", "--kind", "webhook"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(b.fake.count("PUT", "/api/triggers/t"), 1u);
}

// Each run leaves out one of the two required options. Both must fail before the lookup GET, hence
// the empty call list at the end.
TEST(Triggers, CreateNeedsAgentAndKind) {
  Bench b;
  EXPECT_EQ(b.run({"triggers", "create", "t", "--kind", "cron"}).status, 2);
  EXPECT_EQ(b.run({"triggers", "create", "t", "--agent", "a"}).status, 2);
  EXPECT_TRUE(b.calls().empty());
}

// The question is asked only when standard input is a terminal; the triggers_delete_piped row
// deletes without one.
TEST(Triggers, DeleteConfirmsOnATerminalBeforeAnyRequest) {
  Bench b;
  b.fake.on("DELETE", "/api/triggers/x", Reply::empty());
  // A bare Enter takes the default shown as the capital N, so the command is cancelled with status
  // 1 and no request has gone out.
  auto r = b.env.run_tty_stdin({"triggers", "delete", "x"}, {{"Delete trigger x? [y/N] ", "\n"}});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("zarn: error: cancelled"));
  EXPECT_TRUE(b.calls().empty());
  r = b.env.run_tty_stdin({"triggers", "delete", "x"}, {{"Delete trigger x? [y/N] ", "y\n"}});
  EXPECT_EQ(r.status, 0) << r;
  // With -y there is no question, so the script of prompts and answers is empty.
  r = b.env.run_tty_stdin({"triggers", "delete", "x", "-y"}, {});
  EXPECT_EQ(r.status, 0) << r;
  // Two deletions: one after "y" and one with -y. The cancelled run adds none.
  EXPECT_EQ(b.fake.count("DELETE", "/api/triggers/x"), 2u);
}

// No route is registered, so the DELETE itself is answered with 404, and that becomes status 4
// without any lookup beforehand.
TEST(Triggers, DeleteMissingExits4) {
  Bench b;
  auto r = b.run({"triggers", "delete", "x"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no such trigger 'x'\n");
}

}  // namespace
}  // namespace zarn::testing
