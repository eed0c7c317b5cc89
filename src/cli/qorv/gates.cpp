// The legacy pipeline gates: `eval run` (a dataset against a baseline) and `replay` (decided
// tickets under a settings candidate). With --fail-on-regression a regression and a run that
// could not be checked both stop the pipeline; the printed lines say which.
#include <fmt/format.h>

#include "cli/client.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/qorv/connection.hpp"
#include "cli/qorv/frame.hpp"
#include "support/clock.hpp"

namespace zarn::cli::qorv {
namespace {

// Two commands post work to the server, print the outcome and turn it into an exit status a
// pipeline can act on. `eval run` starts a run, polls its job through _wait_job, then fetches the
// run again and judges that; `replay` takes its verdict straight from the reply to a single POST.
// Both work inside _session, so one signed-in connection serves the whole command. A bad verdict
// changes the exit status only under --fail-on-regression, while a CliError ends the command with
// status 1 with or without it.
constexpr double POLL_SECONDS = 1.0;

// Gives "-" for anything that is not a number, so a missing baseline stays distinct from a real
// 0.000. With sign set, 0.05 becomes "+0.050".
std::string _fixed3(const Json& v, bool sign = false) {
  if (!v.is_number()) return "-";
  return sign ? fmt::format("{:+.3f}", v.get<double>()) : fmt::format("{:.3f}", v.get<double>());
}

// Reads the id from the object under key, as in {"run": {"id": ...}}. An empty id stops the
// command here, before it can end up in a request path.
std::string _id(const Json& resp, const char* key) {
  std::string id = _text(member(member(resp, key), "id"));
  if (id.empty()) throw CliError(std::string("/api/evals/runs: the server gave no ") + key + " id");
  return id;
}

// Polls the job until it stops running; a run that outlasts `wait` is left running there.
Json _wait_job(support::HttpClient& c, const std::string& job, const std::string& run,
               double wait) {
  support::Clock& clock = support::clock();
  double start = clock.now();
  // The state is fetched before the time is compared, so even a wait of 0 asks once. With a wait
  // of 2 and near-instant replies, the polls fall at about 0, 1 and 2 seconds, and the third gives
  // up if the job still runs.
  for (;;) {
    Json job_state = member(_get(c, "/api/jobs/" + q(job)), "job");
    // Any status other than "running" ends the wait, including a missing one. The caller takes the
    // outcome from the run, not from this status.
    if (member(job_state, "status") != Json("running")) return job_state;
    if (clock.now() - start >= wait) {
      throw CliError(fmt::format("run {} still running after {:g} s", run, wait));
    }
    clock.sleep(POLL_SECONDS);
  }
}

// Joins the run's metrics with the comparison's by metric name. A metric the comparison lacks
// keeps its row and shows "-" for baseline and delta.
Table _metrics_table(const Json& run) {
  Table t{{"METRIC", "VALUE", "N", "BASELINE", "DELTA", ""}};
  const Json& metrics = member(run, "metrics");
  const Json& compared = member(member(run, "comparison"), "metrics");
  if (!metrics.is_object()) return t;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) {
    if (it.key() == "passed_items") continue;
    const Json& m = it.value();
    // The contains tests come first, so m["value"] is not read from an object without that key.
    // Entries of any other shape get no row.
    if (!m.is_object() || !m.contains("value") || !m.contains("n") || !m["value"].is_number())
      continue;
    const Json& cm = member(compared, it.key());
    t.push_back({safe_text(it.key(), false), _fixed3(m["value"]), _cell(m["n"]),
                 _fixed3(member(cm, "baseline")), _fixed3(member(cm, "delta"), true),
                 member(cm, "regressed") == Json(true) ? "REGRESSED" : ""});
  }
  return t;
}

int cmd_eval_run(Args& args) {
  Json body = Json::object();
  body["dataset"] = args.str("dataset");
  body["baseline"] = args.str("baseline");
  // Optional settings are sent when present, so --max-drop 0 still goes out as allowed_drop 0.
  // Dataset and baseline are sent even when empty.
  if (args.has("version")) body["version"] = args.integer("version");
  if (!args.str("agent").empty()) body["agent"] = args.str("agent");
  if (!args.str("split").empty()) body["split"] = args.str("split");
  if (args.has("max_drop")) body["allowed_drop"] = args.num("max_drop");
  std::vector<std::string> evaluators = args.list("evaluator");
  if (!evaluators.empty()) body["evaluators"] = evaluators;
  double wait = args.num("wait", 1800);
  return _session(args, [&](support::HttpClient& c) {
    Json started = _post(c, "/api/evals/runs", body);
    std::string run_id = _id(started, "run");
    std::string job_id = _id(started, "job");
    Json job = _wait_job(c, job_id, run_id, wait);
    // The reply to the POST dates from the start of the run, so the run is read again once its job
    // has stopped.
    Json run = _get(c, "/api/evals/runs/" + q(run_id));
    std::string status = _text(member(run, "status"));
    if (args.flag("json")) {
      _emit(args, run);
    } else {
      std::string head = fmt::format("run {}: {} v{} — {}", run_id, _text(member(run, "dataset")),
                                     _text(member(run, "dataset_version")), status);
      const Json& cmp = member(run, "comparison");
      // An empty or missing comparison means there was nothing to compare with, which is worded as
      // "no baseline" and not as a regression.
      if (truthy(cmp)) {
        head +=
            fmt::format(", {} against {}", truthy(member(cmp, "passed")) ? "PASS" : "REGRESSION",
                        _text(member(cmp, "baseline")));
      } else {
        head += ", no baseline";
      }
      print(safe_text(head, false) + "\n");
      _emit(args, run, _metrics_table(run));
    }
    // Printed with --json as well. The run's own error comes first; the job's is the fallback when
    // the run carries none.
    if (status != "completed") {
      const Json& err = member(run, "error");
      note(fmt::format("run {} is {}: {}", run_id, status,
                       safe_text(truthy(err) ? _text(err) : _text(member(job, "error")), false)));
    }
    // A run that did not complete fails the gate whatever its `passed` says. This reads the run's
    // own `passed`, while the headline above reads the comparison's.
    if (args.flag("fail_on_regression") &&
        (status != "completed" || !truthy(member(run, "passed")))) {
      return EXIT_ERROR;
    }
    return EXIT_OK;
  });
}

int cmd_replay(Args& args) {
  Json body = {{"candidate_id", args.str("candidate")}, {"tickets", args.integer("tickets", 50)}};
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _post(c, "/api/replays", body);
    const Json& acceptance = member(resp, "acceptance");
    // No acceptance at all is no evidence: the gate fails closed.
    bool passed = truthy(member(acceptance, "passed"));
    if (args.flag("json")) {
      _emit(args, resp);
    } else {
      // An absent count reads as "0" in the headline, where _cell alone would give "-".
      auto count = [&](const char* key) {
        const Json& v = member(resp, key);
        return v.is_null() ? std::string("0") : _cell(v);
      };
      print(fmt::format("replay {}: {} ticket(s), {} changed — {}\n", _cell(member(resp, "id")),
                        count("tickets"), count("changed_tickets"),
                        passed ? "PASS" : "REGRESSION"));
      Table t{{"CHECK", "BASELINE", "CANDIDATE", ""}};
      const Json& checks = member(acceptance, "checks");
      if (checks.is_array()) {
        for (const auto& ch : checks) {
          const Json& check = member(ch, "check");
          // A check may carry `value` in place of `baseline`; `baseline` wins when both are there.
          const Json& base =
              !member(ch, "baseline").is_null() ? member(ch, "baseline") : member(ch, "value");
          // Anything but a literal true counts as failed, so a check without `passed` is marked
          // FAILED.
          t.push_back({check.is_null() ? "" : _cell(check), _cell(base),
                       _cell(member(ch, "candidate")),
                       member(ch, "passed") == Json(true) ? "" : "FAILED"});
        }
      }
      _emit(args, resp, t);
    }
    // Without the flag the status is 0 even when the line above says REGRESSION.
    return args.flag("fail_on_regression") && !passed ? EXIT_ERROR : EXIT_OK;
  });
}

}  // namespace

void add_eval_run(Verbs& v, CLI::App* eval) {
  CLI::App* c = v.verb("run", cmd_eval_run, "run a dataset and compare it with a baseline", eval);
  v.opt(c, "--dataset", "")->required();
  // Has no fallback, so it stays absent from Args unless given, and cmd_eval_run then leaves it
  // out of the request. --max-drop works the same way.
  v.opt(c, "--version", "", Kind::Int);
  v.opt(c, "--agent", "an agent id, or an agent id, an at sign and a version id", Kind::Str, "");
  // The empty string is accepted too, so a script can pass an unset variable as --split "" and get
  // the same request as without the option.
  v.opt(c, "--split", "", Kind::Str, "")->check(CLI::IsMember({"", "calibrate", "holdout"}));
  v.opt(c, "--evaluator", "", Kind::List);
  v.opt(c, "--baseline", "a run id, 'pinned', 'latest' or 'none' (default: pinned, if any)",
        Kind::Str, "");
  v.opt(c, "--max-drop", "", Kind::Float);
  v.flag(c, "--fail-on-regression", "");
  v.opt(c, "--wait", "seconds to wait for the run (default 1800)", Kind::Float, 1800.0);
}

void add_replay(Verbs& v) {
  CLI::App* c = v.verb("replay", cmd_replay, "replay decided tickets under a settings candidate");
  v.opt(c, "--candidate", "the candidate id")->required();
  v.opt(c, "--tickets", "how many (1-200)", Kind::Int, 50);
  v.flag(c, "--fail-on-regression", "exit 1 when the replay's acceptance fails");
}

}  // namespace zarn::cli::qorv
