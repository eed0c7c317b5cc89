#pragma once
/// The audit chain's JSON reader: exact integers, doubles apart, lone surrogates kept,
/// NaN/Infinity/-Infinity, repeated keys keep the last value, bounded nesting.
#include <stdexcept>
#include <string>
#include <string_view>

#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// A text that is not JSON (or nests too deeply); what() says where and why.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// How the reader treats its input.
struct ReadOptions {
  /// Arrays and objects nested deeper than this are an error, so a hostile line cannot
  /// exhaust the stack.
  int max_depth = 512;
  /// Accept surrogate code points encoded directly in the input (for text that came
  /// from a value, as in decode_detail); bytes from files must be strict UTF-8.
  bool allow_raw_surrogates = false;
};

/// Parses one JSON text (surrounding whitespace allowed). Throws JsonReadError.
Value parse_json(std::string_view text, const ReadOptions& options = {});
/// As parse_json, without throwing: false when the text is not JSON.
bool try_parse_json(std::string_view text, Value& out, const ReadOptions& options = {});

}  // namespace zarn::auditchain
