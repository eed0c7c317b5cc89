#pragma once
/// The sandbox's sample tenant: its state, and the routes that read and change it.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_instance.hpp"
#include "sandbox/sandbox.hpp"

namespace zarn::sandbox {

using Json = nlohmann::ordered_json;
using testing::Received;
using testing::Reply;
using Clock = std::chrono::steady_clock;

/// One request as a route sees it: path parameters decoded, the JSON body parsed.
struct Call {
  const Received& rx;
  std::vector<std::string> params;  ///< the template's {name} segments, in order
  Json body = Json::object();
  std::string user;  ///< the signed-in account ("" on a public route)
  const std::string& p(size_t i) const { return params.at(i); }
  /// A query parameter ("" when absent).
  std::string q(const char* name) const { return rx.param(name); }
};

using Handler = std::function<Reply(Call&)>;

/// One served route: an OpenAPI path template ("/api/agents/{id}") and its method.
struct Route {
  std::string method;
  std::string path;
  bool authed = true;
  Handler fn;
  Json schema;  ///< the JSON request body's schema (null: none published)
};

/// A run that stopped to wait (an approval, a question, an account to connect).
struct Run {
  std::string id;
  std::string agent;
  std::string session;
  std::string kind;                ///< "approval", "input", "auth"
  std::string status = "waiting";  ///< "waiting", "completed", "cancelled"
  std::string approval;            ///< for kind approval
  std::string decision;            ///< "approve", "reject" once decided
  std::string ticket;              ///< the ticket the held change closes
  Json waiting;
};

/// A device-code sign-in in progress.
struct DeviceGrant {
  std::string user_code;
  Clock::time_point approves_at;
  bool used = false;
};

/// An archive open request.
struct OpenRequest {
  std::string meeting;
  Clock::time_point approves_at;
  bool spent = false;
};

/// A chat session with an agent.
struct ChatLog {
  std::string agent;
  std::string id;
  std::string title;
  std::string updated_at;
  Json messages = Json::array();
};

/// Everything the sample tenant holds. Every route runs under `mu`.
struct Tenant {
  std::mutex mu;
  Options options;
  Credentials creds;
  std::string evidence_key;  ///< the per-run audit HMAC key
  std::string try_key;       ///< signs the trial sample's state
  std::string recipient;     ///< age recipient of the recipient-mode archive

  std::map<std::string, std::string> sessions;  ///< session token -> user
  std::map<std::string, DeviceGrant> devices;   ///< device code -> grant
  std::map<std::string, OpenRequest> open_requests;
  int next = 1;  ///< the counter behind every made-up id

  Json agents = Json::array();
  std::map<std::string, Json> bundles;  ///< agent key -> its bundle spec
  Json blueprints = Json::array();
  Json tickets = Json::array();
  Json triggers = Json::object();  ///< name -> trigger
  Json providers = Json::object();
  Json guardrails = Json::object();
  Json secrets = Json::object();  ///< label -> metadata (values are kept apart)
  std::map<std::string, std::string> secret_values;
  Json policies = Json::array();
  Json budgets = Json::object();
  Json solutions = Json::object();  ///< tenant id ("" for the instance) -> row
  Json tenants = Json::array();
  Json audit = Json::array();
  Json approvals = Json::object();  ///< id -> approval record
  std::map<std::string, Run> runs;
  std::map<std::string, ChatLog> chats;  ///< agent + "/" + session -> chat
  Json eval_runs = Json::object();
  Json meetings = Json::object();  ///< id -> {"mode", "events"}
  Json files = Json::object();     ///< uploaded file id -> metadata

  /// "PREFIX-N" with the next number.
  std::string make_id(const std::string& prefix);
  /// Appends an audit event.
  void record(const std::string& actor, const std::string& action, const std::string& subsystem,
              Json detail, const std::string& outcome = "ok");
  /// The agent of that key, or nullptr.
  Json* agent(const std::string& key);
  /// The ticket of that id, or nullptr.
  Json* ticket(const std::string& id);
  /// The chat log of an agent's session, made when absent.
  ChatLog& chat(const std::string& agent, const std::string& session);
};

/// The current UTC time, ISO 8601 to the second with "Z".
std::string now_iso();
/// A UTC time this many seconds from now, in the same form.
std::string iso_in(long long seconds);
/// Lower-case hex of n random bytes.
std::string random_hex(size_t n);
/// HMAC-SHA-256 in lower-case hex.
std::string hmac_hex(const std::string& key, const std::string& text);

/// A refusal as the platform sends it: {"detail": detail}.
Reply error(int status, const Json& detail);

/// Fills the tenant with its sample data.
void seed(Tenant& t);
/// The resource routes: agents through tenants, archive, gateway.
void resource_routes(Tenant& t, std::vector<Route>& out);
/// The chat routes: playground turns and their stream, approvals, runs, chats, the trial.
void chat_routes(Tenant& t, std::vector<Route>& out);

}  // namespace zarn::sandbox
