// Spend budgets.
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

int cmd_budgets_list(Args& args) {
  return _run(args, [&](Session& s) {
    Json resp = s.get("/api/budgets");
    // The server keys this map by agent, and each key becomes the first column.
    const Json& st = member(resp, "state");
    std::vector<Row> rows;
    // Sorted keys keep the rows in the same order from one run to the next.
    for (const auto& key : sorted_keys(st)) {
      const Json& b = st[key];
      const Json& limit = member(b, "limit_usd");
      // Both null and 0 mean no cap. The type is checked first because get<double> throws on a
      // value that is not a number.
      bool uncapped = limit.is_null() || (limit.is_number() && limit.get<double>() == 0);
      rows.push_back({key, member(b, "status"), fixed(member(b, "spent_usd"), 2),
                      uncapped ? "uncapped" : fixed(limit, 2), member(b, "period"),
                      member(b, "period_resets_at")});
    }
    // The whole response is passed along with the rows, so structured output is not limited to
    // these columns.
    emit(_fmt(args), resp, {"agent", "status", "spent $", "limit $", "period", "resets"}, rows);
    return EXIT_OK;
  });
}

int cmd_budgets_set(Args& args) {
  double limit = args.num("limit");
  double warn = args.num("warn_pct", 0);
  std::string agent = args.str("agent");
  std::string period = args.str("period", "month");
  // An empty agent stands for the default budget. The warning percentage is sent even when it is
  // 0.
  Json body = {{"limit_usd", limit}, {"period", period}, {"agent", agent}, {"warn_pct", warn}};
  return _run(args, [&](Session& s) {
    Json resp = s.put("/api/budgets", body);
    std::string fmt = _fmt(args);
    // Structured formats print the server's answer; the others get a sentence built from the
    // values that were sent.
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
    } else {
      // An empty agent reads as "default", and the warning part is left out when the percentage is
      // 0.
      note("budget for " + (agent.empty() ? std::string("default") : agent) + ": $" +
           general(limit) + "/" + period + (warn != 0 ? ", warn at " + general(warn) + "%" : ""));
    }
    return EXIT_OK;
  });
}

}  // namespace

void register_budgets(Parser& p) {
  CLI::App* g = p.group("budgets", "spend budgets");
  p.cmd(g, "list", cmd_budgets_list, "spend against each budget");
  CLI::App* set = p.cmd(g, "set", cmd_budgets_set, "set the default or an agent's budget");
  // Required, so leaving it out is an error and not an accidental limit of 0, which the list would
  // show as uncapped.
  p.opt(set, "--limit", "USD per period", Kind::Float)->type_name("USD")->required();
  p.opt(set, "--agent", "omit for the default budget", Kind::Str, "");
  // The period is held to these three words before the handler runs, so it is sent on without
  // another check.
  Parser::choices(p.opt(set, "--period", "the budget's period", Kind::Str, "month"),
                  {"day", "week", "month"});
  p.opt(set, "--warn-pct", "warn at this percentage of the limit", Kind::Float, 0.0)
      ->type_name("P");
}

}  // namespace zarn::cli
