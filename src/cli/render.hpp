// Paths as text: tsv lines, JSON arrays of strings, or space-joined tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/format.hpp"
#include "cli/tokens.hpp"
#include "graph.hpp"

namespace lorvane::cli {

// Appended to a walked relation: walked head to tail, or tail to head.
constexpr std::string_view redge_suffix = "::-->";
constexpr std::string_view ledge_suffix = "::<--";

// JSON strings: quotes, backslashes and control characters escaped, every
// other byte (UTF-8 included) as it is.
bool needs_json_escape(std::string_view s) noexcept;
// Appends `s` escaped, without the quotes.
void append_json_body(std::string& out, std::string_view s);
// A JSON string of any bytes: those that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s);

// Which labels hold a byte that JSON must escape, so that the others are
// copied as they are.
struct JsonEscapes {
  std::vector<bool> nodes, edges;

  explicit JsonEscapes(const KG& kg);
};

// Receives walks from KG::sample_path and appends them to `out`, one line per
// path. Once `out` holds `limit` bytes it calls `flush()`, which empties it
// (or returns false to stop the walk).
template <Format F, class Flush>
class PathRenderer {
 public:
  PathRenderer(const KG& kg, const JsonEscapes* escapes, std::string& out, std::size_t limit, Flush& flush)
      : kg_{kg}, escapes_{escapes}, out_{out}, limit_{limit}, flush_{flush} {}

  void begin_path() noexcept { at_start_ = true; }

  bool node(std::uint32_t id) {
    const std::string_view label = kg_.node_labels()[id];
    if constexpr (F == Format::tsv) {
      if (!at_start_) out_.push_back('\t');
      out_.append(label);
      if (!at_start_) out_.push_back('\n');
    } else if constexpr (F == Format::jsonl) {
      out_.append(at_start_ ? "[\"" : ",\"");
      append_label(label, escapes_->nodes[id]);
      out_.append(at_start_ ? "\"" : "\"]\n");
    } else {  // text, ids: tokens joined by spaces (cli/tokens.hpp)
      if (!at_start_) out_.push_back(' ');
      if constexpr (F == Format::ids) append_number(out_, id);
      else append_text_token(out_, label);
      if (!at_start_) out_.push_back('\n');
    }
    at_start_ = false;
    return out_.size() < limit_ || flush_();
  }

  bool edge(std::uint32_t id, bool forward) {
    const std::string_view label = kg_.edge_labels()[id];
    const std::string_view suffix = forward ? redge_suffix : ledge_suffix;
    if constexpr (F == Format::tsv) {
      out_.push_back('\t');
      out_.append(label).append(suffix);
    } else if constexpr (F == Format::jsonl) {
      out_.append(",\"");
      append_label(label, escapes_->edges[id]);
      out_.append(suffix).push_back('"');
    } else {
      out_.push_back(' ');
      if constexpr (F == Format::ids) append_number(out_, relation_token_id(kg_.node_count(), id, forward));
      else append_text_token(out_, label), out_.append(suffix);
    }
    return out_.size() < limit_ || flush_();
  }

 private:
  void append_label(std::string_view label, bool escape) {
    if (escape) append_json_body(out_, label);
    else out_.append(label);
  }

  const KG& kg_;
  const JsonEscapes* escapes_;
  std::string& out_;
  std::size_t limit_;
  Flush& flush_;
  bool at_start_ = true;
};

}  // namespace lorvane::cli
