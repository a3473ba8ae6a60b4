/*
 * Reads the whole start-list file into memory, splits it into lines kept as views into that text,
 * and resolves every label to a node id with one scan over the graph's labels. Ids come back in
 * file order; duplicate lines share one map entry.
 */
#include "cli/start_list.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "cli/messages.hpp"

namespace lorvane::cli {

std::string read_start_list(const std::string& path, const KG& kg, std::vector<std::uint32_t>& ids) {
  std::string text;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return os_message(errno, path);
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    // errno is read before fclose, which may change it.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error) return os_message(error, path);
  }
  // The listed labels, each with the lines that name it; then one pass over
  // the graph's labels finds their ids, without a map of every entity.
  std::vector<std::string_view> labels;
  // A last line without a line feed still counts, and a trailing line feed adds no empty label:
  // "a\n" gives only "a".
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    else if (end > at && text[end - 1] == '\r') --end;
    labels.push_back(std::string_view{text}.substr(at, end - at));
    at = next;
  }
  std::unordered_map<std::string_view, std::uint32_t> found;
  found.reserve(labels.size());
  // UINT32_MAX marks a label no node has; if two nodes share a label, the higher id wins.
  for (std::string_view label : labels) found.emplace(label, UINT32_MAX);
  const Labels& names = kg.node_labels();
  for (std::uint32_t id = 0; id < kg.node_count(); ++id)
    if (const auto it = found.find(names[id]); it != found.end()) it->second = id;
  ids.clear();
  ids.reserve(labels.size());
  for (std::size_t line = 0; line < labels.size(); ++line) {
    // The find always succeeds, since every line's label was inserted above.
    const std::uint32_t id = found.find(labels[line])->second;
    if (id == UINT32_MAX)
      return path + ":" + std::to_string(line + 1) + ": unknown entity " + python_str_repr(labels[line]);
    ids.push_back(id);
  }
  return {};
}

}  // namespace lorvane::cli
