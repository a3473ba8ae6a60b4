// The commands of the tool; each returns the exit status.
#pragma once

#include "cli/args.hpp"

namespace lorvane::cli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_data = 1;  // the data or the output failed
constexpr int exit_usage = 2;
constexpr int exit_interrupted = 130;  // SIGINT or SIGTERM, as a shell reports SIGINT

int run_sample(const SampleArgs& args);  // lorvane sample
int run_info(const InfoArgs& args);      // lorvane info

}  // namespace lorvane::cli
