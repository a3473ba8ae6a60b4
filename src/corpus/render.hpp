// Paths as text: tsv lines, JSON arrays of strings, space-joined tokens, or
// those tokens as a JSON object's "text".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/format.hpp"
#include "corpus/tokens.hpp"
#include "graph.hpp"
#include "walk.hpp"

namespace lorvane::corpus {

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

// Receives walks from KG::walk and appends them to `out` in format F and form
// W, one line per path. Once `out` holds `limit` bytes it calls `flush()`,
// which empties it (or returns false to stop the walk). The form and the
// format change only what is written, never the draws.
template <Format F, Form W, class Flush>
class PathRenderer {
 public:
  PathRenderer(const KG& kg, const JsonEscapes* escapes, std::string& out, std::size_t limit, Flush& flush)
      : kg_{kg}, escapes_{escapes}, out_{out}, limit_{limit}, flush_{flush} {}

  bool begin(std::uint64_t /*path_len*/) noexcept {
    at_start_ = true;
    return true;
  }

  // The start node, then the end node. In the forms that write every entity
  // the end node was written with the last step (or is the start).
  bool node(std::uint32_t id) {
    if (at_start_) {
      if constexpr (F == Format::jsonl) out_.push_back('[');
      if constexpr (F == Format::jsonl_text) out_.append(R"({"text": ")");
      append_node(id);
      at_start_ = false;
    } else {
      if constexpr (W == Form::path) {
        out_.push_back(separator);
        append_node(id);
      }
      if constexpr (F == Format::jsonl) out_.push_back(']');
      if constexpr (F == Format::jsonl_text) out_.append(R"("})");
      out_.push_back('\n');
    }
    return out_.size() < limit_ || flush_();
  }

  bool edge(std::uint32_t id, bool forward, std::uint32_t reached) {
    if constexpr (W != Form::entities) {
      out_.push_back(separator);
      append_edge(id, forward);
    }
    if constexpr (W != Form::path) {
      out_.push_back(separator);
      append_node(reached);
    }
    return out_.size() < limit_ || flush_();
  }

 private:
  // Between two items of a line: tabs, commas of a JSON array, or the spaces
  // of the token formats (corpus/tokens.hpp).
  static constexpr char separator = F == Format::tsv ? '\t' : F == Format::jsonl ? ',' : ' ';

  void append_node(std::uint32_t id) {
    const std::string_view label = kg_.node_labels()[id];
    if constexpr (F == Format::tsv) {
      out_.append(label);
    } else if constexpr (F == Format::jsonl) {
      out_.push_back('"');
      append_label(label, escapes_->nodes[id]);
      out_.push_back('"');
    } else if constexpr (F == Format::ids) {
      append_number(out_, id);
    } else if constexpr (F == Format::jsonl_text) {
      append_json_token(label, escapes_->nodes[id]);
    } else {
      append_text_token(out_, label);
    }
  }

  void append_edge(std::uint32_t id, bool forward) {
    const std::string_view label = kg_.edge_labels()[id];
    const std::string_view suffix = edge_suffix(forward);
    if constexpr (F == Format::tsv) {
      out_.append(label).append(suffix);
    } else if constexpr (F == Format::jsonl) {
      out_.push_back('"');
      append_label(label, escapes_->edges[id]);
      out_.append(suffix).push_back('"');
    } else if constexpr (F == Format::ids) {
      append_number(out_, relation_token_id(kg_.node_count(), id, forward));
    } else if constexpr (F == Format::jsonl_text) {
      append_json_token(label, escapes_->edges[id]);
      out_.append(suffix);
    } else {
      append_text_token(out_, label);
      out_.append(suffix);
    }
  }

  // A text token inside a JSON string: escaped again if its label holds a
  // byte that JSON escapes (the token escapes whitespace only).
  void append_json_token(std::string_view label, bool escape) {
    if (!escape) return append_text_token(out_, label);
    std::string& token = scratch_;
    token.clear();
    append_text_token(token, label);
    append_json_body(out_, token);
  }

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
  std::string scratch_;
};

}  // namespace lorvane::corpus
