/*
 * Turns a tool's name and its JSON arguments into the short words shown for a call; the two
 * functions are independent and keep no state.
 */
#include "cli/tool_verbs.hpp"

#include <utility>
#include <vector>

#include "cli/json_text.hpp"

namespace zarn::cli {

std::optional<std::string> tool_verb(std::string_view tool) {
  static constexpr std::pair<std::string_view, std::string_view> VERB[] = {
      {"query", "look up"},        {"get_record", "open"},      {"search_knowledge", "read policy"},
      {"update_record", "change"}, {"create_record", "create"}, {"send_email", "draft email"},
  };
  for (const auto& [t, v] : VERB)
    if (t == tool) return std::string(v);
  return std::nullopt;
}

// A filter on "status" with no op and the values "a" and "b", grouped by "owner", gives "status eq
// a|b, per owner". Without filters or grouping the result is empty.
std::string _filters(const Json& args) {
  std::vector<std::string> pieces;
  const Json& filters = member(args, "filters");
  if (filters.is_array()) {
    for (const auto& f : filters) {
      // Entries that are not maps are skipped, so odd arguments shorten the text instead of
      // failing.
      if (!f.is_object()) continue;
      const Json& value = member(f, "value");
      std::string v;
      if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) v += (i ? "|" : "") + text_of(value[i]);
      } else {
        v = text_of(value);
      }
      std::string op = text_at(f, "op");
      pieces.push_back(text_at(f, "field") + " " + (op.empty() ? "eq" : op) + " " + v);
    }
  }
  std::string group = text_at(args, "group_by");
  if (!group.empty()) pieces.push_back("per " + group);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += (i ? ", " : "") + pieces[i];
  return out;
}

}  // namespace zarn::cli
