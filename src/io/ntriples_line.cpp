/*
 * Turns one N-Triples or N-Quads line into a tab-separated output line, or names what is wrong
 * with it. translate_line first tries the plain_triple fast path when no graph filter is set;
 * otherwise a Line object walks the text with its cursor at_. It reads the subject (IRI or blank
 * node), then the predicate (IRI only), then the object (IRI, blank node or literal), then an
 * optional graph term, then '.', and then only space or a comment. Terms are appended to `out` as
 * they are parsed. Any failure cuts `out` back to its size on entry and leaves the message in
 * `what`. Turtle constructs that are outside the N-Triples subset are recognised and reported by
 * name, with subset_note added.
 */
#include "io/ntriples_line.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>

#include "io/ntriples_plain.hpp"
#include "platform.hpp"
#include "scan.hpp"

namespace lorvane::io {
namespace {

// Added to the message of any construct that Turtle allows but this reader refuses.
const char* const subset_note = " (Turtle; only its N-Triples subset is read)";

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Expects a Unicode scalar value, which uchar checks before calling; for example U+00E9 takes the
// two-byte branch: 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// PN_CHARS_BASE, PN_CHARS_U and PN_CHARS of the grammar (':' is one of
// PN_CHARS_U in N-Triples).
bool pn_base(char32_t c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool pn_u(char32_t c) noexcept { return pn_base(c) || c == '_' || c == ':'; }
bool pn_chars(char32_t c) noexcept {
  return pn_u(c) || c == '-' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// The bytes an IRI's text may not hold as they are, and its end '>'.
constexpr auto iri_special = [] {
  // Flags bytes 0x00 to 0x20 and the listed characters; '>' and '\\' are in the table so that a
  // run stops at the IRI's end and at its escapes.
  std::array<bool, 256> special{};
  for (int c = 0; c <= 0x20; ++c) special[c] = true;
  for (const char c : std::string_view{"<>\"{}|^`\\"}) special[static_cast<unsigned char>(c)] = true;
  return special;
}();

// The end of the run of bytes from `at` on that need no look of their own.
std::size_t iri_run(std::string_view s, std::size_t at) noexcept {
#if defined(LORVANE_SSE2)
  // max_epu8(v, 0x21)==v holds exactly for bytes 0x21 and above, taken as unsigned, so the xor
  // flags the control and space bytes; bytes of 0x80 and above are never flagged.
  const __m128i space = _mm_set1_epi8(0x21);
  while (at + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    __m128i hit = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v), _mm_set1_epi8(-1));
    for (const char c : {'<', '>', '"', '{', '}', '|', '^', '`', '\\'})
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    // The lowest set bit is the first special byte: if byte 3 of the block is '>', the mask's bit
    // 3 is set and at+3 is returned.
    if (const int mask = _mm_movemask_epi8(hit))
      return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    at += 16;
  }
#endif
  while (at < s.size() && !iri_special[static_cast<unsigned char>(s[at])]) ++at;
  return at;
}

// The parse of one line: `at` moves over it; fail() records the first error.
class Line {
 public:
  // what_ refers to the caller's string, so a message from fail() reaches translate_line's caller.
  Line(std::string_view text, std::string& what) : s_{text}, what_{what} {}

  bool fail(std::string message) {
    what_ = std::move(message);
    return false;
  }
  bool done() const noexcept { return at_ >= s_.size(); }
  // Returns '\0' past the end, so look-ahead compares need no bounds check.
  char peek(std::size_t ahead = 0) const noexcept { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }
  bool starts(std::string_view word) const noexcept { return s_.substr(at_).starts_with(word); }
  // '\r' counts as space, so a line ending in CRLF still parses.
  void skip_space() noexcept {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool at_end_or_comment() noexcept {
    skip_space();
    return done() || peek() == '#';
  }

  // \uXXXX or \UXXXXXXXX at `at_` (the backslash), decoded into `out`.
  bool uchar(std::string& out, char32_t& cp) {
    const std::size_t digits = peek(1) == 'u' ? 4 : 8;
    cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = peek(2 + i);
      if (!is_hex(c))
        return fail(std::string("a \\") + peek(1) + " escape needs " + std::to_string(digits) +
                    " hex digits");
      cp = cp * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // Surrogates and values above 0x10FFFF are refused here, so append_utf8 never gets them.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("an escape of a code point that is not a character");
    append_utf8(cp, out);
    // The cursor moves past the backslash, the letter and the digits only on success.
    at_ += 2 + digits;
    return true;
  }

  // IRIREF: the IRI, its escapes decoded, into `out`.
  bool iri(std::string& out) {
    const std::size_t start = out.size();
    ++at_;  // '<'
    for (;;) {
      // The bytes that need no look of their own, at once.
      const std::size_t run = iri_run(s_, at_);
      out.append(s_.data() + at_, run - at_);
      at_ = run;
      if (done()) return fail("an IRI with no closing '>'");
      const char c = peek();
      if (c == '>') break;
      if (c == '\\') {
        if (peek(1) != 'u' && peek(1) != 'U')
          return fail("a backslash in an IRI that is not a \\u or \\U escape");
        char32_t cp = 0;
        if (!uchar(out, cp)) return false;
        // A decoded escape must not produce a character that the raw text may not hold either.
        if (cp <= 0x20 ||
            std::string_view{"<>\"{}|^`\\"}.find(static_cast<char>(cp)) != std::string_view::npos)
          return fail("an IRI holding a character it may not hold, even escaped");
        continue;
      }
      if (static_cast<unsigned char>(c) <= 0x20) return fail("a space or control character in an IRI");
      // '>' and '\\' were handled above; the rest of the special bytes are refused by name.
      if (std::string_view{"<\"{}|^`"}.find(c) != std::string_view::npos)
        return fail(std::string("the character '") + c + "' in an IRI");
      out.push_back(c);
      ++at_;
    }
    ++at_;  // '>'
    // An absolute IRI: a scheme (a letter, then letters, digits, + - .), then ':'.
    const std::string_view label{out.data() + start, out.size() - start};
    std::size_t i = 0;
    while (i < label.size() && (is_alpha(label[i]) || (i > 0 && (is_digit(label[i]) || label[i] == '+' ||
                                                                 label[i] == '-' || label[i] == '.'))))
      ++i;
    if (i == 0 || i >= label.size() || label[i] != ':')
      return fail("a relative IRI (no scheme), <" + std::string(label) + ">");
    return true;
  }

  // BLANK_NODE_LABEL, as written, into `out`.
  bool blank(std::string& out) {
    if (peek(1) != ':') return fail("'_' that does not begin a blank node (_:name)");
    const std::size_t start = at_;
    // last_good is the position just after the last character that is not '.'; for "_:b1." it ends
    // at 4, so the name is "_:b1" and the '.' is left to end the triple.
    std::size_t i = at_ + 2, last_good = 0;
    bool first = true;
    while (i < s_.size()) {
      char32_t cp = 0;
      const std::size_t n = decode_utf8(s_, i, cp);
      if (n == 0) break;
      // The first character may be PN_CHARS_U or a digit; later characters may be PN_CHARS or '.'.
      const bool ok = first ? (pn_u(cp) || (cp >= '0' && cp <= '9')) : (pn_chars(cp) || cp == '.');
      if (!ok) break;
      i += n;
      if (cp != '.') last_good = i;
      first = false;
    }
    if (last_good == 0) return fail("a blank node with no name after _:");
    at_ = last_good;  // a final '.' ends the triple, not the name
    out.append(s_.substr(start, at_ - start));
    return true;
  }

  // STRING_LITERAL_QUOTE with its tag or datatype, in the label form above.
  bool literal(std::string& out) {
    // A long string is Turtle only.
    if (starts("\"\"\"")) return fail("a long string (\"\"\")" + std::string(subset_note));
    out.push_back('"');
    ++at_;
    for (;;) {
      if (done()) return fail("a string literal with no closing '\"'");
      const char c = peek();
      if (c == '"') break;
      if (c == '\\') {
        const char e = peek(1);
        std::string decoded;
        char32_t cp = 0;
        if (e == 'u' || e == 'U') {
          if (!uchar(decoded, cp)) return false;
        } else {
          const std::size_t k = std::string_view{"tbnrf\"'\\"}.find(e);
          if (e == '\0' || k == std::string_view::npos)
            return fail(std::string("an unknown string escape \\") + (e ? std::string(1, e) : ""));
          // The same index maps the letter to its character; for example 'n' is index 2 and gives
          // '\n'.
          cp = static_cast<char32_t>(std::string_view{"\t\b\n\r\f\"'\\"}[k]);
          at_ += 2;
        }
        escape(cp, decoded, out);
        continue;
      }
      // A raw tab, backspace or form feed is written escaped, so the label never holds a tab that
      // would split the output line.
      if (c == '\r') return fail("a carriage return in a string literal (write \\r)");
      if (c == '\t' || c == '\b' || c == '\f') escape(static_cast<char32_t>(c), {}, out);
      else out.push_back(c);
      ++at_;
    }
    ++at_;
    out.push_back('"');
    // The language tag is copied as written, '@' included; for example "@en-GB" reads letters,
    // then one '-' part of letters or digits.
    if (peek() == '@') {
      const std::size_t start = at_++;
      if (!is_alpha(peek())) return fail("a language tag that does not begin with a letter");
      while (is_alpha(peek())) ++at_;
      while (peek() == '-') {
        ++at_;
        if (!is_alpha(peek()) && !is_digit(peek())) return fail("an empty part in a language tag");
        while (is_alpha(peek()) || is_digit(peek())) ++at_;
      }
      out.append(s_.substr(start, at_ - start));
    } else if (starts("^^")) {
      at_ += 2;
      // A letter after ^^ suggests a prefixed name, so the Turtle note is added to the message.
      if (peek() != '<')
        return fail("a datatype that is not an IRI in <>" + std::string(is_alpha(peek()) ? subset_note : ""));
      out.append("^^<");
      if (!iri(out)) return false;
      out.push_back('>');
    }
    return true;
  }

  // One term of the kinds allowed at this place, into `out`; `literal_seen`
  // tells that it was a literal.
  bool term(std::string& out, std::string_view place, bool literals, bool blanks, bool& literal_seen) {
    // The flags pick what this place allows: the subject takes no literal, and the predicate takes
    // only an IRI.
    skip_space();
    const char c = peek();
    if (c == '<') return iri(out);
    if (c == '_' && blanks) return blank(out);
    if (c == '"' && literals) {
      literal_seen = true;
      return literal(out);
    }
    return fail(unexpected(place));
  }

  // What stands where a term should: a Turtle construct by name, or the character.
  std::string unexpected(std::string_view place) const {
    const std::string where = " where the " + std::string(place) + " should be";
    const char c = peek();
    if (done() || c == '#') return "the line ends" + where;
    if (c == '"' || c == '_') return std::string(c == '"' ? "a literal" : "a blank node") + where;
    if (c == '[') return "a blank node property list '['" + std::string(subset_note);
    if (c == '(') return "a collection '('" + std::string(subset_note);
    if (c == '\'') return "a single-quoted string" + std::string(subset_note);
    if (c == ';') return "a predicate list ';'" + std::string(subset_note);
    if (c == ',') return "an object list ','" + std::string(subset_note);
    if (is_digit(c) || c == '+' || c == '-' || (c == '.' && is_digit(peek(1))))
      return "a bare number" + where + std::string(subset_note);
    // The word runs up to a space, a tab, '.', ';' or ','; the message shows at most 60 bytes of
    // it.
    std::size_t end = at_;
    while (end < s_.size() && s_[end] != ' ' && s_[end] != '\t' && s_[end] != '.' && s_[end] != ';' &&
           s_[end] != ',')
      ++end;
    const std::string word{s_.substr(at_, std::min<std::size_t>(end - at_, 60))};
    if (word == "a") return "the keyword 'a'" + where + std::string(subset_note);
    if (word == "true" || word == "false") return "a bare boolean" + where + std::string(subset_note);
    if (word.find(':') != std::string::npos)
      return "a prefixed name '" + word + "'" + where + std::string(subset_note);
    return "'" + word + "'" + where;
  }

  // The Turtle directives, by name, at the start of a line.
  bool directive() {
    // Only a line that starts with '@', 'p' or 'b' (in any case, since |0x20 lowercases a letter)
    // can hold a directive.
    if (peek() != '@' && (peek() | 0x20) != 'p' && (peek() | 0x20) != 'b') return true;
    std::size_t end = at_;
    while (end < s_.size() && s_[end] != ' ' && s_[end] != '\t') ++end;
    std::string word{s_.substr(at_, end - at_)};
    // Uppercasing lets PREFIX, prefix and Prefix all match.
    for (char& ch : word) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (word == "@PREFIX" || word == "PREFIX")
      return fail("a prefix declaration '" + std::string(s_.substr(at_, end - at_)) + "'" + subset_note);
    if (word == "@BASE" || word == "BASE")
      return fail("a base declaration '" + std::string(s_.substr(at_, end - at_)) + "'" + subset_note);
    return true;
  }

 private:
  // A decoded character of a literal, escaped again where the label's form asks.
  static void escape(char32_t cp, const std::string& decoded, std::string& out) {
    switch (cp) {
      case '\t': out.append("\\t"); return;
      case '\b': out.append("\\b"); return;
      case '\n': out.append("\\n"); return;
      case '\r': out.append("\\r"); return;
      case '\f': out.append("\\f"); return;
      case '"': out.append("\\\""); return;
      case '\\': out.append("\\\\"); return;
      // With decoded empty, cp is a single byte here: either a raw character or a one-letter
      // escape.
      default: out.append(decoded.empty() ? std::string(1, static_cast<char>(cp)) : decoded);
    }
  }

  std::string_view s_;
  std::string& what_;

 public:
  // Public, so translate_line can step over the triple's '.'.
  std::size_t at_ = 0;
};

}  // namespace

LineOutcome translate_line(std::string_view text, const RdfOptions& options, std::string& out,
                           std::string& what) {
  // Most lines of the dumps we know: three plain IRIs, taken at once.
  if (options.graphs.empty() && plain_triple(text, out)) return LineOutcome::triple;
  Line line{text, what};
  // An empty line or a comment line yields nothing.
  if (line.at_end_or_comment()) return LineOutcome::none;
  if (!line.directive()) return LineOutcome::error;
  // failed() cuts `out` back to this size, so a bad line leaves no partial terms behind.
  const std::size_t start = out.size();
  bool literal = false;
  const auto failed = [&] {
    out.resize(start);
    return LineOutcome::error;
  };
  if (!line.term(out, "subject", false, true, literal)) return failed();
  out.push_back('\t');
  line.skip_space();
  if (line.peek() == 'a' && (line.peek(1) == ' ' || line.peek(1) == '\t'))
    return line.fail("the keyword 'a' where the predicate should be" + std::string(subset_note)), failed();
  if (!line.term(out, "predicate", false, false, literal)) return failed();
  out.push_back('\t');
  if (!line.term(out, "object", true, true, literal)) return failed();
  line.skip_space();
  std::string graph;
  bool graph_given = false;
  // A fourth term is a graph; it is refused when the file is read as N-Triples.
  if (line.peek() == '<' || line.peek() == '_') {
    if (options.syntax == RdfSyntax::ntriples)
      return line.fail("a fourth term (a graph: read the file as N-Quads)"), failed();
    bool unused = false;
    // The graph may be an IRI or a blank node; `unused` keeps it out of the literal flag.
    if (!line.term(graph, "graph", false, true, unused)) return failed();
    graph_given = true;
    line.skip_space();
  }
  if (line.peek() != '.') {
    const char c = line.peek();
    return line.fail(line.done() || c == '#' ? "no '.' at the end of the triple"
                                             : line.unexpected("'.' ending the triple")),
           failed();
  }
  ++line.at_;
  if (!line.at_end_or_comment()) return line.fail("more text after the triple's '.'"), failed();
  if (!options.graphs.empty()) {
    // A triple with no graph term has the empty label, which stands for the default graph;
    // binary_search needs options.graphs sorted, and std::less<> compares the strings against the
    // string_view directly.
    const std::string_view label = graph_given ? std::string_view{graph} : std::string_view{};
    if (!std::binary_search(options.graphs.begin(), options.graphs.end(), label, std::less<>{})) {
      // The graph filter runs before the literal filter, so a literal triple of a graph that is
      // not kept counts as graph_left_out.
      out.resize(start);
      return LineOutcome::graph_left_out;
    }
  }
  if (literal && !options.keep_literals) {
    out.resize(start);
    return LineOutcome::literal_left_out;
  }
  // Only a kept triple ends its line; every other outcome leaves `out` as it was on entry.
  out.push_back('\n');
  return LineOutcome::triple;
}

}  // namespace lorvane::io
