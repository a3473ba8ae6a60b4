// DATA, the triples file that every command reads.
#pragma once

#include <string>

#include "error.hpp"
#include "graph.hpp"

namespace lorvane::cli {

// The name that messages give the data: its path, or <stdin> for -.
std::string data_name(const std::string& data);

// Loads the graph from the file at `data`, or from standard input for -.
Error load_data(const std::string& data, KG& kg);

}  // namespace lorvane::cli
