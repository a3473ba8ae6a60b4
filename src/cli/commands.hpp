// The commands of the tool; each returns the exit status.
#pragma once

#include "cli/args.hpp"

namespace lorvane::cli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_data = 1;  // the data or the output failed
constexpr int exit_usage = 2;
// A signal (SIGHUP, SIGINT, SIGTERM) ends a run with 128 + its number: interrupt_status().

int run_sample(const SampleArgs& args);  // lorvane sample
int run_info(const InfoArgs& args);      // lorvane info
int run_build(const BuildArgs& args);    // lorvane build

}  // namespace lorvane::cli
