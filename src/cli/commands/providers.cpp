// Providers, models, guardrails and secrets. Secret values and API keys are
// only ever written: read by _read_secret, sent once, wiped.
#include <openssl/crypto.h>

#include <deque>
#include <iterator>
#include <unordered_map>

#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Overwrites the bytes before dropping them: clear() alone only sets the length to zero and leaves
// the text in memory. It covers this one string, so a secret that has been copied needs a wipe for
// each copy.
void _wipe(std::string& s) {
  // The cleanse has to come before clear(), because size() is what tells it how many bytes to
  // overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes the secret in a request body once it has been sent.
struct SecretBody {
  // Starts as an object rather than null, so a body with no members set is still sent as {}.
  Json body = Json::object();
  // The member of body that holds the secret. Empty means there is none, and the destructor then
  // leaves body alone.
  std::string key;
  // Runs on every way out of a command, including an exception from a request, so the secret does
  // not depend on the success path to be wiped. get_ref reaches the string inside body itself; get
  // would return a copy and wipe that instead.
  ~SecretBody() {
    // The contains test keeps body[key] from inserting a null member, and the is_string test keeps
    // get_ref from throwing, which inside a destructor would end the process.
    if (!key.empty() && body.contains(key) && body[key].is_string())
      _wipe(body[key].get_ref<std::string&>());
  }
};

std::string _enabled_word(const Json& obj) {
  return true_or_absent(obj, "enabled") ? "enabled" : "disabled";
}

// ---- providers --------------------------------------------------------------------

int cmd_providers_list(Args& args) {
  // Joins two answers by provider name: the saved providers, which decide the rows, and their
  // health, which only fills the last column.
  return _run(args, [&](Session& s) {
    Outlined answer;
    s.get_outlined("/api/llm/providers", answer);
    std::string fmt = _fmt(args);
    Json health = Json::object();
    // Health is optional here. A status other than 200, a body that does not parse or one without
    // a providers object leaves health empty, and the table is still printed.
    auto h = s.request_raw("GET", "/api/llm/provider-health");
    Json hb;
    if (h.status == 200 && support::try_parse_json(h.body, hb) &&
        member(hb, "providers").is_object())
      health = hb["providers"];
    // Health by name, looked up once per provider.
    std::unordered_map<std::string_view, const Json*> by_name;
    // The map holds views of the keys and pointers to the values inside health, so health must
    // stay alive and unchanged while by_name is in use.
    for (auto it = health.begin(); it != health.end(); ++it) by_name.emplace(it.key(), &*it);
    Table rows({"name", "kind", "model", "base url", "state", "health"});
    // Entries are parsed only for a tabular format. For the others the loop runs over an empty
    // vector, spelled out in full because both arms of the conditional need the same type.
    for (const auto* entry : tabular(fmt) ? answer.sorted_entries("providers")
                                          : std::vector<const support::JsonEntry*>{}) {
      const std::string& name = entry->key;
      const Json pv = support::parse_json(entry->text);
      auto hit = by_name.find(name);
      // One arm is a temporary and the other an existing value, so the result is a temporary copy
      // whose life the reference extends to the end of the iteration.
      const Json& hv = hit == by_name.end() ? Json::object() : *hit->second;
      // A provider's health may be plain text or an object, so "healthy" and {"state": "healthy"}
      // give the same cell. In an object, state is tried before status.
      Json hs = hv.is_string() ? hv : first_filled(hv, {"state", "status"});
      std::string hw = blank(hs) ? "-" : safe_text(py_text(hs), false);
      rows.add({name, member(pv, "kind"), member(pv, "default_model"), member(pv, "base_url"),
                painted(state(_enabled_word(pv))), painted(state(hw))});
    }
    // An object answer is emitted from its outlined members with the prepared rows. Any other kind
    // of answer has no members to outline, so its whole value goes out under the same column
    // names.
    if (answer.outline.object)
      emit(fmt, answer.outline.members, rows);
    else
      emit(fmt, answer.value(), {"name", "kind", "model", "base url", "state", "health"});
    return EXIT_OK;
  });
}

int cmd_providers_test(Args& args) {
  std::string name = args.str("name");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = "no such provider '" + name + "'";
    Json resp = s.post("/api/llm/providers/" + q(name) + "/test", Json::object(), req);
    // A present "ok" decides alone, even when it is false; "success" is read only when "ok" is
    // absent. For example {"ok": false, "success": true} counts as a failure.
    bool ok = resp.is_object() && resp.contains("ok") ? truthy(resp["ok"])
                                                      : truthy(member(resp, "success"));
    // The detail column takes the first filled of error, detail and reply, so an error message
    // wins over the model's reply.
    emit(_fmt(args), resp, {"provider", "result", "model", "latency ms", "detail"},
         {{name, painted(paint(ok ? "pass" : "fail", ok ? "green" : "red")), member(resp, "model"),
           member(resp, "latency_ms"), first_filled(resp, {"error", "detail", "reply"})}});
    // The HTTP call can succeed while the provider's test fails, so the exit code follows the
    // reported result for scripts to act on.
    return ok ? EXIT_OK : EXIT_ERROR;
  });
}

// Builds the whole body, secret included, before a session is opened. The SecretBody lives outside
// the lambda, so it outlasts the request and is wiped when the command returns or throws.
int cmd_providers_add(Args& args) {
  std::string name = args.str("name");
  SecretBody sb;
  // A reference, not a copy: the members set through it must land in sb, or its destructor would
  // have nothing to wipe.
  Json& body = sb.body;
  // Each pair is the JSON member sent and the option it is read from. They differ only for
  // default_model, which comes from --model.
  const std::pair<const char*, const char*> FIELDS[] = {{"kind", "kind"},
                                                        {"base_url", "base_url"},
                                                        {"default_model", "model"},
                                                        {"display_name", "display_name"},
                                                        {"about", "about"}};
  // Options left empty are omitted from the body rather than sent as empty strings.
  for (auto [key, opt] : FIELDS)
    if (!args.str(opt).empty()) body[key] = args.str(opt);
  // Either flag asks for a key. When both are given, api_key_stdin decides how _read_secret gets
  // it. With neither, the body has no api_key member at all.
  bool with_key = args.flag("api_key_stdin") || args.flag("prompt_key");
  if (with_key) {
    // Named before the secret is read, so that from the moment it is stored in body the destructor
    // knows where to find it. If the read throws, the member is missing and nothing is wiped.
    sb.key = "api_key";
    std::string secret =
        _read_secret("API key for provider " + name + ": ", args.flag("api_key_stdin"));
    // This copies the text, leaving two secrets in memory: the local one is wiped on the next
    // line, the one in body by its destructor after the request.
    body["api_key"] = secret;
    _wipe(secret);
  }
  return _run(args, [&](Session& s) {
    std::string path = "/api/llm/providers/" + q(name);
    // Looks first because the PUT would overwrite. Only a 200 without --replace stops the command;
    // any other status, such as 404 for a new name, goes on to the PUT.
    auto existing = s.request_raw("GET", path);
    if (existing.status == 200 && !args.flag("replace")) {
      throw CliError("provider '" + name + "' exists — pass --replace to overwrite it",
                     EXIT_INVALID);
    }
    s.put(path, body);
    note("provider " + name + " saved (" + args.str("kind") + ")" +
         (with_key ? " with an API key (stored sealed, not shown)" : ""));
    return EXIT_OK;
  });
}

// ---- models ---------------------------------------------------------------------------

std::string _price(const Json& m) {
  // default_pricing is preferred, and pricing is used when it is blank.
  const Json& dp = member(m, "default_pricing");
  const Json& pr = blank(dp) ? member(m, "pricing") : dp;
  const Json& in = member(pr, "input");
  // Tests for null rather than blank, so a free model with an input price of 0 shows its price
  // instead of "-". An input of 3 and an output of 15 read "3/15".
  if (in.is_null()) return "-";
  return py_text(in) + "/" + py_text(member(pr, "output"));
}

int cmd_models_list(Args& args) {
  std::string provider = args.str("provider");
  long long limit = args.integer("limit", 100);
  // Zero and negative limits become a cap of 0, which keeps no models; the sign is checked first
  // because casting -1 to size_t would give a huge cap.
  size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  return _run(args, [&](Session& s) {
    // Pages stay as their text; the models are read one at a time.
    std::deque<Outlined> pages;
    // The output is built as one member, models, holding the entries of all pages. kept refers
    // into this vector, so nothing may be added to payload afterwards.
    std::vector<support::JsonMember> payload(1);
    support::JsonMember& kept = payload[0];
    kept.key = "models";
    kept.container = '[';
    // Each page's entries are moved out of it: its text stays, they view it.
    auto take = [&](Outlined& page) {
      std::vector<support::JsonEntry> models = page.take_elements("models");
      // The first page's vector is taken over whole; later pages are appended to it in the order
      // they were fetched.
      if (kept.entries.empty())
        kept.entries = std::move(models);
      else
        std::move(models.begin(), models.end(), std::back_inserter(kept.entries));
    };
    // One provider's models come from a single request; only the full catalogue below is read page
    // by page.
    if (!provider.empty()) {
      Req req;
      req.not_found = "no such provider '" + provider + "'";
      s.get_outlined("/api/llm/providers/" + q(provider) + "/models", pages.emplace_back(), req);
      take(pages.back());
    } else {
      std::string token;
      for (;;) {
        Req req;
        if (!token.empty()) req.params["page_token"] = token;
        // Growing a deque at its end does not move the elements already there, so entries taken
        // from earlier pages keep viewing valid text. A vector could relocate the pages.
        Outlined& page = pages.emplace_back();
        s.get_outlined("/api/llm/models", page, req);
        take(page);
        const Json next = page.member("next_page_token");
        token = blank(next) ? "" : py_text(next);
        // Stops at the last page or once enough models are held. With a cap of 100 and pages of
        // 60, two pages are fetched, giving 120 entries, and the trim below leaves 100.
        if (token.empty() || kept.entries.size() >= cap) break;
      }
    }
    if (kept.entries.size() > cap) kept.entries.resize(cap);
    std::string fmt = _fmt(args);
    Table rows({"model", "publisher", "context", "$/Mtok in/out"});
    if (tabular(fmt)) {
      for (const auto& e : kept.entries) {
        Json raw = support::parse_json(e.text);
        // A model given as bare text is wrapped as {"name": text}, so the lookups below work on
        // one shape.
        Json m = raw.is_string() ? Json{{"name", raw}} : raw;
        rows.add({first_filled(m, {"name", "id"}), first_filled(m, {"publisher", "provider_type"}),
                  member(m, "max_input_tokens"), _price(m)});
      }
    }
    emit(fmt, payload, rows);
    return EXIT_OK;
  });
}

// ---- guardrails -----------------------------------------------------------------------

int cmd_guardrails_list(Args& args) {
  return _run(args, [&](Session& s) {
    Outlined answer;
    s.get_outlined("/api/guardrails", answer);
    std::string fmt = _fmt(args);
    Table rows({"name", "kind", "mode", "action", "stages", "state"});
    for (const auto* entry : tabular(fmt) ? answer.sorted_entries("guardrails")
                                          : std::vector<const support::JsonEntry*>{}) {
      const std::string& name = entry->key;
      const Json g = support::parse_json(entry->text);
      const Json& mode = member(g, "mode");
      // A guardrail that states no mode is shown as "enforce".
      std::string mw = blank(mode) ? "enforce" : safe_text(py_text(mode), false);
      const Json& stages = member(g, "stages");
      // Stages are joined into one cell, such as "input,output"; a guardrail without them shows
      // its direction instead.
      Json where = !blank(stages) ? Json(join_list(stages, ",")) : member(g, "direction");
      rows.add({name, member(g, "kind"), painted(state(mw)), member(g, "action"), where,
                painted(state(_enabled_word(g)))});
    }
    if (answer.outline.object)
      emit(fmt, answer.outline.members, rows);
    else
      emit(fmt, answer.value(), {"name", "kind", "mode", "action", "stages", "state"});
    return EXIT_OK;
  });
}

int cmd_guardrails_test(Args& args) {
  // The text is resolved before the session starts, so reading it from stdin comes before any
  // request.
  Json body = {{"text", _text_arg(args.str("text"))},
               {"agent", args.str("agent", "copilot")},
               {"direction", args.str("direction", "input")}};
  return _run(args, [&](Session& s) {
    Json resp = s.post("/api/guardrails/preview", body);
    bool blocked = truthy(member(resp, "blocked"));
    std::string fmt = _fmt(args);
    // Machine formats return here, before the verdict line is printed, so their output stays one
    // parseable document. The exit code carries the verdict in every format.
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
      return blocked ? EXIT_PENDING : EXIT_OK;
    }
    std::vector<Row> rows;
    const Json& findings = member(resp, "findings");
    if (findings.is_array()) {
      for (const auto& f : findings) {
        // Only a boolean true in shadow marks a finding as shadow; a missing member or any other
        // value reads "enforced".
        rows.push_back({member(f, "policy"), first_filled(f, {"category", "family"}),
                        member(f, "action"), member(f, "score"),
                        member(f, "shadow") == Json(true) ? "shadow" : "enforced"});
      }
    }
    emit(fmt, resp, {"guardrail", "finding", "action", "score", "mode"}, rows);
    std::string line = "verdict: " + state(blocked ? "blocked" : "allowed");
    const Json& reason = member(resp, "reason");
    if (!blank(reason)) line += " — " + safe_text(py_text(reason), false);
    print("\n" + line + "\n");
    return blocked ? EXIT_PENDING : EXIT_OK;
  });
}

// ---- secrets ---------------------------------------------------------------------------

int cmd_secrets_list(Args& args) {
  return _run(args, [&](Session& s) {
    Outlined answer;
    s.get_outlined("/api/secrets", answer);
    std::string fmt = _fmt(args);
    Table rows({"label", "about", "tags", "updated"});
    for (const auto* entry : tabular(fmt) ? answer.sorted_entries("secrets")
                                          : std::vector<const support::JsonEntry*>{}) {
      const std::string& label = entry->key;
      const Json m = support::parse_json(entry->text);
      // A tags value that is not an array goes into the cell unchanged.
      const Json& tags = member(m, "tags");
      rows.add({label, member(m, "about"), tags.is_array() ? Json(join_list(tags, ",")) : tags,
                first_filled(m, {"updated_at", "created_at"})});
    }
    if (answer.outline.object)
      emit(fmt, answer.outline.members, rows);
    else
      emit(fmt, answer.value(), {"label", "about", "tags", "updated"});
    return EXIT_OK;
  });
}

// Reads the secret before opening a session, then keeps it only in sb, whose destructor wipes it
// after the PUT or when something throws.
int cmd_secrets_set(Args& args) {
  std::string label = args.str("label");
  SecretBody sb;
  sb.key = "value";
  std::string secret =
      _read_secret("Value for secret " + label + " (hidden): ", args.flag("stdin"));
  sb.body["value"] = secret;
  _wipe(secret);
  // about is sent even when empty, while tags are left out when none were given.
  sb.body["about"] = args.str("about");
  Json tags = Json::array();
  for (const auto& t : args.list("tag")) tags.push_back(t);
  if (!tags.empty()) sb.body["tags"] = tags;
  return _run(args, [&](Session& s) {
    s.put("/api/secrets/" + q(label), sb.body);
    note("secret " + label + " stored (value not shown)");
    return EXIT_OK;
  });
}

int cmd_secrets_delete(Args& args) {
  return _delete_named(args, "secret", args.str("label"), "/api/secrets");
}

}  // namespace

// Handlers look options up by name with dashes turned into underscores: --api-key-stdin is read as
// api_key_stdin. Renaming an option here means changing its handler too.
void register_providers(Parser& p) {
  CLI::App* pg = p.group("providers", "LLM providers");
  p.cmd(pg, "list", cmd_providers_list, "list providers with health");
  CLI::App* test =
      p.cmd(pg, "test", cmd_providers_test, "send a test call through a saved provider");
  p.positional(test, "name", "the provider's name");
  CLI::App* add = p.cmd(pg, "add", cmd_providers_add, "add a provider",
                        "Add or replace a provider. The API key is read from standard input with "
                        "--api-key-stdin or from a hidden prompt with --prompt-key, never from the "
                        "arguments.");
  p.positional(add, "name", "the provider's name");
  p.opt(add, "--kind", "openai, anthropic, azure, bedrock, ollama, …")->required();
  // The empty defaults matter: cmd_providers_add takes an empty string to mean the option was not
  // given.
  p.opt(add, "--base-url", "the provider's API base URL", Kind::Str, "");
  p.opt(add, "--model", "default model", Kind::Str, "");
  p.opt(add, "--display-name", "name shown in the console", Kind::Str, "");
  p.opt(add, "--about", "what it is for", Kind::Str, "");
  p.flag(add, "--api-key-stdin", "read the API key from stdin");
  p.flag(add, "--prompt-key", "prompt for the API key (hidden)");
  p.flag(add, "--replace", "overwrite an existing provider");

  CLI::App* mg = p.group("models", "the model catalogue");
  CLI::App* ml =
      p.cmd(mg, "list", cmd_models_list, "list models (the catalogue, or one provider's)");
  p.opt(ml, "--provider", "only this provider's models", Kind::Str, "");
  // The same default stands in cmd_models_list, so change both together.
  p.opt(ml, "--limit", "at most this many models", Kind::Int, 100);

  CLI::App* gg = p.group("guardrails", "input/output guardrails");
  p.cmd(gg, "list", cmd_guardrails_list, "list guardrails");
  CLI::App* gt = p.cmd(gg, "test", cmd_guardrails_test, "dry-run every guardrail over sample text",
                       "Dry-run the configured guardrails over TEXT. Exit 5 if it would be "
                       "blocked.");
  p.positional(gt, "text", "sample text; - reads stdin");
  p.opt(gt, "--agent", "the agent whose guardrails apply", Kind::Str, "copilot");
  // The parser limits the direction to these two words, so the handler passes it on without
  // checking.
  Parser::choices(p.opt(gt, "--direction", "input or output", Kind::Str, "input"),
                  {"input", "output"});

  CLI::App* sg = p.group("secrets", "the secret vault (values are never shown)");
  p.cmd(sg, "list", cmd_secrets_list, "list secret labels");
  CLI::App* set = p.cmd(sg, "set", cmd_secrets_set, "store a secret",
                        "Store a secret. The value is read from standard input when it is piped "
                        "or with --stdin, else from a hidden prompt, and never echoed.");
  p.positional(set, "label", "the secret's label");
  p.opt(set, "--about", "what it is for", Kind::Str, "");
  p.opt(set, "--tag", "a tag (repeatable)", Kind::List);
  p.flag(set, "--stdin", "read the value from stdin");
  CLI::App* del = p.cmd(sg, "delete", cmd_secrets_delete, "delete a secret");
  p.positional(del, "label", "the secret's label");
  p.flag(del, "-y,--yes", "do not ask for confirmation");
}

}  // namespace zarn::cli
