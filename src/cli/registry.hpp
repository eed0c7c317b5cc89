#pragma once
/// The registration function of every command group, in the command tree's order.
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace zarn::cli {

class Parser;

void register_auth(Parser& p);                           ///< auth, login, logout, whoami
void register_env(Parser& p);                            ///< env
void register_agents(Parser& p);                         ///< agents
void register_tickets(Parser& p);                        ///< tickets, triggers
void register_providers(Parser& p);                      ///< providers, models, guardrails, secrets
void register_policies(Parser& p);                       ///< policies
void register_audit_search(Parser& p, CLI::App* audit);  ///< audit search
void register_audit_verify(Parser& p, CLI::App* audit);  ///< audit verify
void register_budgets(Parser& p);                        ///< budgets
void register_tenant(Parser& p);                         ///< tenant
void register_connectors(Parser& p);                     ///< connectors
void register_knowledge(Parser& p);                      ///< kb, recall
void register_archive(Parser& p);                        ///< archive
void register_status(Parser& p);                         ///< status, doctor
void register_gitops(Parser& p);                         ///< apply, export
void register_run(Parser& p);                            ///< run
void register_try(Parser& p);                            ///< try
void register_chat(Parser& p);                           ///< chat, sessions
void register_completion(Parser& p);                     ///< completion

/// The legacy verb set's entry for a whole argument vector; `hint`, when given,
/// follows a usage error of its parser after an em dash.
int qorv_main(const std::vector<std::string>& argv, const std::string& hint = "");
/// The line-by-line chat that `zarn` alone opens on a terminal without the app.
struct Args;
int run_line_chat(Args& args);

}  // namespace zarn::cli
