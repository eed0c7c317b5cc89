// Knowledge-base search and the search over the user's own meetings.
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Runs two searches that differ in endpoint and table but share their request and snippet
// handling. _search sends the query and limit, each command turns the result list into rows, and
// emit gets both the untouched response and those rows. A response without a result list gives an
// empty table rather than an error.
Json _search(Session& s, const Args& args, const std::string& path) {
  Req req;
  // The words become one query: travel policy is sent as "travel policy". The fallback of 10
  // repeats the default given at registration, so change both together.
  req.params = {{"q", join(args.list("query"), " ")}, {"limit", args.integer("limit", 10)}};
  return s.get(path, req);
}

Json _snippet(const Json& v) {
  // A blank snippet becomes null rather than text, so the cell holds no made-up words.
  if (blank(v)) return nullptr;
  return cut_chars(py_text(v), 80);
}

int cmd_kb_search(Args& args) {
  return _run(args, [&](Session& s) {
    Json resp = _search(s, args, "/api/files/search");
    const Json& hits = member(resp, "hits");
    std::vector<Row> rows;
    if (hits.is_array()) {
      for (const auto& h : hits) {
        const Json& score = member(h, "score");
        // A zero score reads as the server sent it; any other as three decimals.
        Json sc = score.is_null()                                 ? Json("-")
                  : score.is_number() && score.get<double>() == 0 ? score
                                                                  : Json(fixed(score, 3));
        // Keys are tried in the order given, so a title is preferred to a file name, and a snippet
        // to the longer text.
        rows.push_back({sc, first_filled(h, {"title", "file", "name", "source"}),
                        _snippet(first_filled(h, {"snippet", "text"}))});
      }
    }
    emit(_fmt(args), resp, {"score", "source", "snippet"}, rows);
    return EXIT_OK;
  });
}

int cmd_recall_search(Args& args) {
  return _run(args, [&](Session& s) {
    Json resp = _search(s, args, "/api/recall/meetings");
    const Json& results = member(resp, "results");
    std::vector<Row> rows;
    if (results.is_array()) {
      for (const auto& r : results) {
        const Json& score = member(r, "score");
        // A missing score leaves an empty cell here, where the knowledge-base table shows "-". A
        // zero is formatted with three decimals like other scores.
        rows.push_back({member(r, "meeting"), member(r, "title"), member(r, "started_at"),
                        score.is_null() ? Json("") : Json(fixed(score, 3)),
                        _snippet(member(r, "snippet"))});
      }
    }
    emit(_fmt(args), resp, {"meeting", "title", "started", "score", "snippet"}, rows);
    return EXIT_OK;
  });
}

}  // namespace

void register_knowledge(Parser& p) {
  CLI::App* kb = p.group("kb", "the knowledge base");
  CLI::App* ks = p.cmd(kb, "search", cmd_kb_search, "search knowledge files");
  p.positional(ks, "query", "words to search for", true, Kind::List);
  p.opt(ks, "--limit", "at most this many hits", Kind::Int, 10);

  CLI::App* rc = p.group("recall", "search your own meetings (Zarn Meeting)");
  CLI::App* rs =
      p.cmd(rc, "search", cmd_recall_search, "search your own meetings' redacted transcripts");
  p.positional(rs, "query", "words to search for", true, Kind::List);
  // Caps the results asked of the server; the rows are not cut again on this side.
  p.opt(rs, "--limit", "at most this many results", Kind::Int, 10);
}

}  // namespace zarn::cli
