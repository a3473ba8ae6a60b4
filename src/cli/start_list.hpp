// --starts FILE: the entities walks start from, one label a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph.hpp"

namespace lorvane::cli {

// Reads the entities listed in `path`, one label a line (a CR before the LF
// is dropped, as in the data), as node ids in the file's order. Returns ""
// or the message of the first failure: the file, or `FILE:LINE: unknown
// entity 'LABEL'`.
std::string read_start_list(const std::string& path, const KG& kg, std::vector<std::uint32_t>& ids);

}  // namespace lorvane::cli
