// The safe YAML reader: libyaml's parser for the syntax, and on top of its
// events the plain types of PyYAML's SafeLoader (YAML 1.1 resolution, merge
// keys, last duplicate key wins), bounded against alias bombs and deep nesting.
#include <yaml.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/yaml.hpp"
#include "support/yaml_resolve.hpp"

namespace zarn::support {
namespace {

// A document nests at most this deep (collections), aliases included.
constexpr size_t MAX_DEPTH = 256;
// What anchors and aliases may cost together, per stream: every anchored node
// is counted once more, and every alias by the whole node it repeats.
constexpr uint64_t MAX_ALIAS_NODES = 1'000'000;
// Counts the text of scalars and, once more, the text of map keys, not the memory the built values
// take.
constexpr uint64_t MAX_ALIAS_BYTES = 64ull << 20;

// libyaml expands the "!!" shorthand to this prefix, so "!!int" arrives as
// "tag:yaml.org,2002:int".
const std::string TAG_PREFIX = "tag:yaml.org,2002:";

std::string _at(const yaml_mark_t& m) {
  return "(line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ")";
}

[[noreturn]] void _fail(const std::string& problem, const yaml_mark_t& m) {
  throw YamlError(problem + " " + _at(m));
}
[[noreturn]] void _fail(const std::string& context, const yaml_mark_t& cm,
                        const std::string& problem, const yaml_mark_t& pm) {
  throw YamlError(context + " " + _at(cm) + ": " + problem + " " + _at(pm));
}

// The line and column of a byte offset, for the reader's errors (which carry
// only an offset).
yaml_mark_t _mark_of_offset(std::string_view text, size_t offset) {
  yaml_mark_t m{};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// Picks the message by what libyaml fills in for each kind of error: memory errors have no
// position, reader errors only a byte offset, and the others a mark and sometimes a context with
// its own mark.
[[noreturn]] void _parser_failure(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem ? p.problem : "cannot parse the input";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      throw YamlError("out of memory while reading YAML");
    case YAML_READER_ERROR: {
      // A value of -1 means that libyaml has no offending byte or code point to show.
      if (p.problem_value != -1) {
        char buf[16];
        snprintf(buf, sizeof buf, " #x%02X", static_cast<unsigned>(p.problem_value));
        problem += buf;
      }
      _fail(problem, _mark_of_offset(text, p.problem_offset));
    }
    default:
      if (p.context) _fail(p.context, p.context_mark, problem, p.problem_mark);
      _fail(problem, p.problem_mark);
  }
}

std::string _quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

[[noreturn]] void _no_constructor(const std::string& tag, const yaml_mark_t& m) {
  _fail("could not determine a constructor for the tag " + _quoted(tag), m);
}

// Size of a built value, for the alias budget and the depth bound.
struct Cost {
  // Scalars and collections count one each, map keys included: [a, b] is 3 nodes of depth 1, and a
  // scalar has depth 0.
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  size_t depth = 0;  // collection levels inside the value
};

// A finished node: its value, where it began, and for a map key whether it is
// the merge key "<<".
struct Node {
  Json value;
  Cost cost;
  // Kept so that errors found later, such as a bad merge value or a second anchor, can point back
  // here.
  yaml_mark_t start{};
  bool merge_key = false;
};

// A collection still being read. Its children are gathered here by add(), and close() turns it
// into a Node once its end event comes.
struct Frame {
  bool is_map = false;
  yaml_mark_t start{};
  std::string anchor;
  Cost cost;
  Json seq;  // sequence items
  // Map entries in order; merges apart, as they go in front of the own keys.
  std::vector<std::pair<std::string, Json>> pairs;
  // Whole nodes rather than bare values, because build_map() needs their start marks for its
  // errors.
  std::vector<Node> merges;
  // Flips with each finished child of a map: true while the next child is a key, false while it is
  // that key's value.
  bool want_key = true;
  // Waits here while the value is read, which may open and close many frames above this one.
  std::string key;
  bool key_is_merge = false;
};

// open() enters a collection's anchor before its contents are read, so an alias inside the
// collection finds done still false and is refused as recursive.
struct Anchor {
  bool done = false;  // false while its collection is still open
  Json value;
  Cost cost;
  yaml_mark_t start{};
};

// A key's text, as Python's json module would write a non-string key.
std::string _key_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return float_repr(d);
    }
    // Collections do not get here: open() and on_alias() refuse them as keys.
    default:
      return support::json_wire(v);
  }
}

const char* _kind_name(const Json& v) {
  return v.is_object() ? "mapping" : v.is_array() ? "sequence" : "scalar";
}

class Builder {
 public:
  // The text is only viewed, so it must outlive run(); the parser reads from it and reader errors
  // scan it again for their line.
  explicit Builder(std::string_view text) : text_(text) {}

  std::vector<Json> run() {
    // The destructor frees the parser on every way out, including the exceptions thrown while
    // events are handled.
    struct Parser {
      yaml_parser_t p{};
      Parser() { yaml_parser_initialize(&p); }
      ~Parser() { yaml_parser_delete(&p); }
    } parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    while (true) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser.p, &ev)) _parser_failure(parser.p, text_);
      // Made only after a successful parse. It frees the event's strings at the end of each turn,
      // so whatever outlives on_event() has to be copied out of them.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&ev, yaml_event_delete);
      if (ev.type == YAML_STREAM_END_EVENT) break;
      on_event(ev);
    }
    return std::move(docs_);
  }

 private:
  std::string_view text_;
  std::vector<Json> docs_;
  // Open collections, innermost last; its size is the current nesting depth.
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  Json root_;
  // These two run on through the whole stream and are not reset with the anchors at a new
  // document, so many small documents share one budget.
  uint64_t alias_nodes_ = 0;
  uint64_t alias_bytes_ = 0;

  void on_event(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();  // anchors live for one document
        root_ = nullptr;
        break;
      case YAML_DOCUMENT_END_EVENT:
        docs_.push_back(std::move(root_));
        root_ = nullptr;
        break;
      case YAML_SCALAR_EVENT:
        on_scalar(ev);
        break;
      case YAML_ALIAS_EVENT:
        on_alias(ev);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(ev, false, ev.data.sequence_start.tag, ev.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_START_EVENT:
        open(ev, true, ev.data.mapping_start.tag, ev.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close();
        break;
      default:
        break;
    }
  }

  // Whether the next node would be a key of the innermost map. Ask before add() flips want_key or
  // open() pushes a new frame.
  bool at_key() const { return !stack_.empty() && stack_.back().is_map && stack_.back().want_key; }

  // Callers charge before they copy, so a value past the limit is not duplicated. Take an anchored
  // list of ten short scalars (11 nodes), then anchored lists of ten aliases to the one before:
  // 111, 1,111, 11,111 and 111,111 nodes. The sixth list fails at its seventh alias, when the
  // total reaches 1,024,672.
  void charge(const Cost& c, const yaml_mark_t& m) {
    alias_nodes_ += c.nodes;
    alias_bytes_ += c.bytes;
    if (alias_nodes_ > MAX_ALIAS_NODES || alias_bytes_ > MAX_ALIAS_BYTES)
      _fail("anchors and aliases expand past the limit of " + std::to_string(MAX_ALIAS_NODES) +
                " nodes or " + std::to_string(MAX_ALIAS_BYTES >> 20) + " MiB",
            m);
  }

  // Must run before the anchor is stored, since storing would overwrite the first one. Collections
  // still open count as well.
  void check_anchor(const char* anchor, const yaml_mark_t& m) {
    if (!anchor) return;
    auto it = anchors_.find(anchor);
    if (it != anchors_.end())
      _fail("found duplicate anchor " + _quoted(anchor) + "; first occurrence", it->second.start,
            "second occurrence", m);
  }

  // Stores a copy, because the node itself moves on to its parent; so this comes before add(). For
  // a collection it replaces the unfinished entry that open() made.
  void remember(const std::string& anchor, const Node& n) {
    if (anchor.empty()) return;
    charge(n.cost, n.start);
    Anchor& a = anchors_[anchor];
    a.done = true;
    a.value = n.value;
    a.cost = n.cost;
    a.start = n.start;
  }

  void on_scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    // Built with the length, as a scalar may hold NUL characters. The view points into the event
    // and ends with it.
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    check_anchor(reinterpret_cast<const char*>(s.anchor), ev.start_mark);
    std::string tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
    YamlImplicit kind;
    if (tag.empty() || tag == "!") {
      // An untagged plain scalar is resolved, a quoted one is text. PyYAML also
      // resolves any scalar under the bare "!" tag ("! 12" is 12), and so do we.
      kind = (tag.empty() && s.plain_implicit) || tag == "!" ? yaml_resolve_plain(text)
                                                             : YamlImplicit::Str;
    } else if (tag.rfind(TAG_PREFIX, 0) == 0) {
      std::string t = tag.substr(TAG_PREFIX.size());
      if (t == "str")
        kind = YamlImplicit::Str;
      else if (t == "null")
        kind = YamlImplicit::Null;
      else if (t == "bool")
        kind = YamlImplicit::Bool;
      else if (t == "int")
        kind = YamlImplicit::Int;
      else if (t == "float")
        kind = YamlImplicit::Float;
      else if (t == "timestamp")
        kind = YamlImplicit::Timestamp;
      else if (t == "merge")
        kind = YamlImplicit::Merge;
      else if (t == "value")
        kind = YamlImplicit::Value;
      else if (t == "binary") {
        // No bytes type in JSON: the base64 text, without its line breaks.
        std::string b64;
        for (char c : text)
          if (c != '\n' && c != ' ' && c != '\r' && c != '\t') b64 += c;
        finish_scalar(ev, Json(std::move(b64)), false);
        return;
      } else {
        _no_constructor(tag, ev.start_mark);
      }
    } else {
      _no_constructor(tag, ev.start_mark);
    }

    Json value;
    bool merge_key = false;
    // An explicit tag sets the kind whatever the text is, so the readers below can still refuse
    // it, as with "!!int abc".
    switch (kind) {
      case YamlImplicit::Str:
      case YamlImplicit::Timestamp:  // no timestamp type in JSON: a date stays its text
        value = std::string(text);
        break;
      case YamlImplicit::Null:
        value = nullptr;
        break;
      case YamlImplicit::Bool: {
        bool b;
        if (!yaml_read_bool(text, b)) _fail("invalid boolean " + _quoted(text), ev.start_mark);
        value = b;
        break;
      }
      case YamlImplicit::Int:
        if (!yaml_read_int(text, value)) _fail("invalid integer " + _quoted(text), ev.start_mark);
        break;
      case YamlImplicit::Float: {
        double d;
        if (!yaml_read_float(text, d)) _fail("invalid float " + _quoted(text), ev.start_mark);
        value = d;
        break;
      }
      case YamlImplicit::Merge:
      case YamlImplicit::Value:
        // "<<" and "=" mean something only as map keys; "=" is then plain text.
        if (!at_key())
          _no_constructor(TAG_PREFIX + (kind == YamlImplicit::Merge ? "merge" : "value"),
                          ev.start_mark);
        value = std::string(text);
        // The flag marks a merge, not the text, so a quoted "<<" stays an ordinary key.
        merge_key = kind == YamlImplicit::Merge;
        break;
    }
    finish_scalar(ev, std::move(value), merge_key);
  }

  void finish_scalar(const yaml_event_t& ev, Json value, bool merge_key) {
    Node n{std::move(value), {1, ev.data.scalar.length, 0}, ev.start_mark, merge_key};
    if (ev.data.scalar.anchor) remember(reinterpret_cast<const char*>(ev.data.scalar.anchor), n);
    add(std::move(n));
  }

  void on_alias(const yaml_event_t& ev) {
    std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) _fail("found undefined alias " + _quoted(name), ev.start_mark);
    if (!it->second.done)
      _fail("found recursive alias " + _quoted(name) + ", which JSON cannot hold", ev.start_mark);
    const Anchor& a = it->second;
    // The repeated value brings its own levels: with 250 collections open, an alias of depth 6
    // fits and one of depth 7 does not.
    if (stack_.size() + a.cost.depth > MAX_DEPTH)
      _fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", ev.start_mark);
    if (at_key() && (a.value.is_object() || a.value.is_array()))
      _fail("while constructing a mapping", stack_.back().start, "found unhashable key",
            ev.start_mark);
    charge(a.cost, ev.start_mark);
    // Copied, not moved, since later aliases may name the same anchor.
    add(Node{a.value, a.cost, ev.start_mark, false});
  }

  void open(const yaml_event_t& ev, bool is_map, const yaml_char_t* tag_p,
            const yaml_char_t* anchor_p) {
    std::string tag = tag_p ? reinterpret_cast<const char*>(tag_p) : "";
    // Only no tag, the bare "!" and the standard tag of the same kind pass; "!!set" or "!!omap" is
    // refused here.
    if (!tag.empty() && tag != "!" && tag != TAG_PREFIX + (is_map ? "map" : "seq"))
      _no_constructor(tag, ev.start_mark);
    // Looks at the parent map, so it has to come before the new frame is pushed.
    if (at_key())
      _fail("while constructing a mapping", stack_.back().start, "found unhashable key",
            ev.start_mark);
    if (stack_.size() >= MAX_DEPTH)
      _fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", ev.start_mark);
    const char* anchor = reinterpret_cast<const char*>(anchor_p);
    check_anchor(anchor, ev.start_mark);
    Frame f;
    f.is_map = is_map;
    f.start = ev.start_mark;
    if (!is_map) f.seq = Json::array();
    if (anchor) {
      f.anchor = anchor;
      anchors_[anchor] = Anchor{false, nullptr, {}, ev.start_mark};
    }
    stack_.push_back(std::move(f));
  }

  void close() {
    // Taken off the stack first, so that add() below hands the finished node to the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Node n{nullptr, f.cost, f.start, false};
    n.cost.nodes += 1;
    n.cost.depth += 1;
    n.value = f.is_map ? build_map(f) : std::move(f.seq);
    remember(f.anchor, n);
    add(std::move(n));
  }

  // Merged entries first (a later list entry yields to an earlier one), then
  // the map's own keys; a repeated key keeps its first place and takes the last
  // value, as a Python dict does.
  Json build_map(Frame& f) {
    Json obj = Json::object();
    auto& entries = obj.get_ref<Json::object_t&>();
    // Holds positions rather than pointers, which would go stale when the entries grow.
    std::unordered_map<std::string, size_t> index;
    // Adds a new key at the end or replaces the value in place: a: 1, b: 2, a: 3 gives a: 3, b: 2.
    auto put = [&](const std::string& k, Json v) {
      auto [it, fresh] = index.try_emplace(k, entries.size());
      if (fresh)
        entries.emplace_back(k, std::move(v));  // std::vector's: no linear key search
      else
        (entries.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(v);
    };
    auto merge_map = [&](Json& m) {
      for (auto& kv : m.get_ref<Json::object_t&>()) put(kv.first, std::move(kv.second));
    };
    // Of several "<<" keys in one map, the later one wins, because put() replaces.
    for (Node& m : f.merges) {
      if (m.value.is_object()) {
        merge_map(m.value);
      } else if (m.value.is_array()) {
        for (auto& sub : m.value)
          if (!sub.is_object())
            _fail("while constructing a mapping", f.start,
                  std::string("expected a mapping for merging, but found ") + _kind_name(sub),
                  m.start);
        // Backwards, so that the earliest map is put last and wins: [{a: 1}, {a: 2, b: 3}] gives
        // a: 1, b: 3.
        for (auto it = m.value.rbegin(); it != m.value.rend(); ++it) merge_map(*it);
      } else {
        _fail("while constructing a mapping", f.start,
              std::string("expected a mapping or list of mappings for merging, but found ") +
                  _kind_name(m.value),
              m.start);
      }
    }
    // Last, so own keys override merged ones: "<<" with {a: 1} and an own a: 2 gives a: 2.
    for (auto& [k, v] : f.pairs) put(k, std::move(v));
    return obj;
  }

  // Every finished node passes through here, to become the document's root or the next item, key
  // or value of the innermost open collection.
  void add(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n.value);
      return;
    }
    Frame& f = stack_.back();
    f.cost.nodes += n.cost.nodes;
    f.cost.bytes += n.cost.bytes;
    // The deepest child decides; close() adds the level of the collection itself.
    f.cost.depth = std::max(f.cost.depth, n.cost.depth);
    if (!f.is_map) {
      f.seq.push_back(std::move(n.value));
    } else if (f.want_key) {
      // Keys become text here, so 1 and "1" in one map are the same key and the later value stays.
      f.key = _key_text(n.value);
      f.cost.bytes += f.key.size();
      f.key_is_merge = n.merge_key;
      f.want_key = false;
    } else {
      if (f.key_is_merge)
        f.merges.push_back(std::move(n));
      else
        f.pairs.emplace_back(std::move(f.key), std::move(n.value));
      f.want_key = true;
    }
  }
};

}  // namespace

std::vector<Json> yaml_load_all(std::string_view text) { return Builder(text).run(); }

// Reads the whole stream first, so an error in a later document throws even though only the first
// is returned.
Json yaml_load(std::string_view text) {
  auto docs = yaml_load_all(text);
  return docs.empty() ? Json() : std::move(docs.front());
}

}  // namespace zarn::support
