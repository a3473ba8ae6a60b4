// The space-joined formats of a corpus: `text` (labels escaped so
// that no whitespace is left inside a token) and `ids` (numbers, with a
// vocabulary file that maps them back).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "corpus/writer.hpp"
#include "graph.hpp"
#include "walk.hpp"

namespace lorvane::corpus {

// Whether Python's str.isspace() is true for the character.
bool python_isspace(char32_t c) noexcept;

// Appends `label` as a text token: '%' and every character for which
// Python's str.isspace() is true become %XX for each of their UTF-8 bytes,
// so urllib.parse.unquote gives the label back and splitting a line at
// whitespace (str.split(), C's isspace) never cuts inside a token.
void append_text_token(std::string& out, std::string_view label);

// The id of a walked relation in the ids format: the E entities (E =
// node_count) come first, then two ids per relation, head to tail and tail
// to head.
inline std::uint64_t relation_token_id(std::uint32_t node_count, std::uint32_t relation,
                                       bool forward) noexcept {
  return std::uint64_t{node_count} + 2 * std::uint64_t{relation} + (forward ? 0 : 1);
}

// The string of a token id (what the vocabulary writes beside it, a path's
// string in the tsv format): an entity's label, or a relation's label and
// the suffix of its direction. For a front that makes each token's string
// once per graph and hands out rows of token ids (corpus.hpp: TokenRows) as
// those strings. `token` must be below token_count(kg).
struct TokenText {
  std::string_view label, suffix;
};
inline std::uint64_t token_count(const KG& kg) noexcept {
  return std::uint64_t{kg.node_count()} + 2 * std::uint64_t{kg.edge_labels().size()};
}
inline TokenText token_text(const KG& kg, std::uint64_t token) noexcept {
  if (token < kg.node_count()) return {kg.node_labels()[static_cast<std::uint32_t>(token)], {}};
  const std::uint64_t relation = (token - kg.node_count()) / 2;
  return {kg.edge_labels()[static_cast<std::uint32_t>(relation)],
          edge_suffix((token - kg.node_count()) % 2 == 0)};
}

inline void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes the vocabulary of the ids format to `out`: one `id TAB token` line
// per id, in id order (entity labels, then each relation label with '::-->'
// and with '::<--'). False once the output failed.
bool write_vocabulary(const KG& kg, CorpusWriter& out);

}  // namespace lorvane::corpus
