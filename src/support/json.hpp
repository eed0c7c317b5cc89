#pragma once
/// JSON values for API payloads and the output forms the client prints.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {
/// Insertion-ordered JSON: payloads keep the server's key order.
using Json = nlohmann::ordered_json;
}  // namespace zarn

namespace zarn::support {

/// Failure to read JSON text; what() is the reader's message.
struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Parses JSON text. Integers stay exact: in 64 bits when they fit (non-negative
/// ones unsigned), else as an exact_number, as is a decimal beyond the double
/// range; NaN, Infinity and -Infinity read as doubles; invalid UTF-8 and lone
/// surrogate escapes become U+FFFD; a repeated name keeps its first place and
/// its last value. Nesting is bounded (JsonError past 512 levels). Throws JsonError.
Json parse_json(std::string_view text);
/// Frees a value's contents and leaves it null. The same as letting it go out of
/// scope, but bottom-up: the library's destructor first moves every member of a
/// container onto a heap stack (safe at any depth, costly for the many small
/// values of a long list read one entry at a time). Past 64 levels the rest is
/// left to that destructor.
void free_json(Json& value);
/// Like parse_json, but returns false (leaving `out` alone) when the text is no JSON.
bool try_parse_json(std::string_view text, Json& out);

/// A number no 64-bit integer or double holds exactly (an integer beyond 64
/// bits, a decimal beyond the double range), kept as its own JSON number text.
/// Every serializer here and the YAML writer write that text as it stands, and
/// two such numbers are equal when their texts are. The text must be a JSON number.
Json exact_number(std::string_view text);
/// The text of an exact_number, or nullopt for any other value.
std::optional<std::string_view> number_text(const Json& v);
/// Whether a value is a number: an integer, a double or an exact_number.
inline bool is_number(const Json& v) { return v.is_number() || number_text(v).has_value(); }
/// A number's own text: integers in full, doubles as float_repr, an
/// exact_number as its text; nullopt for anything that is no number.
std::optional<std::string> number_string(const Json& v);

/// One entry of an outlined container: its member name (empty for a list
/// element) and its value's text.
struct JsonEntry {
  std::string key;
  std::string_view text;
};
/// A member of an object whose value may be kept as text. It is written from
/// `entries` when `container` is '[' or '{' (a list or a map, each entry read
/// only when written), else from `text` when that is not empty, else from `value`.
struct JsonMember {
  std::string key;
  std::string_view text;
  Json value;
  char container = 0;
  std::vector<JsonEntry> entries;
};
/// JSON text checked whole, exactly as parse_json would read it, but read
/// only two levels deep: the members of a top-level object, with the entries
/// of those that are lists or maps, as views of the text (which must outlive
/// it). A repeated name keeps its first place and its last value at both levels.
struct JsonOutline {
  bool object = false;  ///< false: the text is some other value; `members` is empty
  std::vector<JsonMember> members;
};
/// Outlines JSON text; so a large answer is checked first and then read one
/// entry at a time. Throws JsonError where parse_json would.
JsonOutline outline_json(std::string_view text);

/// Reads JSON text given in pieces, as outline_json reads it whole, but hands each element
/// of the top-level list named `key` to `on_element` as soon as it is complete (read as
/// parse_json reads it), never keeping its text: for a list too long to hold twice. A
/// repeated `key` counts with its last value: `on_restart` is called before each after the
/// first, so what the earlier ones gave can be dropped.
class JsonListReader {
 public:
  using OnElement = std::function<void(Json& element)>;
  JsonListReader(std::string key, OnElement on_element, std::function<void()> on_restart);
  /// Reads the next piece. Throws JsonError at a fault of the list's, as outline_json of
  /// the whole text would; any other fault is left to outline_json of finish()'s text.
  void feed(std::string_view piece);
  /// The end of the text: the text read, but with "[]" for the list whose elements were
  /// handed over (the text of one that was not, say under a byte order mark, stays in it).
  /// Throws JsonError where the text ends inside that list.
  std::string finish();

 private:
  enum State { Start, Open, Key, Colon, Value, After, Name, First, Element, Comma, End, Pass };
  void run(bool final);
  std::string key_;
  OnElement on_element_;
  std::function<void()> on_restart_;
  State state_ = Start;
  std::string rest_;          // the text but the list's elements
  std::string pending_;       // the start of what is not read yet
  std::string key_text_;      // a member name's text so far
  bool escaped_ = false;      // the name's last character was a backslash
  bool is_list_key_ = false;  // the member being read is named `key`
  bool entered_ = false;      // its value has begun
  bool seen_ = false;         // a member named `key` was met before
  size_t retry_at_ = 0;       // read `pending_` again once it is this long
};

/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

/// Two-space indented, keys sorted at every level, ASCII only (\u escapes),
/// Python-style float text; no trailing line end. Empty containers as {} and [].
std::string json_pretty(const Json& value);
/// Takes serialized text piece by piece.
using JsonSink = std::function<void(std::string_view)>;
/// json_pretty handed to `sink` in pieces of about 64 KiB, never held whole.
void json_pretty(const Json& value, const JsonSink& sink);
/// json_pretty of the object of these members, in pieces; each lazy entry is
/// read, written and dropped in turn. Same text as json_pretty of the object.
void json_pretty(const std::vector<JsonMember>& members, const JsonSink& sink);
/// One line, keys sorted, ", " between members and ": " after keys, ASCII only.
std::string json_compact(const Json& value);
/// One line, keys sorted, "," and ":" with no spaces, ASCII only. For JSON Lines files.
std::string json_line(const Json& value);
/// One line, keys in their own order, "," and ":" with no spaces, UTF-8 kept.
/// For request bodies.
std::string json_wire(const Json& value);
/// Python's repr of a float: shortest round-trip digits, "2.5", "100000.0",
/// "1e-05", "1e+16", "nan", "inf".
std::string float_repr(double value);
/// A JSON string literal with the ASCII escapes of json_pretty.
std::string json_quote_ascii(std::string_view utf8);

}  // namespace zarn::support
