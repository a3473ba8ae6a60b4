/*
 * Renders strings and errors in the text the Python module's exceptions print. python_str_repr
 * decodes UTF-8 and escapes each character by repr()'s rules, and the message builders embed it
 * for paths.
 */
#include "cli/messages.hpp"

#include <cstdio>
#include <cstring>

#include "scan.hpp"

namespace lorvane::cli {
namespace {

// Characters that Python's repr() escapes beyond ASCII: the controls,
// separators, formatting and private-use characters that paths may hold
// (not the full Unicode database).
bool printable(char32_t c) noexcept {
  // Everything up to U+00A0 counts as unprintable here; ASCII letters never reach this test
  // because they are handled first.
  return !(c <= 0xA0 || c == 0xAD || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || (c >= 0xD800 && c <= 0xF8FF) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB));
}

void append_escape(std::string& out, char kind, char32_t c, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  // Writes the given number of hex digits, highest first: 0x85 with 2 digits gives \x85.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
}

}  // namespace

std::string python_str_repr(std::string_view s) {
  // Double quotes are used only when s has a ' and no ", so it's shows as "it's".
  const bool double_quote = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = double_quote ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t length = decode_utf8(s, i, c);
    if (length == 0) {
      c = 0xDC00 + static_cast<unsigned char>(s[i]);
      length = 1;
    }
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back('\\');
      out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x7F || !printable(c)) {
      if (c <= 0xFF) append_escape(out, 'x', c, 2);
      else if (c <= 0xFFFF) append_escape(out, 'u', c, 4);
      else append_escape(out, 'U', c, 8);
    } else {
      // Printable non-ASCII characters are copied as their original UTF-8 bytes.
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out.push_back(quote);
  return out;
}

std::string os_message(int number, std::string_view path) {
  return "[Errno " + std::to_string(number) + "] " + std::strerror(number) + ": " + python_str_repr(path);
}

std::string data_message(const Error& error, std::string_view path) {
  if (error.kind == ErrorKind::os) return os_message(error.os_errno, path);
  std::string message = error_message(error, path);
  if (error.kind == ErrorKind::invalid_utf8) {
    // UnicodeDecodeError over the bad bytes alone, as the module builds it.
    char head[96];
    // The position is relative to the bad bytes alone: a length of 3 gives "bytes in position
    // 0-2".
    if (error.length == 1)
      std::snprintf(head, sizeof head,
                    "'utf-8' codec can't decode byte 0x%02x in position 0: ", error.bytes[0]);
    else
      std::snprintf(head, sizeof head, "'utf-8' codec can't decode bytes in position 0-%llu: ",
                    static_cast<unsigned long long>(error.length - 1));
    message.insert(0, head);
  }
  return message;
}

}  // namespace lorvane::cli
