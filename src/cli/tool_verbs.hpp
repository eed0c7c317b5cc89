#pragma once
/// How both chats name what a tool call did: the verb a person reads for a
/// well-known tool and the filter text of a query.
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace zarn::cli {

/// The verb a person reads for a well-known tool ("update_record" → "change"), or nullopt.
std::optional<std::string> tool_verb(std::string_view tool);

/// The filter text of a query's arguments: "{field} {op} {value}" per filter
/// (op "eq" when none; list values joined by "|") and "per {group_by}", joined by ", ".
std::string _filters(const Json& args);

}  // namespace zarn::cli
