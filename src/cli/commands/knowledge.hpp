#pragma once
/// The knowledge and meeting search groups (`kb search`, `recall search`).
namespace zarn::cli {

class Parser;

/// Registers `kb` and `recall`; called after `connectors` in the command tree.
void register_knowledge(Parser& p);

}  // namespace zarn::cli
