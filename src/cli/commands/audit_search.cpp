// audit search: field terms and free text over a time window.
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// A window bound as the server wants it; the error names the option it came from.
std::string _instant(const std::string& option, const std::string& text) {
  // Errors from since_timestamp start with "--since" whichever option was being read. When the
  // text came from --until, that prefix is swapped, so "--since: bad" becomes "--until: bad".
  try {
    return since_timestamp(text);
  } catch (const CliError& e) {
    std::string msg = e.what();
    // rfind at position 0 is a prefix test, and 7 is the length of "--since". A message that
    // starts in another way passes unchanged.
    if (option != "--since" && msg.rfind("--since", 0) == 0) msg = option + msg.substr(7);
    // The code is carried over so the exit status stays that of the original error.
    throw CliError(msg, e.code);
  }
}

int cmd_audit_search(Args& args) {
  std::string since_text = args.str("since");
  std::string until_text = args.str("until");
  // Both bounds are converted before _run, so an unreadable time throws before a request is sent.
  // An empty text means no bound.
  std::string since = since_text.empty() ? "" : _instant("--since", since_text);
  std::string until = until_text.empty() ? "" : _instant("--until", until_text);
  Req req;
  // The query words become one string: the arguments outcome=denied and actor=alice are sent as
  // "outcome=denied actor=alice".
  req.params = {{"q", join(args.list("query"), " ")},
                {"limit", args.integer("limit", 50)},
                {"offset", args.integer("offset", 0)},
                {"facets", "false"},
                {"timeline", "false"},
                {"order", args.str("order", "desc")}};
  // since and window=all travel together; with --since "" neither is sent.
  if (!since.empty()) {
    req.params["since"] = since;
    req.params["window"] = "all";
  }
  if (!until.empty()) req.params["until"] = until;
  return _run(args, [&](Session& s) {
    Outlined answer;
    std::string fmt = _fmt(args);
    Table rows({"time", "actor", "action", "outcome", "subsystem", "detail"});
    // Turns one event into one row. Both the streamed events and those read from the answer
    // afterwards go through here, so their columns agree.
    auto add = [&](const Json& e) {
      const Json& detail = member(e, "detail");
      const Json& outcome = first_filled(e, {"outcome"});
      // An event without its own outcome shows the one inside its detail: a detail of
      // {"outcome":"denied"} gives "denied". With neither, the cell is "-".
      const Json& oc = blank(outcome) ? member(detail, "outcome") : outcome;
      std::string ow = blank(oc) ? "-" : safe_text(py_text(oc), false);
      Json where = first_filled(e, {"subsystem", "resource"});
      // A detail that is not an object, such as plain text, is shown as {}.
      std::string dtext = support::json_compact(detail.is_object() ? detail : Json::object());
      rows.add({member(e, "ts"), member(e, "actor"), member(e, "action"), painted(state(ow)),
                blank(where) ? Json("-") : where, cut_chars(dtext, 60)});
    };
    // Only tabular formats need rows, so only they stream. The last callback empties the table, so
    // rows from an abandoned attempt are not counted twice.
    if (tabular(fmt)) {
      // Each event becomes its row as it arrives: the answer is never held whole.
      s.get_streamed("/api/audit/query", "events", answer, req, add, [&] { rows.clear(); });
      for (const auto& entry : answer.elements("events")) add(support::parse_json(entry.text));
    } else {
      s.get_outlined("/api/audit/query", answer, req);
    }
    // An answer that is a JSON object is printed from its outlined members; any other shape goes
    // out as a plain value.
    if (answer.outline.object)
      emit(fmt, answer.outline.members, rows);
    else
      emit(fmt, answer.value(), {"time", "actor", "action", "outcome", "subsystem", "detail"});
    if (fmt != "json" && fmt != "yaml") {
      const Json total = answer.member("total");
      // Without a total from the server, the number of rows stands in for it, so 20 rows read "20
      // of 20 events".
      std::string t = blank(total) ? std::to_string(rows.size()) : py_text(total);
      note(std::to_string(rows.size()) + " of " + t + " events" +
           (since.empty() ? "" : " since " + since));
    }
    return EXIT_OK;
  });
}

}  // namespace

void register_audit_search(Parser& p, CLI::App* audit) {
  CLI::App* c = p.cmd(audit, "search", cmd_audit_search, "search audit events",
                      "Search audit events. QUERY is field=value terms, for example "
                      "outcome=denied actor=alice; free text also matches.");
  p.positional(c, "query", "field=value terms or free text", false, Kind::List);
  // This default keeps a plain search to the last day; the handler sees an empty text only when
  // the user passes one.
  p.opt(c, "--since", "30m, 24h, 7d, 2w or ISO time (default 24h)", Kind::Str, "24h");
  p.opt(c, "--until", "30m, 24h, 7d, 2w or ISO time", Kind::Str, "");
  p.opt(c, "--limit", "at most this many events", Kind::Int, 50);
  p.opt(c, "--offset", "skip this many events", Kind::Int, 0);
  Parser::choices(p.opt(c, "--order", "newest (desc) or oldest (asc) first", Kind::Str, "desc"),
                  {"desc", "asc"});
}

}  // namespace zarn::cli
