// zarn tenant solutions show|set|infer and zarn tenant adopt-legacy: the built binary
// against a fake instance.
#include "resources_bench.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty tenant stands for the instance itself. itsm has no modules entry and sap has two, so
// one row covers both forms of the MODULES column. The ceiling is not part of the table; it
// appears in the note on stderr.
const Json INSTANCE_ROW = {{"tenant", ""},
                           {"solutions", {"itsm", "sap"}},
                           {"modules", {{"sap", {"sap.s4", "sap.sf"}}}},
                           {"from", "instance"},
                           {"ceiling", {"itsm", "sap", "hr"}}};
// A solution without listed modules shows a long dash, and several modules are joined with a comma
// and a space.
const std::string INSTANCE_TABLE = "SOLUTION  MODULES\nitsm      —\nsap       sap.s4, sap.sf\n";

// Three kinds of proposal. t1 has the same keys in another order, which is no change. t2 gains hr
// and has unclear evidence for two solutions. "t 3" loses sap, has no ambiguous key at all, and
// has a space in its id that must be encoded in a path.
const Json PROPOSALS = {
    {"tenants",
     {{{"tenant", "t1"},
       {"current", {"sap", "itsm"}},
       {"keys", {"itsm", "sap"}},
       {"would_remove", Json::array()},
       {"ambiguous", Json::object()}},
      {{"tenant", "t2"},
       {"current", {"itsm"}},
       {"keys", {"itsm", "hr"}},
       {"would_remove", Json::array()},
       {"ambiguous", {{"hr", {"payroll tickets", "2 users"}}, {"sap", {"one order"}}}}},
      {{"tenant", "t 3"},
       {"current", {"itsm", "sap"}},
       {"keys", {"itsm"}},
       {"would_remove", {"sap"}}}}}};

// Every optional part of the answer is filled in here, so each conditional note is printed.
// users_granted is present but empty and must read none. The records keep the order of the reply,
// tickets before runs.
const Json ADOPTED = {{"dry_run", true},
                      {"records", {{"tickets", 12}, {"runs", 3}}},
                      {"records_total", 15},
                      {"tenant", "home"},
                      {"audit_rows_readable_up_to_id", 900},
                      {"cutoff", "2025-01-01T00:00:00Z"},
                      {"triggers_bound", {"a", "b"}},
                      {"users_granted", Json::array()},
                      {"sources_claimed", {"s1"}},
                      {"unsourced_intake_claimed", true},
                      {"deflection_bound", true},
                      {"pending_reask", 2}};

// An empty tenant argument switches the path from /api/tenants/ID/solutions to
// /api/instance/solutions. The from field picks the wording of the note: tenant gives "its own
// row" and instance gives "the instance's row". The table goes to stdout and the notes to stderr,
// so a script can read one without the other.
class TenantWire : public ::testing::TestWithParam<WireCase> {};
// A set request repeats the tenant id in confirm_id, in plain form even where the path has it
// encoded. --default sends solutions as null, which is not the same as an empty list: null asks
// for the row to be removed. The dry run of a set travels as the query parameter dry_run=true and
// changes the note from "turned on" to "would turn on". An impact side without entries shows a
// long dash.
TEST_P(TenantWire, SendsAndPrints) { check_wire(GetParam()); }

// adopt-legacy carries its dry run in the body, unlike set, and repeats the id as confirm. Without
// options it sends triggers as doors and both grant_users and adopt_sources as true; the --no-
// options turn these two to false. infer writes nothing unless --apply is given and says so on
// stderr. Its table keeps the server's order of keys, so t1 shows sap, itsm now and itsm, sap as
// proposed, with nothing to turn off.
INSTANTIATE_TEST_SUITE_P(
    Rows, TenantWire,
    ::testing::Values(
        WireCase{"show_instance",
                 {"tenant", "solutions", "show", ""},
                 {{"GET", "/api/instance/solutions", Reply::json(INSTANCE_ROW)}},
                 "GET",
                 "/api/instance/solutions",
                 {},
                 "",
                 0,
                 INSTANCE_TABLE,
                 "(instance): the instance's row; deployment ceiling itsm,sap,hr\n"},
        WireCase{"show_tenant_own_row",
                 {"tenant", "solutions", "show", "ac me"},
                 {{"GET", "/api/tenants/ac%20me/solutions",
                   Reply::json({{"tenant", "ac me"}, {"solutions", {"hr"}}, {"from", "tenant"}})}},
                 "GET",
                 "/api/tenants/ac%20me/solutions",
                 {},
                 "",
                 0,
                 "SOLUTION  MODULES\nhr        —\n",
                 "ac me: its own row\n"},
        WireCase{
            "show_default_yaml",
            {"tenant", "solutions", "show", "t", "-o", "yaml"},
            {{"GET", "/api/tenants/t/solutions",
              Reply::json({{"tenant", "t"}, {"solutions", Json::array()}, {"from", "default"}})}},
            "GET",
            "/api/tenants/t/solutions",
            {},
            "",
            0,
            "tenant: t\nsolutions: []\nfrom: default\n"},
        WireCase{
            "set_keys",
            {"tenant", "solutions", "set", "acme", "itsm", "sap", "--reason", "r"},
            {{"PUT", "/api/tenants/acme/solutions",
              Reply::json({{"tenant", "acme"},
                           {"solutions", {"itsm", "sap"}},
                           {"from", "tenant"},
                           {"impact", {{"turned_on", {"sap"}}, {"turned_off", Json::array()}}}})}},
            "PUT",
            "/api/tenants/acme/solutions",
            {},
            R"({"solutions":["itsm","sap"],"reason":"r","plan":"","confirm_id":"acme"})",
            0,
            "SOLUTION  MODULES\nitsm      —\nsap       —\n",
            "acme: its own row\nturned on: sap; off: — (no data is deleted)\n"},
        WireCase{"set_default_dry_run",
                 {"tenant", "solutions", "set", "acme", "--default", "--dry-run"},
                 {{"PUT", "/api/tenants/acme/solutions",
                   Reply::json({{"tenant", "acme"},
                                {"solutions", {"itsm"}},
                                {"from", "instance"},
                                {"impact",
                                 {{"turned_on", Json::array()}, {"turned_off", {"hr", "sap"}}}}})}},
                 "PUT",
                 "/api/tenants/acme/solutions",
                 {{"dry_run", "true"}},
                 R"({"solutions":null,"reason":"","plan":"","confirm_id":"acme"})",
                 0,
                 "*",
                 "acme: the instance's row\nwould turn on: —; off: hr, sap (no data is deleted)\n"},
        WireCase{"set_instance_with_plan",
                 {"tenant", "solutions", "set", "", "hr", "--plan", "business", "-o", "json"},
                 {{"PUT", "/api/instance/solutions",
                   Reply::json({{"impact", {{"turned_on", {"hr"}}}}})}},
                 "PUT",
                 "/api/instance/solutions",
                 {},
                 R"({"solutions":["hr"],"reason":"","plan":"business","confirm_id":""})",
                 0,
                 "{\n  \"impact\": {\n    \"turned_on\": [\n      \"hr\"\n    ]\n  }\n}\n"},
        WireCase{"infer_dry_run",
                 {"tenant", "solutions", "infer"},
                 {{"GET", "/api/tenants/solutions/infer", Reply::json(PROPOSALS)}},
                 "GET",
                 "/api/tenants/solutions/infer",
                 {},
                 "",
                 0,
                 "TENANT  NOW        PROPOSED   WOULD TURN OFF  AMBIGUOUS\n"
                 "t1      sap, itsm  itsm, sap  —               —\n"
                 "t2      itsm       itsm, hr   —               hr: payroll tickets, 2 users; sap: "
                 "one order\n"
                 "t 3     itsm, sap  itsm       sap             —\n",
                 "dry run: nothing written (--apply writes each proposal, audited)\n"},
        WireCase{
            "adopt_dry_run_notes",
            {"tenant", "adopt-legacy", "--tenant", "home", "--dry-run"},
            {{"POST", "/api/tenants/home/adopt-legacy", Reply::json(ADOPTED)}},
            "POST",
            "/api/tenants/home/adopt-legacy",
            {},
            R"({"dry_run":true,"reason":"","triggers":"doors","grant_users":true,"adopt_sources":true,"confirm":"home"})",
            0,
            "RECORDS  COUNT\ntickets  12\nruns     3\n",
            "DRY RUN — nothing written: 15 record(s) into home; audit rows up to id 900 "
            "readable there; cut-off 2025-01-01T00:00:00Z\n"
            "triggers bound: a, b\n"
            "accounts granted: none\n"
            "sources claimed: s1; the unsourced intake\n"
            "the deflection door (/api/answer, Teams outgoing) bound to it\n"
            "2 pending SAP confirmation(s) will have to be asked again\n"},
        WireCase{
            "adopt_apply_options",
            {"tenant", "adopt-legacy", "--tenant", "a/b", "--reason", "move", "--triggers", "all",
             "--no-grant-users", "--no-sources", "-o", "json"},
            {{"POST", "/api/tenants/a%2Fb/adopt-legacy", Reply::json({{"dry_run", false}})}},
            "POST",
            "/api/tenants/a%2Fb/adopt-legacy",
            {},
            R"({"dry_run":false,"reason":"move","triggers":"all","grant_users":false,"adopt_sources":false,"confirm":"a/b"})",
            0,
            "{\n  \"dry_run\": false\n}\n"}),
    [](const auto& info) { return info.param.name; });

// A group named without a subcommand prints its help on stdout but exits 1, so a script that
// forgot the word does not take it for success.
TEST(Tenant, GroupsWithoutAWordPrintHelpAndExit1) {
  Bench b;
  auto r = b.run({"tenant"});
  EXPECT_EQ(r.status, 1) << r;
  // One word from each group's help is enough to show which help was printed; its full wording
  // stays free to change.
  EXPECT_THAT(r.out, HasSubstr("adopt-legacy"));
  r = b.run({"tenant", "solutions"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.out, HasSubstr("infer"));
  EXPECT_TRUE(b.calls().empty());
}

// The keys and --default exclude each other, and one of them has to be there.
TEST(Tenant, SetNeedsKeysOrDefaultButNotBoth) {
  Bench b;
  // A plan alone does not say which solutions to set, so the second command fails like the first.
  // The third gives both forms and gets the same message.
  b.expect_each(
      {{"tenant", "solutions", "set", "acme"},
       {"tenant", "solutions", "set", "acme", "--plan", "starter"},
       {"tenant", "solutions", "set", "acme", "itsm", "--default"}},
      2,
      "zarn: error: name the solutions (e.g. itsm sap sap.s4), or --default to remove the "
      "row\n");
  EXPECT_TRUE(b.calls().empty());
}

// When a set changes nothing, the line about what was turned on and off is left out.
TEST(Tenant, NoImpactNoImpactNote) {
  Bench b;
  // Both impact lists are present but empty. That must be treated as no impact, not as a line with
  // two dashes.
  b.fake.on(
      "PUT", "/api/tenants/acme/solutions",
      Reply::json({{"solutions", {"itsm"}},
                   {"from", "tenant"},
                   {"impact", {{"turned_on", Json::array()}, {"turned_off", Json::array()}}}}));
  auto r = b.run({"tenant", "solutions", "set", "acme", "itsm"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "acme: its own row\n");
}

// No route is registered, so each request finds no tenant. The id is encoded in the path, but the
// message must show "gh ost" as the user typed it and not gh%20ost.
TEST(Tenant, MissingTenantExits4WithTheIdAsTyped) {
  Bench b;
  // The adopt command uses --dry-run here because without a reason it would stop earlier, with
  // status 2 and another message.
  b.expect_each({{"tenant", "solutions", "show", "gh ost"},
                 {"tenant", "solutions", "set", "gh ost", "itsm"},
                 {"tenant", "adopt-legacy", "--tenant", "gh ost", "--dry-run"}},
                4, "zarn: error: no such tenant: gh ost\n");
}

// Applying writes a proposal only where the set of solutions differs from the present one.
TEST(Tenant, InferApplyWritesOnlyRealChanges) {
  Bench b;
  b.fake.on("GET", "/api/tenants/solutions/infer", Reply::json(PROPOSALS));
  // The pattern accepts a PUT for any tenant, so a needless write would succeed and be counted,
  // not fail for lack of a route.
  b.fake.on("PUT", "/api/tenants/*/solutions", Reply::json({}));
  auto r = b.run({"tenant", "solutions", "infer", "--apply"});
  EXPECT_EQ(r.status, 0) << r;
  auto puts = b.fake.received("PUT", "/api/tenants/*/solutions");
  // Two of the three proposals: t1 is skipped because sap, itsm and itsm, sap are the same set.
  // Stopping here on a wrong count also keeps the indexing below in range.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/api/tenants/t2/solutions");
  // The ambiguous evidence for t2 does not hold its write back, and sap, which is merely
  // ambiguous, is not among the keys sent. The reason is a fixed text, and no plan field is sent.
  EXPECT_EQ(puts[0].body,
            R"({"solutions":["itsm","hr"],"reason":"migration infer","confirm_id":"t2"})");
  EXPECT_EQ(puts[1].path, "/api/tenants/t%203/solutions");
  // One line for each write, in the order of the proposals and with the id in readable form.
  EXPECT_EQ(r.err, "t2: wrote itsm, hr\nt 3: wrote itsm\n");
  // The table of proposals is still printed when they are applied.
  EXPECT_THAT(r.out, HasSubstr("TENANT"));
}

// The writes are separate requests, so a failure partway leaves the earlier ones in place. The
// command must then stop and not go on to the next tenant.
TEST(Tenant, InferApplyStopsAtTheFirstFailure) {
  Bench b;
  b.fake.on("GET", "/api/tenants/solutions/infer", Reply::json(PROPOSALS));
  // t2 is the first tenant that needs a write. Its own route is registered before the pattern that
  // also matches its path, and the test depends on this answer being the one used.
  b.fake.on("PUT", "/api/tenants/t2/solutions", Reply::error(500, "db down"));
  b.fake.on("PUT", "/api/tenants/*/solutions", Reply::json({}));
  auto r = b.run({"tenant", "solutions", "infer", "--apply", "-o", "json"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("/api/tenants/t2/solutions failed (500): db down"));
  // "t 3" would have been next, and the pattern would have accepted it, so a count of 0 means that
  // the command never tried.
  EXPECT_EQ(b.fake.count("PUT", "/api/tenants/t%203/solutions"), 0u);
}

// The reason is required only for a real run; the dry run in the table above goes through without
// one.
TEST(Tenant, AdoptNeedsAReasonUnlessDryRun) {
  Bench b;
  // A reason made of spaces and a tab counts as none, so the text is judged after trimming.
  b.expect_each(
      {{"tenant", "adopt-legacy", "--tenant", "home"},
       {"tenant", "adopt-legacy", "--tenant", "home", "--reason", " \t "}},
      2, "zarn: error: adopting changes who can read the instance's history: give --reason\n");
  // This has to come after both refusals, to show that the reason is checked before anything is
  // sent.
  EXPECT_TRUE(b.calls().empty());
  EXPECT_EQ(b.run({"tenant", "adopt-legacy", "--dry-run"}).status, 2);  // --tenant is required
}

// The counterpart to the full answer in the table: parts missing from the reply either read as
// zero or none, or drop their line.
TEST(Tenant, AdoptLeavesOutTheConditionalNotes) {
  Bench b;
  // pending_reask is given as 0 and the other optional keys are absent. Both must suppress their
  // notes, so no line says that 0 confirmations will be asked again.
  b.fake.on("POST", "/api/tenants/home/adopt-legacy",
            Reply::json({{"dry_run", false},
                         {"tenant", "home"},
                         {"pending_reask", 0},
                         {"audit_rows_readable_up_to_id", 7},
                         {"cutoff", "c"}}));
  auto r = b.run({"tenant", "adopt-legacy", "--tenant", "home", "--reason", "go"});
  EXPECT_EQ(r.status, 0) << r;
  // Without records there are no rows, and the table gives way to the placeholder text.
  EXPECT_EQ(r.out, "(nothing to show)\n");
  // A real run starts with "applied" where a dry run says "DRY RUN — nothing written". The missing
  // total reads 0 and the three missing lists read none, while the unsourced intake, the
  // deflection door and the pending confirmations are not mentioned.
  EXPECT_EQ(r.err,
            "applied: 0 record(s) into home; audit rows up to id 7 readable there; cut-off c\n"
            "triggers bound: none\naccounts granted: none\nsources claimed: none\n");
}

}  // namespace
}  // namespace zarn::testing
