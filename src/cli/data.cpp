#include "cli/data.hpp"

#include <cstdio>

#include "graph.hpp"

namespace lorvane::cli {

std::string data_name(const std::string& data) { return data == "-" ? "<stdin>" : data; }

Error load_data(const std::string& data, KG& kg) {
  return data == "-" ? load_graph(stdin, 0, kg) : load_graph(data, kg);
}

}  // namespace lorvane::cli
