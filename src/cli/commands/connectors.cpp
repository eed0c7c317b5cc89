// `zarn connectors`: the connector inventory and one connector's test.
#include "cli/connectors.hpp"

#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Lists the connectors and tests one of them through the endpoint that fits its family. Both
// commands start from the same inventory; the test finds its entry there, sends one raw request
// and reads the verdict from the HTTP status together with the reply body. _given treats null and
// the empty string as absent, which lets the detail text fall through from error to detail and
// then to a tool count or a status.
bool _given(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && !j[key].is_null() &&
         !(j[key].is_string() && j[key].get_ref<const std::string&>().empty());
}

int cmd_connectors_list(Args& args) {
  return _run(args, [&](Session& s) {
    Json inventory = _connectors(s);
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, Json{{"connectors", inventory}});
      return EXIT_OK;
    }
    std::vector<Row> rows;
    for (const Json& e : inventory) {
      // The entries are const, and reading a missing key from a const Json is undefined, so the
      // inventory must supply each key used here and in the test.
      rows.push_back({e["name"], e["type"], e["family"],
                      painted(state(connector_enabled(e) ? "enabled" : "disabled")), e["detail"]});
    }
    emit(fmt, inventory, {"name", "type", "family", "state", "detail"}, rows);
    return EXIT_OK;
  });
}

int cmd_connectors_test(Args& args) {
  return _run(args, [&](Session& s) {
    std::string name = args.str("name");
    Json inventory = _connectors(s);
    const Json* found = nullptr;
    for (const Json& e : inventory) {
      // The match is exact and for strings only: a numeric id 7 is not found by typing 7, though
      // that entry can still be found by name.
      auto is = [&](const char* k) { return e[k].is_string() && e[k].get<std::string>() == name; };
      if (is("name") || is("id")) {
        // Points into inventory, which must therefore stay alive and unchanged for the rest of the
        // callback. The first entry that matches by name or id wins.
        found = &e;
        break;
      }
    }
    if (!found) {
      throw CliError("no connector '" + name + "' — `zarn connectors list` shows them",
                     EXIT_NOT_FOUND);
    }
    const Json& entry = *found;
    std::string family = entry["family"].get<std::string>();
    // The id becomes path text: a string as it is, null as empty, and another value in its JSON
    // form, so 7 gives "7".
    std::string id = entry["id"].is_string() ? entry["id"].get<std::string>()
                     : entry["id"].is_null() ? ""
                                             : support::json_wire(entry["id"]);
    support::HttpResponse resp;
    Req req;
    if (family == "integration") {
      req.body = Json::object();
      resp = s.request_raw("POST", "/api/integrations/" + q(id) + "/test", req);
    } else if (family == "mcp") {
      resp = s.request_raw("GET", "/api/mcp/servers/" + q(id) + "/tools", req);
    } else {
      // Every family other than integration and mcp lands here, and the id plays no part in the
      // request.
      resp = s.request_raw("GET", "/api/integrations/teams-inbound", req);
    }
    // Starting from an empty object makes a blank reply behave like {}, so the lookups below find
    // nothing and the status decides.
    Json body = Json::object();
    if (resp.body.find_first_not_of(" \t\r\n") != std::string::npos) {
      Json parsed;
      // A body that is not JSON (a proxy's error page) leaves the status to decide.
      if (support::try_parse_json(resp.body, parsed)) body = parsed;
    }
    // A status below 400 passes unless the body says ok: false. So 200 with {"ok": false} fails,
    // 200 with no ok passes, and 404 fails whatever the body holds.
    bool passed = resp.status < 400 && !(body.is_object() && body.contains("ok") &&
                                         body["ok"].is_boolean() && !body["ok"].get<bool>());
    Json detail = "";
    if (_given(body, "error")) {
      detail = body["error"];
    } else if (_given(body, "detail")) {
      detail = body["detail"];
    } else if (family == "mcp") {
      // A reply without a tools list counts as zero; a list of two gives "2 tools".
      size_t n = body.is_object() && body.contains("tools") && body["tools"].is_array()
                     ? body["tools"].size()
                     : 0;
      detail = std::to_string(n) + " tools";
    } else if (_given(body, "status")) {
      detail = body["status"];
    }
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      // The verdict itself is not in this output; a script reads it from the exit status, or
      // judges by status_code and result.
      Json out = Json::object();
      out["connector"] = entry;
      out["status_code"] = resp.status;
      out["result"] = body;
      emit(fmt, out);
    } else {
      emit(fmt, body, {"connector", "type", "result", "detail"},
           {{entry["name"], entry["type"], painted(state(passed ? "pass" : "fail")), detail}});
    }
    return passed ? EXIT_OK : EXIT_ERROR;
  });
}

}  // namespace

void register_connectors(Parser& p) {
  CLI::App* g = p.group("connectors", "ServiceNow, Jira, Teams and other connectors");
  p.cmd(g, "list", cmd_connectors_list, "list integrations and MCP connectors");
  CLI::App* test = p.cmd(g, "test", cmd_connectors_test, "test one connector");
  p.positional(test, "name", "the connector's name or id");
}

}  // namespace zarn::cli
