#pragma once
/// Configuration as files: resource documents, export to a directory, and the
/// declarative apply with its comparison, diff and report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/client.hpp"
#include "support/json.hpp"

namespace zarn::cli::gitops {

/// The apiVersion written into every exported document.
inline constexpr const char* API_VERSION = "halvory.io/v1";

/// A kind written back with one PUT per resource.
struct KindInfo {
  const char* kind;      ///< "Provider", …
  const char* dir;       ///< directory under an export
  const char* list;      ///< list endpoint
  const char* item;      ///< item endpoint without the name ("/api/policies/")
  const char* list_key;  ///< key of the list in the list response
};

/// The four PUT kinds.
const std::vector<KindInfo>& KINDS();
/// The kinds in dependency order: Provider, Guardrail, Policy, AgentBundle, Trigger.
const std::vector<std::string>& ORDER();

/// Largest file export/apply and policy files read.
inline constexpr size_t MAX_FILE_BYTES = 8u << 20;
/// Largest total of the files one `load` reads.
inline constexpr size_t MAX_TOTAL_BYTES = 32u << 20;

/// A resource document and the file it came from (for messages only; never sent).
struct Document {
  Json body;
  std::string file;
  /// `kind` as text.
  std::string kind() const;
  /// `metadata.name` as text ("" when missing).
  std::string name() const;
  /// "{kind}/{name}".
  std::string label() const { return kind() + "/" + name(); }
};

/// Whether a field carries a secret value (ends in api_key, secret, password,
/// token, credentials_json, access_key_id or private_key, any case; never a
/// name ending in _ref).
bool is_secret_field(std::string_view name);
/// A resource document: apiVersion, kind, metadata.name, spec, in that order.
Json doc(const std::string& kind, const std::string& name, const Json& spec);
/// The declarative part of a server object: request-only and secret-valued
/// fields dropped, and, when the PUT schema's fields are known, every key it
/// does not list.
Json project(const Json& obj, const std::optional<std::vector<std::string>>& fields);
/// The pending changes of an agent plan row: ["create"] for a row to be
/// created, else the plan sections whose action is not "noop".
std::vector<std::string> _pending(const Json& row);
/// Equality as apply compares values: null, "", [] and {} are one empty
/// value at the top; otherwise canonical JSON (keys sorted at every depth).
bool _same(const Json& a, const Json& b);

/// The two sides apply compares for one resource.
struct Compared {
  Json before = Json::object();  ///< the server's values
  Json after = Json::object();   ///< what the PUT would leave
};
/// Builds "before" and "after" over the document's `spec` fields and, for an existing
/// object, the writable schema fields it holds that its `spec` leaves out (they
/// go to the schema default). `current` null means the object does not exist;
/// `props` is the PUT schema's properties, when published.
Compared _compared(const Json& spec, const Json& current, const std::optional<Json>& props);
/// The unified diff of the two sides as YAML (an empty "before" for a create),
/// added lines green and removed red; "" when the renderings are equal.
std::string _diff(const std::string& label, const Json& before, const Json& after, bool create);

/// File-safe form of a resource name: every character outside A-Z, a-z,
/// 0-9, ".", "_" and "-" becomes "_", then ".yaml".
std::string file_name(const std::string& name);

/// Writes the instance's resources under dir (kinds: absent for all; "Agent"
/// names AgentBundle) and returns the export summary.
Json export_(Session& s, const std::string& dir,
             const std::optional<std::vector<std::string>>& kinds);
/// The documents under a file or directory, validated, in apply order. Touches
/// no server. Throws CliError (1) with the file named.
std::vector<Document> load(const std::string& path);
/// Refuses (CliError 1) the first document whose spec carries a secret-valued
/// field, or whose spec is not a map. Sends nothing.
void check_specs(const std::vector<Document>& docs);
/// Applies (or plans) the documents in order and returns the apply result.
/// Every spec is checked for secret values before the first request.
Json apply(Session& s, const std::vector<Document>& docs, bool dry_run,
           const std::string& reason = "");
/// Prints an apply result and returns the exit status (1 refused, 5 a dry run
/// with changes, else 0).
int _report_apply(const Args& args, const Json& result);

/// `zarn export`.
int cmd_export(Args& args);
/// `zarn apply`.
int cmd_apply(Args& args);

/// Reads a whole file bounded at max bytes; on failure gives nullopt and the
/// system's reason text.
std::optional<std::string> read_text(const std::string& path, size_t max, std::string& reason);

}  // namespace zarn::cli::gitops
