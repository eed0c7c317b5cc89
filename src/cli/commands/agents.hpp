#pragma once
/// The agents group's pieces that tests drive directly.
#include <string>

#include "cli/client.hpp"

namespace zarn::cli {

/// Polls GET "/api/jobs/{job}" until the job's "status" is no longer "running":
/// at once, then after each one-second sleep on `support::clock()`. Gives the
/// job object. Past the deadline (now + wait seconds) fails with "eval run {run}
/// still running after {wait}s" (1). Shows the elapsed time on standard error
/// while it waits when that is a terminal, and clears the line after.
Json wait_eval_job(Session& s, const std::string& job, const std::string& run, double wait);

}  // namespace zarn::cli
