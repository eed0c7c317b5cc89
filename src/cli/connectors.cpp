/*
 * Builds one flat list of connectors from three server endpoints whose answers have different
 * shapes. Each source is fetched through the same helper and skipped when it gives no usable map,
 * so one failing source does not empty the others. Entries are then normalised to the same six
 * keys, in the order integrations, tool servers, Teams channel. The "enabled" value is carried
 * over mostly as the server sent it, and connector_enabled is what turns it into a yes or no.
 */
#include "cli/connectors.hpp"

#include <algorithm>

namespace zarn::cli {
namespace {

// The JSON map of a 200 answer, or nothing.
std::optional<Json> _ok_body(Session& s, const std::string& path) {
  support::HttpResponse resp = s.request_raw("GET", path);
  Json body;
  if (resp.status != 200 || !support::try_parse_json(resp.body, body) || !body.is_object()) {
    return std::nullopt;
  }
  return body;
}

// Absent, null and the empty string count as not given, so callers can fall back to another key.
// False and 0 do count as given.
bool _given(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && !j[key].is_null() &&
         !(j[key].is_string() && j[key].get_ref<const std::string&>().empty());
}

Json _entry(Json name, Json id, Json type, const char* family, Json enabled, Json detail) {
  Json e = Json::object();
  e["name"] = std::move(name);
  e["id"] = std::move(id);
  e["type"] = std::move(type);
  e["family"] = family;
  e["enabled"] = std::move(enabled);
  e["detail"] = std::move(detail);
  return e;
}

// Strict: only a JSON true passes, not 1 or "true". connector_enabled is deliberately wider and
// reads any type.
bool _truthy(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// A boolean member, true when absent or null.
Json _enabled(const Json& j) {
  if (!j.contains("enabled") || j["enabled"].is_null()) return true;
  return j["enabled"];
}

}  // namespace

bool connector_enabled(const Json& entry) {
  // The contains test has to precede the lookup, since indexing a const JSON object with a missing
  // key is not allowed. A missing value reads as null and so as disabled.
  const Json& v = entry.is_object() && entry.contains("enabled") ? entry["enabled"] : Json(nullptr);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

Json _connectors(Session& s) {
  Json out = Json::array();
  if (auto body = _ok_body(s, "/api/integrations")) {
    // The body is not const here, so a missing key yields null, which then fails the array test.
    const Json& list = (*body)["integrations"];
    if (list.is_array()) {
      for (const Json& it : list) {
        if (!it.is_object()) continue;
        // Events become the detail text: ["a","b"] gives "a,b". Non-string events appear as their
        // JSON.
        std::string events;
        if (it.contains("events") && it["events"].is_array()) {
          for (const Json& ev : it["events"]) {
            if (!events.empty()) events += ",";
            events += ev.is_string() ? ev.get<std::string>() : support::json_wire(ev);
          }
        }
        Json id = it.contains("id") ? it["id"] : Json(nullptr);
        // An unnamed integration is shown under its id, which may itself be null.
        out.push_back(_entry(_given(it, "name") ? it["name"] : id, id,
                             _given(it, "kind") ? it["kind"] : Json("webhook"), "integration",
                             _enabled(it), events));
      }
    }
  }
  if (auto body = _ok_body(s, "/api/mcp/servers")) {
    const Json& servers = (*body)["servers"];
    if (servers.is_object()) {
      std::vector<std::string> names;
      for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
      // Sorted by name so the listing does not depend on the order the server's map is stored in.
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        const Json& sv = servers[name].is_object() ? servers[name] : Json::object();
        Json type = nullptr;
        // The first key with a value wins, in this order; type stays null when none has one.
        for (const char* k : {"managed_type", "template", "transport"}) {
          if (_given(sv, k)) {
            type = sv[k];
            break;
          }
        }
        // A paused server is reported as disabled whatever its own "enabled" says.
        Json enabled = _truthy(sv, "paused") ? Json(false) : _enabled(sv);
        Json detail = _given(sv, "url") ? sv["url"] : _given(sv, "about") ? sv["about"] : Json("");
        out.push_back(_entry(name, name, type, "mcp", enabled, detail));
      }
    }
  }
  if (auto body = _ok_body(s, "/api/integrations/teams-inbound")) {
    // The channel is listed when either flag is true. With "configured" true and no "enabled",
    // _enabled supplies true.
    if (_truthy(*body, "configured") || _truthy(*body, "enabled")) {
      out.push_back(
          _entry("teams-inbound", "teams-inbound", "teams", "channel", _enabled(*body), ""));
    }
  }
  return out;
}

}  // namespace zarn::cli
