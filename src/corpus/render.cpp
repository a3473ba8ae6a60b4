#include "corpus/render.hpp"

#include <algorithm>

#include "scan.hpp"

namespace lorvane::corpus {
namespace {

bool needs_json_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

bool needs_json_escape(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return needs_json_escape(static_cast<unsigned char>(c)); });
}

void append_json_body(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_json_escape(c)) continue;
    // Flush the unescaped run before the escape; the run then restarts just past this byte.
    out.append(s.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
}

std::string json_string(std::string_view s) {
  std::string text;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t length = decode_utf8(s, i, c);
    // A zero length from decode_utf8 marks a byte that does not start valid UTF-8. It becomes the
    // three bytes of U+FFFD, and the loop moves on by one byte, so each such byte yields one
    // replacement.
    text.append(length ? s.substr(i, length) : "\xEF\xBF\xBD");
    i += length ? length : 1;
  }
  std::string out = "\"";
  append_json_body(out, text);
  out.push_back('"');
  return out;
}

JsonEscapes::JsonEscapes(const KG& kg) {
  const auto scan = [](const Labels& labels, std::vector<bool>& flags) {
    flags.resize(labels.size());
    // Flags are indexed by label id, matching the ids the renderer looks up.
    for (std::uint32_t id = 0; id < labels.size(); ++id) flags[id] = needs_json_escape(labels[id]);
  };
  scan(kg.node_labels(), nodes);
  scan(kg.edge_labels(), edges);
}

}  // namespace lorvane::corpus
