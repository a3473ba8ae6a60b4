/*
 * Writes labels as whitespace-free text tokens and writes the ids vocabulary. append_text_token
 * decodes only bytes that may start '%', whitespace or a multi-byte character. It percent-encodes
 * every byte of the characters that need it and copies the runs between them whole.
 * write_vocabulary writes one id and token string per line and flushes through the writer's
 * transform and write once the buffer reaches 1 MiB.
 */
#include "corpus/tokens.hpp"

#include "corpus/render.hpp"
#include "scan.hpp"
#include "walk.hpp"

namespace lorvane::corpus {
namespace {

// Bytes that may begin an escaped character: '%', the ASCII whitespace and
// the lead bytes of every multi-byte character (a few of which are spaces).
bool may_escape(unsigned char c) noexcept { return c <= 0x20 || c == '%' || c >= 0x80; }

void append_percent(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
}

}  // namespace

bool python_isspace(char32_t c) noexcept {
  // The ASCII range covers tab to carriage return plus 0x1C to 0x20, the separators and space.
  if (c < 0x80) return (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_text_token(std::string& out, std::string_view label) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < label.size();) {
    if (!may_escape(static_cast<unsigned char>(label[i]))) {
      ++i;
      continue;
    }
    char32_t c;
    // At least one byte, so an undecodable byte still moves the scan forward.
    const std::size_t length = std::max<std::size_t>(decode_utf8(label, i, c), 1);  // labels are UTF-8
    if (c == '%' || python_isspace(c)) {
      out.append(label.substr(run, i - run));
      // E.g. '%' gives %25, a space %20, and U+00A0 %C2%A0.
      append_percent(out, label.substr(i, length));
      run = i + length;
    }
    i += length;
  }
  out.append(label.substr(run));
}

bool write_vocabulary(const KG& kg, CorpusWriter& out) {
  constexpr std::size_t flush_bytes = std::size_t{1} << 20;
  std::string buffer;
  for (std::uint64_t id = 0; id < token_count(kg); ++id) {
    const TokenText text = token_text(kg, id);
    append_number(buffer, id);
    buffer.append("\t").append(text.label).append(text.suffix).push_back('\n');
    if (buffer.size() < flush_bytes) continue;
    out.transform(buffer);
    const bool ok = out.write(buffer);
    buffer.clear();
    // The first failed write ends the vocabulary and reports false.
    if (!ok) return false;
  }
  out.transform(buffer);
  return out.write(buffer);
}

}  // namespace lorvane::corpus
