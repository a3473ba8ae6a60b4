// The help texts of the tool.
#pragma once

#include <string_view>

namespace lorvane::cli {

extern const std::string_view main_help;    // lorvane --help
extern const std::string_view sample_help;  // lorvane sample --help
extern const std::string_view info_help;    // lorvane info --help
extern const std::string_view build_help;   // lorvane build --help

}  // namespace lorvane::cli
