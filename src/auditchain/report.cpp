/*
 * Renders a finished BundleReport in two forms: report_value builds a Value tree, and report_text
 * writes labelled lines for a terminal. Neither checks the bundle again; they lay out the counts,
 * states and findings already in the report. pretty_json prints a Value with two spaces per level
 * and leaves scalars and empty containers to the canonical writer. In the text form, labelled
 * values and finding messages pass through _safe, because they can hold content from the bundle.
 */
#include "auditchain/report.hpp"

#include "auditchain/canonical.hpp"
#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

// An absent number becomes null, so the member is still present in the output.
Value _opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }

void _pretty(std::string& out, const Value& v, int indent) {
  // indent is the column of the closing bracket, and the items sit two further in. The opening
  // bracket gets no indent because it follows a key or an indent already written. Empty containers
  // take the last branch and stay on one line.
  if (v.is_array() && v.size() > 0) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",\n";
      out.append(size_t(indent) + 2, ' ');
      _pretty(out, v.items()[i], indent + 2);
    }
    out += "\n";
    out.append(size_t(indent), ' ');
    out += "]";
  } else if (v.is_object() && v.size() > 0) {
    out += "{\n";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",\n";
      out.append(size_t(indent) + 2, ' ');
      append_quoted(out, v.keys()[i]);
      out += ": ";
      _pretty(out, v.items()[i], indent + 2);
    }
    out += "\n";
    out.append(size_t(indent), ' ');
    out += "}";
  } else {
    append_canonical(out, v);
  }
}

// Bundle content shown on a terminal: control characters become visible escapes, so a
// crafted name or date cannot move the cursor or rewrite the screen.
std::string _safe(std::string_view text) {
  // Converted first, so the loop below can decode whole UTF-8 sequences.
  std::string s = to_utf8(text), out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t start = i;
    if (c < 0x80)
      ++i;
    else
      cp = next_code_point(s, i);
    // Tests the decoded code point, not the byte. É is C3 89 in UTF-8, and its second byte would
    // look like a control in 0x80 to 0x9F, while its code point 0xC9 is printable.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      static const char hex[] = "0123456789abcdef";
      // What is escaped lies below 0x100, so two digits are enough: escape becomes \x1b. A line
      // feed becomes \x0a and so cannot start a forged line.
      out += "\\x";
      out.push_back(hex[(cp >> 4) & 0xF]);
      out.push_back(hex[cp & 0xF]);
    } else {
      // Copies the original bytes of the character, from start up to where decoding stopped.
      out.append(s, start, i - start);
    }
  }
  return out;
}

// Null and empty text both show as a question mark; other values go through show().
std::string _or_q(const Value& v) {
  return v.is_null() || (v.is_string() && v.str().empty()) ? "?" : show(v);
}

void _line(std::string& out, std::string_view label, const std::string& value) {
  out += label;
  // A label may have at most 11 characters, the length of "checkpoints" and "attestation". A
  // longer one would wrap the unsigned subtraction and ask for an enormous padding.
  out.append(11 - label.size(), ' ');
  out += "  ";
  out += _safe(value);
  out += "\n";
}

}  // namespace

Value report_value(const BundleReport& r) {
  const ChainReport& c = r.chain;
  // The list can be shorter than finding_count, which is why the count is reported as its own
  // member.
  Value findings = Value::array();
  for (const Finding& f : c.findings)
    findings.push_back(Value::object(
        {{"kind", Value(f.kind)}, {"id", _opt(f.id)}, {"message", Value(f.message)}}));
  // Stays null when the chain has no checkpoint, and so does anchor below when there is none.
  Value last;
  if (c.last_checkpoint)
    last = Value::object({{"id", Value(c.last_checkpoint->id)},
                          {"head_id", c.last_checkpoint->head_id},
                          {"at", c.last_checkpoint->at},
                          {"signature", Value(c.last_checkpoint->signature)}});
  Value anchor;
  if (c.anchor)
    anchor = Value::object(
        {{"id", c.anchor->id}, {"at", c.anchor->at}, {"state", Value(c.anchor->state)}});
  return Value::object({
      {"ok", Value(c.ok)},
      {"rows", Value(c.rows)},
      {"first_id", _opt(c.first_id)},
      {"last_id", _opt(c.last_id)},
      {"first_prev_hash", c.first_prev_hash},
      {"head_hash", c.head_hash},
      {"findings", findings},
      {"finding_count", Value(c.finding_count)},
      {"checkpoints", Value::object({{"count", Value(c.checkpoints)}, {"last", last}})},
      {"redactions", Value(c.redactions)},
      {"signatures", Value::object({{"valid", Value(c.signatures.valid)},
                                    {"invalid", Value(c.signatures.invalid)},
                                    {"unchecked", Value(c.signatures.unchecked)}})},
      {"key_id", Value(c.key_id)},
      {"anchor", anchor},
      {"live_rows", Value(r.live_rows)},
      {"archived_rows_checked", Value(r.archived_rows_checked)},
      {"archive",
       Value::object({{"segments", Value(r.segments)}, {"included", Value(r.included)}})},
      {"evidence_files", Value(r.evidence_files)},
      {"manifest_signature", Value(r.manifest_signature)},
      {"attestation", Value::object({{"state", Value(r.attestation.state)},
                                     {"kid", Value(r.attestation.kid)},
                                     {"fingerprint", Value(r.attestation.fingerprint)},
                                     {"detail", Value(r.attestation.detail)}})},
      {"created_at", r.created_at},
      {"generator", r.generator},
      {"retention", r.retention},
  });
}

std::string pretty_json(const Value& v) {
  std::string out;
  _pretty(out, v, 0);
  return out;
}

std::string report_text(const BundleReport& r, std::string_view bundle, bool key_used,
                        bool keys_given) {
  const ChainReport& c = r.chain;
  std::string out;
  _line(out, "bundle", std::string(bundle));
  _line(out, "issued", _or_q(r.created_at) + " by " + _or_q(r.generator));
  // The head hash may be of any kind: a text is cut to 16 characters, null gives nothing, and
  // other kinds are shown and then cut.
  std::string head = c.head_hash.is_string() ? to_utf8(c.head_hash.str()).substr(0, 16)
                     : c.head_hash.is_null() ? ""
                                             : show(c.head_hash).substr(0, 16);
  // With neither id known, the range reads #?–#?.
  auto id = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "?"; };
  _line(out, "rows",
        group_thousands(r.live_rows) + " live (#" + id(c.first_id) + "–#" + id(c.last_id) +
            "), head " + head);
  _line(out, "archive",
        std::to_string(r.segments) + " segment(s), " + std::to_string(r.included) + " included");
  std::string cps = std::to_string(c.checkpoints);
  if (c.last_checkpoint)
    cps +=
        ", last #" + std::to_string(c.last_checkpoint->id) + " at " + show(c.last_checkpoint->at);
  _line(out, "checkpoints", cps);
  std::string sigs = std::to_string(c.signatures.valid) + " valid, " +
                     std::to_string(c.signatures.invalid) + " invalid, " +
                     std::to_string(c.signatures.unchecked) + " not checked";
  // Without the key, the hint tells the reader how to have the signatures checked.
  if (!key_used) sigs += " (pass --local-key on the Halvory host to check them)";
  _line(out, "signatures", sigs);
  std::string att = r.attestation.state + " — " + r.attestation.detail;
  // Added only when passing keys could change the outcome: none were given and the state is
  // unpinned.
  if (!keys_given && r.attestation.state == "unpinned")
    att += " (pass --audit-keys to check it against the published keys)";
  _line(out, "attestation", att);
  // The verdict follows c.ok alone, and an intact report ends here without a list of findings.
  if (c.ok) {
    _line(out, "result", "INTACT");
    return out;
  }
  _line(out, "result", "FAILED — " + std::to_string(c.finding_count) + " finding(s)");
  for (const Finding& f : c.findings) {
    out += "  ";
    out += f.kind;
    // Pads kinds to ten columns so that the messages line up. The test keeps the subtraction from
    // wrapping for longer kinds, which just push their message to the right.
    if (f.kind.size() < 10) out.append(10 - f.kind.size(), ' ');
    out += " ";
    out += _safe(f.message);
    out += "\n";
  }
  // Findings beyond those kept are only counted: with 250 found and 200 kept, the last line says
  // 50 more.
  if (c.finding_count > int64_t(c.findings.size()))
    out += "  … and " + std::to_string(c.finding_count - int64_t(c.findings.size())) + " more\n";
  return out;
}

}  // namespace zarn::auditchain
