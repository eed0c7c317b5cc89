#pragma once
/// The legacy verb set's connection: a fresh sign-in for every command (a person's user
/// name and password, or a service account's token), kept in memory only. The failure
/// mapping is the client's (`_checked`, `_refused`, `_bearer`).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace zarn::cli::qorv {

/// A new connection to --url (trailing slashes removed) with --timeout; no User-Agent.
std::unique_ptr<support::HttpClient> _http(const Args& args);
/// The service-account credential of this run: --token; else none when --user is given;
/// else HALVORY_TOKEN, or none.
std::string _token(const Args& args);
/// Signs in, runs fn with the connection and closes it on every path; fn's status.
int _session(const Args& args, const std::function<int(support::HttpClient&)>& fn);
/// GET with the non-empty parameters (no query when none remain), then `_checked`.
Json _get(support::HttpClient& conn, const std::string& path, const Json& params = Json::object());
/// POST with the body as JSON, then `_checked`.
Json _post(support::HttpClient& conn, const std::string& path, const Json& body);
/// Sends without checking: the raw response (for verbs that word a status of their own).
support::HttpResponse send_request(support::HttpClient& conn, const std::string& method,
                                   const std::string& path, const Json& params = Json::object(),
                                   const std::optional<Json>& body = std::nullopt);

}  // namespace zarn::cli::qorv
