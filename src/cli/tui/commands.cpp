// The slash commands and the actions behind them, shared with the keys and
// the palette: the agent picker, the needs dialog and its decisions, copy,
// export, open in the web workspace, attach, rename and feedback.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/tui/dialogs.hpp"
#include "cli/tui/export.hpp"
#include "cli/tui/zarn_app.hpp"
#include "support/browser.hpp"
#include "support/files.hpp"
#include "support/http.hpp"

namespace zarn::tui {

using cli::lowered;
using cli::member;
using cli::text_at;
using cli::trimmed;

namespace {

// stat follows symbolic links, so a link to a directory counts; a failed stat reads as "no".
bool _is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool _is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// localtime_r fills the caller's own struct, where localtime would share a static one between
// threads.
std::tm _local_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::string _base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path "/attach" was given: quotes at either end dropped, "~" expanded.
std::string _attach_path(const std::string& arg) {
  std::string p = trimmed(arg);
  size_t b = p.find_first_not_of("'\"");
  // Once a first unquoted character is found, a last one exists too, so the length cannot
  // underflow. An argument of quotes alone becomes "".
  p = b == std::string::npos ? "" : p.substr(b, p.find_last_not_of("'\"") - b + 1);
  // substr(1) keeps the slash after "~". A form such as "~name/x" is left as typed.
  if (p == "~" || p.rfind("~/", 0) == 0) p = support::home_dir() + p.substr(1);
  return p;
}

// The upload answered: the staged map, or an error in the words the user sees.
Json _uploaded(const support::HttpResponse& resp) {
  Json body;
  bool parsed = !resp.body.empty() && support::try_parse_json(resp.body, body);
  // The status is judged before the shape of the body, so a 502 with an HTML page reads "HTTP 502"
  // and not as a JSON complaint.
  if (resp.status >= 400) {
    std::string detail = parsed ? text_at(body, "detail") : "";
    throw std::runtime_error(detail.empty() ? "HTTP " + std::to_string(resp.status) : detail);
  }
  if (!parsed || !body.is_object()) throw std::runtime_error("the answer is not a JSON map");
  return body;
}

}  // namespace

// The leading slash is optional. Only the command word is lower-cased: "/Attach My.txt" gives
// "attach" and "My.txt", since the argument may be a path or a title.
void ZarnApp::command(const std::string& line) {
  std::string rest = line.substr(line.empty() || line[0] != '/' ? 0 : 1);
  size_t sp = rest.find(' ');
  std::string word = lowered(rest.substr(0, sp));
  std::string arg = sp == std::string::npos ? "" : trimmed(rest.substr(sp + 1));
  if (word == "new") return action_new();
  if (word == "agents") return action_agents();
  if (word == "inbox" || word == "needs") return action_inbox();
  if (word == "copy") return action_copy();
  if (word == "export") return action_export();
  if (word == "open") return action_open();
  if (word == "theme") return action_theme();
  if (word == "help") {
    // With help already on top the command closes it, so it works as a toggle and never stacks a
    // second copy.
    if (dynamic_cast<HelpScreen*>(top_screen())) return pop_screen();
    return push_screen(std::make_unique<HelpScreen>());
  }
  if (word == "quit" || word == "exit") return action_quit();
  if (word == "sessions") {
    action_search();  // shows the sidebar
    return set_focus(&sessions_list());
  }
  if (word == "switch") {
    // A name that matches no agent, or none at all, opens the picker instead of an error.
    if (auto agent = agent_by(arg)) {
      start(*agent);
      return;
    }
    return action_agents();
  }
  if (word == "attach") return attach(arg);
  if (word == "rename") return rename(arg);
  if (word == "feedback") {
    // "down too long" splits into the vote "down" and the comment "too long"; without a space the
    // whole argument is the vote.
    size_t cut = arg.find(' ');
    std::string vote = arg.substr(0, cut);
    std::string comment = cut == std::string::npos ? "" : trimmed(arg.substr(cut + 1));
    std::string conversation = view ? text_at(view->last_answer(), "conversation") : "";
    if (conversation.empty() || (vote != "up" && vote != "down")) {
      notify("Rate the last answer: /feedback up, or /feedback down WHY", "", Severity::WARNING);
      return;
    }
    // The worker keeps its own copy of the pointer, so the vote goes to the answer on screen now
    // even if the user switches views meanwhile.
    auto v = view;
    workers().run("feedback", [this, v, conversation, vote, comment](Worker&) {
      send_feedback(v, conversation, vote == "up", comment);
    });
    return;
  }
  notify("There is no /" + word + ". F1 lists the commands.", "", Severity::WARNING);
}

void ZarnApp::action_agents(const std::string& heading) {
  // Does nothing while there are no agents to choose from, or when the picker is already on top.
  if (agents.empty() || dynamic_cast<AgentPicker*>(top_screen())) return;
  push_screen(std::make_unique<AgentPicker>(agents, heading, [this](std::optional<Json> agent) {
    if (agent) start(*agent);
  }));
}

void ZarnApp::action_inbox() {
  // Terminals send Tab and Ctrl+I alike: in the open dialog it moves to the next button.
  if (inbox && top_screen() == inbox) return focus_next(1);
  // The dialog is owned by the screen stack; `inbox` only observes it. The pointer is taken before
  // the move, and on_dismiss clears it so it cannot outlive the dialog.
  if (!inbox) {
    auto screen = std::make_unique<InboxScreen>(*this);
    inbox = screen.get();
    screen->on_dismiss = [this] { inbox = nullptr; };
    push_screen(std::move(screen));
  }
  poll_needs();
}

void ZarnApp::redraw_inbox() {
  if (inbox) inbox->redraw();
}

// The need leaves the list and the bar at once, before the server answers. Its id stays in
// `deciding` until the request has ended, whether it succeeded or failed.
void ZarnApp::decide_need(const Json& approval, const std::string& decision) {
  std::string id = cli::text_of(member(approval, "id"));
  std::erase_if(needs, [&](const Json& n) {
    return cli::text_of(member(member(n, "approval"), "id")) == id;
  });
  draw_bar();
  deciding.insert(id);
  workers().run("decide", [this, approval, decision, id](Worker& w) {
    std::string message, error;
    try {
      Json answer = decide_approval(approval, decision);
      // A rejection has one wording whatever the answer holds. An approval can still come back
      // with the outcome "refused", which is a successful request and not an error.
      message = decision == "reject" ? "Rejected. Nothing was sent."
                : text_at(answer, "outcome") == "refused"
                    ? "Approved, but a check refused to send it."
                    : "Approved. The agent goes on.";
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The result is applied on the screen thread, because `deciding` and the notices belong to it.
    // Polling comes after the id is erased, on failure too.
    w.call_from_thread([this, message, error, id] {
      deciding.erase(id);
      if (error.empty())
        notify(message);
      else
        notify("Not decided: " + error, "", Severity::ERROR);
      poll_needs();
    });
  });
}

// Blocks until the server answers and lets errors out as exceptions, so decide_need calls it from
// a worker and catches them. The digest goes back along with the id.
Json ZarnApp::decide_approval(const Json& approval, const std::string& decision) {
  return s.post("/api/approvals/" + cli::q(cli::text_of(member(approval, "id"))) + "/" + decision,
                Json{{"digest", text_at(approval, "digest")}, {"reason", ""}});
}

std::string ZarnApp::last_answer() const {
  if (!view) return "";
  // Searches from the end, so later items that are not answers are passed over. No view and no
  // answer both give "".
  for (auto it = view->items.rbegin(); it != view->items.rend(); ++it)
    if (it->kind == Item::ANSWER) return Text::plain(it->text).str();
  return "";
}

void ZarnApp::action_copy() {
  std::string text = last_answer();
  if (text.empty()) {
    notify("No answer to copy yet.", "", Severity::WARNING);
    return;
  }
  copy_to_clipboard(text);
  notify("Copied the last answer.");
}

std::string ZarnApp::export_text(const View& v) const {
  return export_document(v, s.url, _local_now());
}

void ZarnApp::action_export() {
  bool said = false;
  // Only a message by the user makes a session worth exporting; answers or notices alone do not.
  if (view)
    for (const auto& item : view->items) said = said || item.kind == Item::YOU;
  if (!said) {
    notify("Nothing to export yet.", "", Severity::WARNING);
    return;
  }
  std::string folder = support::home_dir() + "/Downloads";
  // Without a Downloads folder the file goes to the working directory, or to "." if even that
  // cannot be determined.
  if (!_is_dir(folder)) {
    char buf[4096];
    folder = ::getcwd(buf, sizeof buf) ? buf : ".";
  }
  // An untitled session is named after its view's key.
  std::string name = export_name(view->title.empty() ? view->key() : view->title);
  std::string path = folder + "/" + export_file_name(name, _local_now());
  try {
    support::write_atomic(path, export_text(*view), 0644);
  } catch (const std::exception& e) {
    notify(std::string("Not saved: ") + e.what(), "", Severity::ERROR);
    return;
  }
  notify(path, "Exported", Severity::INFORMATION, 8);
}

void ZarnApp::action_open() {
  if (!view) return;
  std::string address = s.url + "/workspace?view=agents&agent=" + cli::q(view->key());
  // Starting a browser forks and execs: not on the screen thread.
  workers().run("open-browser", [address](Worker&) { support::open_url(address); });
  // The worker reports nothing back, so showing the address lets the user open it by hand if no
  // browser appears.
  notify(address, "Opening");
}

void ZarnApp::attach(const std::string& arg) {
  std::string path = _attach_path(arg);
  if (path.empty() || !_is_file(path)) {
    notify("Attach a file: /attach PATH", "", Severity::WARNING);
    return;
  }
  if (!view || !view->channel.empty()) return;
  // Name and address are worked out here, on the screen thread, since `view` may be another one by
  // the time the worker runs.
  std::string name = _base_name(path);
  std::string where = "/api/agents/" + cli::q(view->key()) + "/playground/files";
  workers().run("upload", [this, path, name, where](Worker& w) {
    Json staged;
    std::string error;
    try {
      support::HttpRequest req;
      req.method = "POST";
      req.path = where;
      req.multipart.push_back({.name = "file", .path = path, .filename = name});
      staged = _uploaded(s.authed()->send(req));
      // The local file name replaces any name in the server's answer, so the list shows what the
      // user attached.
      staged["name"] = name;
    } catch (const std::exception& e) {
      error = e.what();
    }
    w.call_from_thread([this, staged, name, error] {
      if (!error.empty()) {
        notify("Could not attach " + name + ": " + error, "", Severity::ERROR);
        return;
      }
      // The file joins `files` only after the upload has succeeded; a message sent before then
      // goes without it.
      files.push_back(staged);
      notify("Attached " + name + ". It goes with your next message.");
    });
  });
}

void ZarnApp::rename(const std::string& arg) {
  std::string name = trimmed(arg);
  if (!view || name.empty() || !view->channel.empty()) {
    notify("Name this session: /rename NAME", "", Severity::WARNING);
    return;
  }
  // Cut before it is used anywhere, so the screen and the server get the same title of at most 63
  // characters.
  std::string title = cli::cut_chars(name, 63);
  // Shown at once, without waiting for the server.
  view->title = title;
  draw_sessions();
  std::string where = "/api/agents/" + cli::q(view->key()) + "/sessions/" + cli::q(view->session);
  workers().run("rename", [this, where, title](Worker& w) {
    try {
      s.patch(where, Json{{"display_name", title}});
    } catch (const std::exception&) {
      return;  // the title stays as named in this run
    }
    // The chats are refreshed only after the server has accepted the name.
    w.call_from_thread([this] { refresh_chats(); });
  });
}

}  // namespace zarn::tui
