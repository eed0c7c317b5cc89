#pragma once
/// The connector inventory: integrations, MCP tool servers and the Teams channel.
#include "cli/client.hpp"

namespace zarn::cli {

/// The inventory, one entry per connector with name, id, type, family
/// ("integration", "mcp" or "channel"), enabled and detail. Gathered from
/// /api/integrations, /api/mcp/servers and /api/integrations/teams-inbound;
/// a source that does not answer 200 with JSON contributes nothing.
Json _connectors(Session& s);

/// Whether an inventory entry is enabled (its "enabled" read as a truth value).
bool connector_enabled(const Json& entry);

}  // namespace zarn::cli
