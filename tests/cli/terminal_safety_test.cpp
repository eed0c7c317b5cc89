// What a server says reaches the terminal as text, on every path that shows it: tables
// (and YAML), notes, error lines, chat lines, step lines, cards, the legacy tables, and
// the full-screen app's log, sidebar, status bar, toasts and dialogs. One set of hostile
// strings goes into every field a path shows; the bytes that reached the terminal carry
// no escape sequence but the client's own, no control character, no line the server
// started, and still the printable part of the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/tmux.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Escape sequences and controls a server could send, between printable markers: colour,
// a cursor move, OSC title, clipboard and hyperlink (ended by BEL and by ST), DCS, CSI as
// a C1 control, a bidi override, then backspace, DEL, NEL, CR, tab, a line feed, a lone
// ESC and NUL. What survives is "<<abcdefg", a mark for the override, "h>>", then
// "FORGED" on the same line wherever the layout shows one line.
const std::string HOSTILE =
    "<<\x1b[31m"
    "a\x1b[6;66H"                        // cursor move
    "b\x1b]0;PWN\x07"                    // window title, BEL-terminated
    "c\x1b]52;c;UFdO\x1b\\"              // clipboard, ST-terminated
    "d\x1b]8;;https://pwn.example/\x07"  // hyperlink
    "e\x1bP+qPWN\x1b\\"                  // DCS
    "f\xc2\x9b"
    "6;66H"          // 8-bit CSI as UTF-8
    "g\xe2\x80\xae"  // right-to-left override
    "h>> \x08\x7f\xc2\x85\r\t\nFORGED\x1b"
    "\x00"s;  // NUL, sent as \u0000

// Bytes inside dropped sequences, which must never reach the terminal in any form.
const char* const LEAK_MARKS[] = {"PWN", "UFdO", "pwn.example", "\x1b[6;66H", "\xe2\x80\xae"};

// The client's own colour codes, the only escape sequences its line output may carry.
bool own_sgr_at(const std::string& s, size_t i, size_t& len) {
  for (const char* own :
       {"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m"}) {
    std::string_view o(own);
    if (std::string_view(s).substr(i, o.size()) == o) {
      len = o.size();
      return true;
    }
  }
  return false;
}

// A C1 control (U+0080..U+009F, or a lone byte 0x80..0x9F) at s[i]: its length, else 0.
size_t c1_at(const std::string& s, size_t i) {
  unsigned char c = s[i];
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 1]) <= 0x9f)
    return 2;
  if (c >= 0x80 && c <= 0x9f) {
    // A continuation byte is fine after a lead byte; count back to its lead.
    size_t j = i;
    while (j > 0 && (static_cast<unsigned char>(s[j - 1]) & 0xc0) == 0x80 && i - j < 3) --j;
    if (j == 0 || static_cast<unsigned char>(s[j - 1]) < 0xc2) return 1;
  }
  return 0;
}

// The printable part is there; a server line feed started no line of its own.
void expect_text_kept(const std::string& shown, const std::vector<std::string>& kept, bool one_line,
                      const std::string& where) {
  for (const auto& k : kept) EXPECT_THAT(shown, HasSubstr(k)) << where << ":\n" << shown;
  if (!one_line) return;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);)
    if (line.find("FORGED") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("h>>")) << where << ": a line the server started:\n" << shown;
}

// Line output (pipes): no escape sequence but the client's own colours, no control
// character but line feeds and tabs, no C1, nothing of a dropped sequence.
void expect_line_output_safe(const std::string& bytes, bool as_text, const std::string& where) {
  for (const char* mark : LEAK_MARKS)
    if (!as_text)
      EXPECT_THAT(bytes, Not(HasSubstr(mark))) << where << ": " << ::testing::PrintToString(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = bytes[i];
    size_t len = 0;
    if (c == 0x1b && own_sgr_at(bytes, i, len)) {
      i += len - 1;
      continue;
    }
    bool bad = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c1_at(bytes, i);
    if (bad) {
      ADD_FAILURE() << where << ": byte 0x" << std::hex << int(c) << " at " << std::dec << i
                    << " in " << ::testing::PrintToString(bytes);
      return;
    }
  }
}

// ---- the line paths -----------------------------------------------------------------

struct LineRow {
  const char* path;
  std::function<void(FakeInstance&)> serve;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // over the run's own
  bool colour = false;    // ZARN_FORCE_COLOR: the client's own codes are there to tell apart
  bool on_stdout = true;  // the text shows on standard output, else on standard error
  bool one_line = true;   // the field is shown as one line
  bool as_text = false;   // the path shows a sequence's bytes as harmless text (escaped, or its
                          // introducer replaced), so only the controls are checked
  int status = 0;
  std::vector<std::string> kept = {"<<abcdefg", "h>>"};  // printable text that must show
};

Json agent(const std::string& name) {
  return {{"key", "copilot"}, {"label", name}, {"stage", HOSTILE}, {"model", HOSTILE}};
}

void serve_chat_agent(FakeInstance& f) {
  f.on("GET", "/api/agents/chat",
       Reply::json({{"agents", {{{"key", "copilot"}, {"name", HOSTILE}}}}}));
}

std::vector<LineRow> line_rows() {
  Json steps =
      Json::array({{{"type", "tool"},
                    {"name", "crm__" + HOSTILE},
                    {"status", HOSTILE},
                    {"arguments", {{"object", HOSTILE}, {"id", HOSTILE}}}},
                   {{"type", "tool"}, {"name", "jira__search"}, {"who", HOSTILE}, {"sub", true}}});
  return {
      {.path = "agents table",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/agents", Reply::json({{"agents", {agent(HOSTILE)}}}));
           },
       .args = {"agents", "list"},
       .colour = true},
      {.path = "tickets table",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets",
                  Reply::json({{"tickets",
                                {{{"id", "T-1"},
                                  {"title", HOSTILE},
                                  {"status", HOSTILE},
                                  {"team", HOSTILE}}}},
                               {"total", HOSTILE}}));
           },
       .args = {"tickets", "list"},
       .colour = true},
      {.path = "ticket as a field/value table",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets/T-1", Reply::json({{"id", "T-1"}, {"title", HOSTILE}}));
           },
       .args = {"tickets", "get", "T-1"}},
      {.path = "a map cell",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets/T-1",
                  Reply::json({{"id", "T-1"},
                               {"title", "t"},
                               {"body", {{"k", "<<abcdefg h>>"}, {"x", HOSTILE}}}}));
           },
       .args = {"tickets", "get", "T-1"},
       .as_text = true},
      {.path = "tickets as YAML",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets",
                  Reply::json({{"tickets", {{{"id", "T-1"}, {"title", HOSTILE}}}}}));
           },
       .args = {"tickets", "list", "-o", "yaml"},
       .one_line = false,
       .as_text = true,
       .kept = {"<<", "h>>"}},
      {.path = "audit search",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/audit/query",
                  Reply::json({{"events",
                                {{{"ts", "2024-01-01T00:00:00Z"},
                                  {"actor", HOSTILE},
                                  {"action", HOSTILE},
                                  {"outcome", HOSTILE},
                                  {"subsystem", HOSTILE},
                                  {"detail", {{"why", HOSTILE}}}}}},
                               {"total", 1}}));
           },
       .args = {"audit", "search", "x"},
       .colour = true,
       .as_text = true},
      {.path = "a server error's detail",
       .serve = [](FakeInstance& f) { f.on("POST", "/api/tickets", Reply::error(422, HOSTILE)); },
       .args = {"tickets", "create", "--title", "t"},
       .on_stdout = false,
       .status = 2},
      {.path = "a server error's message and where",
       .serve =
           [](FakeInstance& f) {
             f.on("POST", "/api/tickets",
                  Reply::error(500, {{"message", HOSTILE}, {"at", HOSTILE}}));
           },
       .args = {"tickets", "create", "--title", "t"},
       .on_stdout = false,
       .status = 1},
      {.path = "a refused permission's reason",
       .serve = [](FakeInstance& f) { f.on("GET", "/api/tickets", Reply::error(403, HOSTILE)); },
       .args = {"tickets", "list"},
       .on_stdout = false,
       .status = 3},
      {.path = "the sign-in note",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/me", Reply::json({{"username", HOSTILE}, {"role", HOSTILE}}));
           },
       .args = {"login"},
       .on_stdout = false},
      {.path = "a chat reply, its agent and model",
       .serve =
           [](FakeInstance& f) {
             serve_chat_agent(f);
             f.on("POST", "/api/agents/copilot/playground",
                  Reply::json({{"reply", HOSTILE}, {"model", HOSTILE}, {"steps", Json::array()}}));
           },
       .args = {"chat", "copilot", "hi"},
       .colour = true,
       .one_line = false},
      {.path = "chat step lines",
       .serve =
           [steps](FakeInstance& f) {
             serve_chat_agent(f);
             f.on("POST", "/api/agents/copilot/playground",
                  Reply::json({{"reply", "fine"}, {"model", "m"}, {"steps", steps}}));
           },
       .args = {"chat", "copilot", "hi"},
       .colour = true},
      {.path = "a chat approval card",
       .serve =
           [steps](FakeInstance& f) {
             serve_chat_agent(f);
             f.on("POST", "/api/agents/copilot/playground",
                  Reply::json({{"reply", ""},
                               {"steps", steps},
                               {"waiting",
                                {{"kind", "approval"},
                                 {"run_id", "r1"},
                                 {"ref", "ap1"},
                                 {"prompt", HOSTILE}}}}));
             f.on("GET", "/api/approvals/ap1",
                  Reply::json({{"id", "ap1"},
                               {"summary", HOSTILE},
                               {"tool", HOSTILE},
                               {"server", HOSTILE},
                               {"arguments", {{"field", HOSTILE}}},
                               {"requested_by", HOSTILE}}));
           },
       .args = {"chat", "copilot", "close it"},
       .colour = true,
       .status = 5},
      {.path = "a chat input card",
       .serve =
           [](FakeInstance& f) {
             serve_chat_agent(f);
             f.on("POST", "/api/agents/copilot/playground",
                  Reply::json({{"reply", ""},
                               {"waiting",
                                {{"kind", "input"},
                                 {"run_id", "r2"},
                                 {"prompt", HOSTILE},
                                 {"fields", {{{"name", HOSTILE}, {"title", HOSTILE}}}}}}}));
           },
       .args = {"chat", "copilot", "ask me"},
       .colour = true,
       .status = 5},
      {.path = "the sessions list",
       .serve =
           [](FakeInstance& f) {
             serve_chat_agent(f);
             f.on("GET", "/api/agents/copilot/chats",
                  Reply::json({{"chats",
                                {{{"id", "c1"},
                                  {"agent", HOSTILE},
                                  {"title", HOSTILE},
                                  {"updated_at", "2020-01-01T00:00:00Z"}}}}}));
           },
       .args = {"sessions"},
       .colour = true},
      {.path = "a legacy table",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/agents",
                  Reply::json({{"agents", {{{"key", HOSTILE}, {"stage", HOSTILE}}}}}));
           },
       .args = {"qorv", "agents"}},
      {.path = "a legacy error line",
       .serve = [](FakeInstance& f) { f.on("GET", "/api/agents", Reply::error(500, HOSTILE)); },
       .args = {"qorv", "agents"},
       .on_stdout = false,
       .status = 1},
      {.path = "the device sign-in notes",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/.well-known/oauth-authorization-server",
                  Reply::json({{"device_authorization_endpoint", "/oauth/device"},
                               {"token_endpoint", "/oauth/token"}}));
             f.on("POST", "/oauth/device",
                  Reply::json({{"device_code", "dc"},
                               {"user_code", HOSTILE},
                               {"verification_uri", HOSTILE},
                               {"interval", 0}}));
             f.on("POST", "/oauth/token", Reply::json({{"error", HOSTILE}}, 400));
           },
       .args = {"login"},
       .env = {{"ZARN_TOKEN", UNSET}},
       .colour = true,
       .on_stdout = false,
       .status = 3},
      {.path = "the identity record's error",
       .serve = [](FakeInstance& f) { f.on("GET", "/api/me", Reply::error(403, HOSTILE)); },
       .args = {"whoami"},
       .colour = true,
       .status = 1,
       .kept = {"<<abcdef"}},  // cut to the cell's width
      {.path = "the server's version",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/health", Reply::json({{"status", "ok"}, {"version", HOSTILE}}));
           },
       .args = {"version"}},
      {.path = "the status summary",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/health", Reply::json({{"status", HOSTILE}, {"version", HOSTILE}}));
             f.on("GET", "/api/me", Reply::json({{"username", HOSTILE}, {"role", HOSTILE}}));
             f.on("GET", "/api/agents", Reply::json({{"agents", {agent(HOSTILE)}}}));
           },
       .args = {"status"},
       .colour = true,
       .status = 1},  // the health is no "ok"
      // The JSON reader takes invalid UTF-8 as U+FFFD; a body that is no JSON reaches the
      // error line byte for byte.
      {.path = "raw 8-bit C1 bytes in a JSON body",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets",
                  Reply::text("{\"tickets\": [{\"id\": \"T-1\", \"title\": \"<<abc\x9b"
                              "6;66Hdefg\x9d"
                              "0;PWN\x9ch>>\"}]}",
                              200, "application/json"));
           },
       .args = {"tickets", "list"},
       .colour = true,
       .as_text = true,
       .kept = {"<<abc", "defg", "h>>"}},
      {.path = "raw 8-bit C1 bytes in an error body",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/tickets",
                  Reply::text("<<abc\x9b"
                              "6;66Hdefg\x9d"
                              "0;PWN\x07h>>\x9b"
                              "2J\nFORGED",
                              502, "text/html"));
           },
       .args = {"tickets", "list"},
       .on_stdout = false,
       .as_text = true,
       .status = 1,
       .kept = {"<<abc", "defg", "h>>"}},
  };
}

TEST(TerminalSafety, LinePathsShowServerTextAsText) {
  for (const LineRow& row : line_rows()) {
    SCOPED_TRACE(row.path);
    FakeInstance fake;
    CliEnv env;
    env.point_at(fake.url(), "tok");
    env.env["HALVORY_URL"] = fake.url();
    env.env["HALVORY_TOKEN"] = "tok";
    fake.on("GET", "/api/me", Reply::json({{"username", "tess"}}));
    row.serve(fake);
    std::map<std::string, std::string> extra = row.env;
    if (row.colour) extra["ZARN_FORCE_COLOR"] = "1";
    RunResult r = env.run_with_env(row.args, extra);
    EXPECT_EQ(r.status, row.status) << r;
    expect_line_output_safe(r.out, row.as_text, std::string(row.path) + ", stdout");
    expect_line_output_safe(r.err, row.as_text, std::string(row.path) + ", stderr");
    expect_text_kept(row.on_stdout ? r.out : r.err, row.kept, row.one_line, row.path);
    if (row.colour)
      EXPECT_THAT(r.out + r.err, HasSubstr("\x1b[")) << "the client's own colours\n" << r;
  }
}

// ---- the full-screen app ------------------------------------------------------------

// The app in a private tmux server, with every byte it writes to its terminal recorded
// from the first one on (it starts only once the recording runs).
class RecordedApp {
 public:
  RecordedApp(const CliEnv& cli, int w, int h)
      : sock_("zarn-safe-" + std::to_string(getpid()) + "-" + std::to_string(next_++)),
        gate_(dir_ / "go"),
        log_(dir_ / "tty") {
    std::string cmd = "while [ ! -e " + shell_quote(gate_) + " ]; do sleep 0.02; done; env -i";
    for (const auto& [k, v] : cli.child_env({{"ASAN_OPTIONS", "detect_leaks=0"}}, true))
      cmd += " " + shell_quote(k + "=" + v);
    cmd += " " + shell_quote(ZARN_BINARY) + "; echo EXITED $?; sleep 60";
    tmux("new-session -d -x " + std::to_string(w) + " -y " + std::to_string(h) + " -c " +
         shell_quote(cli.home) + " " + shell_quote(cmd));
    tmux("pipe-pane -O " + shell_quote("cat >> " + shell_quote(log_)));
    std::ofstream(gate_).put('\n');
  }
  ~RecordedApp() { tmux("kill-server"); }
  RecordedApp(const RecordedApp&) = delete;
  RecordedApp& operator=(const RecordedApp&) = delete;

  std::string tmux(const std::string& rest) const {
    return run_out("tmux -L " + sock_ + " -f /dev/null " + rest + " 2>/dev/null");
  }
  std::string screen() const { return tmux("capture-pane -p"); }
  void keys(const std::string& k) const { tmux("send-keys " + k); }
  void type(const std::string& text) const { tmux("send-keys -l " + shell_quote(text)); }
  std::string flag(const std::string& name) const { return tmux("display -p '#{" + name + "}'"); }
  std::string wait_for(const std::string& text, bool present = true) const {
    return wait_on_screen([this] { return screen(); }, text, present);
  }
  // Everything written to the terminal, once the app has quit and its last bytes are in.
  std::string bytes() const {
    std::string all;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(40ms)) {
      std::ifstream in(log_, std::ios::binary);
      all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (all.find("EXITED") != std::string::npos) break;
    }
    return all;
  }

 private:
  static inline std::atomic<int> next_{0};
  TempDir dir_;
  std::string sock_, gate_, log_;
};

// The app writes escape sequences of its own, so its bytes are read sequence by sequence:
// nothing of a server's sequence survives, no C1, no NUL, BEL, backspace or DEL, and the
// one control string is the app's own desktop notification, whose text holds no control.
void expect_app_output_safe(const std::string& bytes, const std::string& where) {
  for (const char* mark : LEAK_MARKS) EXPECT_THAT(bytes, Not(HasSubstr(mark))) << where;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = bytes[i];
    if (c == 0x1b && i + 1 < bytes.size() &&
        std::string_view("]P_^X").find(bytes[i + 1]) != std::string_view::npos) {
      size_t end = bytes.find('\x07', i);
      std::string body = bytes.substr(i, end == std::string::npos ? end : end - i);
      EXPECT_EQ(body.rfind("\x1b]9;zarn: ", 0), 0u)
          << where << ": a control string " << ::testing::PrintToString(body);
      EXPECT_EQ(std::count_if(body.begin() + 1, body.end(),
                              [](char b) { return static_cast<unsigned char>(b) < 0x20; }),
                0)
          << where << ": a control in " << ::testing::PrintToString(body);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    if (c == 0 || c == 0x07 || c == 0x08 || c == 0x7f || c1_at(bytes, i)) {
      ADD_FAILURE() << where << ": byte 0x" << std::hex << int(c) << " at " << std::dec << i
                    << " in ..." << ::testing::PrintToString(bytes.substr(i < 40 ? 0 : i - 40, 80));
      return;
    }
  }
}

// The same text with a marker of its own where HOSTILE starts a line: a reply may run
// over lines, so its line feed is the layout's.
std::string multi_line(std::string s) { return s.replace(s.find("FORGED"), 6, "NEXTLINE"); }

struct AppRow {
  const char* path;
  std::function<void(FakeInstance&)> serve;
  std::function<void(RecordedApp&)> drive;  // from the loaded screen to what is to be seen
  std::vector<std::string> kept = {"<<abcdefg", "h>>"};
  const char* dialog = nullptr;  // a text of the dialog left open, closed before quitting
};

std::string event(const std::string& name, const Json& data) { return Reply::event(name, data); }

void serve_app(FakeInstance& f, const std::string& agent_name, const Json& needs) {
  f.on("GET", "/api/agents/chat",
       Reply::json({{"agents",
                     {{{"key", "triage"}, {"name", agent_name}, {"about", HOSTILE}},
                      {{"key", "billing"}, {"name", "Billing Desk"}}}}}));
  f.on("GET", "/api/me/needs", Reply::json({{"items", needs}}));
}

std::vector<AppRow> app_rows() {
  Json approval_need = {
      {"id", "approval:ap1"},
      {"kind", "approval"},
      {"agent_name", HOSTILE},
      {"summary", HOSTILE},
      {"approval", {{"summary", HOSTILE}, {"tool", HOSTILE}, {"server", HOSTILE}}}};
  return {
      {.path = "header, sidebar titles and channels, the agent picker",
       .serve =
           [](FakeInstance& f) {
             f.on("GET", "/api/me", Reply::json({{"username", HOSTILE}}));
             serve_app(f, HOSTILE, Json::array());
             f.on("GET", "/api/me/chats",
                  Reply::json({{"chats",
                                {{{"id", "c1"},
                                  {"agent", "billing"},
                                  {"title", HOSTILE},
                                  {"channel_name", HOSTILE},
                                  {"updated_at", "2020-01-01T00:00:00Z"}}}}}));
           },
       .drive =
           [](RecordedApp& t) {
             t.wait_for("<<abcdefg");
             t.keys("C-k");
             t.wait_for("Talk to which agent?");
           },
       .dialog = "Talk to which agent?"},
      {.path = "a streamed turn: log, steps, status bar",
       .serve =
           [](FakeInstance& f) {
             serve_app(f, "Triage Bot", Json::array());
             f.on("POST", "/api/agents/triage/playground/stream",
                  Reply::stream(
                      {event("model", {{"state", "start"}, {"model", HOSTILE}}),
                       event("tool", {{"state", "start"}, {"name", "crm__" + HOSTILE}}),
                       event("tool", {{"state", "end"}, {"name", "crm__" + HOSTILE}, {"ms", 3}}),
                       event("delta", {{"text", multi_line(HOSTILE)}}),
                       event("done", {{"turn",
                                       {{"reply", multi_line(HOSTILE)},
                                        {"model", HOSTILE},
                                        {"conversation", "cv1"},
                                        {"steps",
                                         {{{"type", "tool"},
                                           {"name", "crm__" + HOSTILE},
                                           {"status", HOSTILE},
                                           {"arguments", {{"object", HOSTILE}}}}}}}}})}));
           },
       .drive =
           [](RecordedApp& t) {
             t.wait_for("Triage Bot ›");
             t.type("hi");
             t.keys("Enter");
             t.wait_for("NEXTLINE");
           }},
      {.path = "an approval: its card and the inbox dialog",
       .serve =
           [approval_need](FakeInstance& f) {
             serve_app(f, "Triage Bot", Json::array({approval_need}));
             f.on("POST", "/api/agents/triage/playground/stream",
                  Reply::stream({turn_held_for_approval({{"object", HOSTILE}, {"id", HOSTILE}})}));
             f.on("GET", "/api/approvals/ap1",
                  Reply::json({{"id", "ap1"},
                               {"summary", HOSTILE},
                               {"tool", HOSTILE},
                               {"server", HOSTILE},
                               {"arguments", {{"field", HOSTILE}}},
                               {"digest", "d1"}}));
           },
       .drive =
           [](RecordedApp& t) {
             t.wait_for("Needs you: 1");
             t.type("close it");
             t.keys("Enter");
             t.wait_for("Approve this change?");
             t.keys("C-i");
             t.wait_for("approvals waiting on your decision");
           },
       .dialog = "approvals waiting on your decision"},
      {.path = "a server's refusal in a toast",
       .serve =
           [](FakeInstance& f) {
             serve_app(f, "Triage Bot", Json::array());
             f.on("POST", "/api/agents/triage/playground/stream",
                  Reply::stream({event(
                      "done",
                      {{"turn",
                        {{"reply", "All done."}, {"model", "m-1"}, {"conversation", "cv1"}}}})}));
             f.on("POST", "/api/agents/triage/playground/feedback", Reply::error(422, HOSTILE));
           },
       .drive =
           [](RecordedApp& t) {
             t.wait_for("Triage Bot ›");
             t.type("hi");
             t.keys("Enter");
             t.wait_for("All done.");
             t.type("/feedback up");
             t.keys("Enter");
             t.wait_for("Feedback not sent");
           }},
      {.path = "a failed turn's error",
       .serve =
           [](FakeInstance& f) {
             serve_app(f, "Triage Bot", Json::array());
             // Without the stream the turn is posted whole; both are refused.
             f.on("POST", "/api/agents/triage/playground/stream", Reply::error(500, HOSTILE));
             f.on("POST", "/api/agents/triage/playground", Reply::error(500, HOSTILE));
           },
       .drive =
           [](RecordedApp& t) {
             t.wait_for("Triage Bot ›");
             t.type("hi");
             t.keys("Enter");
             t.wait_for("<<abcdefg");
           }},
  };
}

TEST(TerminalSafety, TheAppShowsServerTextAsText) {
  if (system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  for (const AppRow& row : app_rows()) {
    SCOPED_TRACE(row.path);
    FakeInstance fake;
    CliEnv cli;
    cli.point_at(fake.url(), "tok");
    fake.on("GET", "/api/me", Reply::json({{"username", "tess"}}));
    fake.on("GET", "/api/me/chats", Reply::json({{"chats", Json::array()}}));
    row.serve(fake);
    RecordedApp t(cli, 160, 45);
    // Keys typed before the agents have loaded reach no session: the rows start once
    // the status says what loaded.
    t.wait_for(" agents · ");
    row.drive(t);
    std::string shown = t.screen();
    EXPECT_THAT(t.flag("pane_title"), Not(HasSubstr("PWN")));
    if (row.dialog) {
      t.keys("Escape");
      t.wait_for(row.dialog, false);
    }
    t.keys("C-q");
    t.wait_for("EXITED 0");
    expect_text_kept(shown, row.kept, true, row.path);
    std::string bytes = t.bytes();
    ASSERT_THAT(bytes, HasSubstr("EXITED 0")) << "the recording holds the whole run";
    expect_app_output_safe(bytes, row.path);
  }
}

}  // namespace
}  // namespace zarn::testing
