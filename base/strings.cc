/*
 * Escapes text for messages, writes durations as text, and reads durations, integers, booleans and
 * floating-point numbers back from text. `Quote` takes one code point at a time off the front of
 * its input with `DecodeRune` and lets `IsPrint` decide between copying and escaping. Durations
 * are written backwards from the end of a fixed buffer, and read by a loop that consumes number
 * and unit pairs from a shrinking view. Duration and signed integer code works on an unsigned
 * magnitude and applies the sign last, because the most negative 64-bit value has no positive
 * counterpart.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// An inclusive range of code points: `last` itself belongs to it.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// `IsPrint` searches this table by bisection, so the ranges must stay in ascending order and must
// not overlap.
constexpr CodeRange kPrintRanges[] = {
#include "base/strings_print_table.inc"
};

// One UTF-8 sequence at the start of `s`: the code point and its length, or nothing for a byte that does not
// start a valid sequence (overlong forms, surrogates and values above U+10FFFF are not valid).
std::optional<std::pair<char32_t, size_t>> DecodeRune(std::string_view s) {
  // The bytes are read as unsigned, since a plain `char` may be negative and would break the
  // comparisons below. `s` must not be empty, as its first byte is read without a check.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length test comes first, so a sequence cut off by the end of the text is reported as
  // invalid instead of being read past its end.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair<char32_t, size_t>(c, 1);
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII. With those gone, a two-byte sequence yields at least 0x80 and needs no range check of
  // its own.
  if (c < 0xC2) return std::nullopt;
  if (c < 0xE0) {
    if (!cont(1)) return std::nullopt;
    return std::pair<char32_t, size_t>(((c & 0x1F) << 6) | (b(1) & 0x3F), 2);
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return std::nullopt;
    // For the bytes e2 98 ba this gives 0x2000 | 0x600 | 0x3A, which is U+263A.
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, size_t>(r, 3);
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return std::nullopt;
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return std::nullopt;
    return std::pair<char32_t, size_t>(r, 4);
  }
  return std::nullopt;
}

// Writes exactly `digits` lowercase digits, highest first and padded with zeros: 0x1F with two
// digits shifts by 4, then 0, giving "1f". Higher digits of `v` that do not fit are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// The quoting of duration texts in parse errors: printable ASCII stays (with `"` and `\` escaped), every
// other byte is written as \x.., also the bytes of valid multi-byte characters.
std::string QuoteForDuration(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) { return Error("time: invalid duration " + QuoteForDuration(orig)); }

// 2^63, the magnitude of the most negative int64_t and one more than the largest positive one.
// Code that accepts it must still refuse it for positive values.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Digits at the start of `s`, consumed. Fails when the value exceeds 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so `x * 10 + 9` stays within 64 bits and the exact comparison
    // with 2^63 afterwards can be relied on.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Digits after a decimal point, consumed; digits beyond what 63 bits hold are consumed and dropped.
std::pair<uint64_t, double> LeadingFraction(std::string_view& s) {
  size_t i = 0;
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // `scale` stops growing together with `x`, so the quotient of the two remains the fraction's
    // value, merely cut short. The loop goes on only to consume the remaining digits.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return {x, scale};
}

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign U+00B5 and the Greek letter mu U+03BC are accepted, as they look alike;
  // `FormatDuration` writes the first.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

// Writes the `prec` lowest decimal digits of `v` before `w` as a fraction, without trailing zeros and
// without the point when all are zero; returns the new start and what is left of `v`.
std::pair<size_t, uint64_t> FormatFraction(std::array<char, 32>& buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  // Digits come lowest first, so zeros met before the first non-zero digit are the trailing ones.
  // With 1500 and `prec` 3, two zeros are skipped, "5" and then "." are written, and 1 is left for
  // the integer part.
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FormatInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet a zero part must show, as the seconds do in
  // "1m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

}  // namespace

bool IsPrint(char32_t r) {
  // Finds the first range starting beyond `r`; only the one before it can contain `r`. If there is
  // none before it, `r` lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const CodeRange& range) { return v < range.first; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= std::prev(it)->last;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and both quotes; escapes may make the string grow further.
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto decoded = DecodeRune(s);
    if (!decoded) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Only one byte is skipped after a failed decode, so decoding resumes at the very next byte
      // and a valid character following a broken sequence is kept.
      s.remove_prefix(1);
      continue;
    }
    auto [r, width] = *decoded;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes, so 32 are enough. `w` is the
  // index of the first byte written so far.
  std::array<char, 32> buf;
  size_t w = buf.size();
  int64_t count = d.count();
  bool neg = count < 0;
  // Negated in unsigned arithmetic so that the most negative value has a magnitude too.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      // `prec` is the number of decimal digits between a nanosecond and the chosen unit. The
      // unit's own bytes go in last to first, as the buffer fills from its end.
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off nine fraction digits and leaves whole seconds in `u`. For 90 s, `u % 60` writes
    // 30, the division leaves 1 minute, and the result is "1m30s". Minutes and hours appear only
    // when something is left for them.
    std::tie(w, u) = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too. Other numbers need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    size_t before = s.size();
    auto v = LeadingInt(s);
    if (!v) return Fail(InvalidDuration(orig));
    // Comparing lengths tells whether digits were consumed, which the value cannot: "0" and no
    // digits both give 0. Thus "5.s" and ".5s" are accepted, while "." has digits on neither side.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      std::tie(f, scale) = LeadingFraction(s);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or point, so "1h30m" splits after "h". Spaces count as
    // part of it, which makes " s" in "1 s" an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteForDuration(orig)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitNanos(unit_text);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteForDuration(unit_text) + " in duration " +
                        QuoteForDuration(orig)));
    }
    // Dividing the limit avoids overflow in the product, which is then at most 2^63.
    if (*v > kMaxMagnitude / *unit) return Fail(InvalidDuration(orig));
    *v *= *unit;
    // For "1.5s", `f` is 5 and `scale` 10, so 5 * (1e9 / 10) adds 500,000,000 ns. What remains
    // below a nanosecond is cut off.
    if (f > 0) {
      // Through floating point, as the fraction may have more digits than its unit has nanoseconds.
      *v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (*v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    d += *v;
    if (d > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }
  // A magnitude of 2^63 is valid only here, where it becomes the smallest int64_t; the positive
  // path refuses it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

const Error kErrSyntax("invalid syntax");
const Error kErrRange("value out of range");

namespace {

// Digits of `s` in `radix` with optional "_" separators (allowed when `underscores`), or a syntax or range
// failure. Empty digits are a syntax error.
Result<uint64_t> ParseDigits(std::string_view s, unsigned radix, bool underscores) {
  if (s.empty()) return Fail(kErrSyntax);
  uint64_t v = 0;
  bool range = false;
  // A base prefix counts as a digit, so "0x_1" is fine while "_1" is not.
  char prev = underscores ? '0' : '_';
  for (char c : s) {
    if (c == '_') {
      if (!underscores || prev == '_') return Fail(kErrSyntax);
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Fail(kErrSyntax);
    }
    if (d >= radix) return Fail(kErrSyntax);
    // Tests exactly whether `v * radix + d` fits. Scanning continues after an overflow, so a bad
    // character later in the text is reported as a syntax error in preference to the range error;
    // the wrapped `v` is not returned.
    if (v > (UINT64_MAX - d) / radix) range = true;
    v = v * radix + d;
    prev = c;
  }
  if (prev == '_') return Fail(kErrSyntax);
  if (range) return Fail(kErrRange);
  return v;
}

Result<uint64_t> ParseUnsignedBody(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit folds an ASCII capital letter to lower case, so "0X" is read as "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') return ParseDigits(s.substr(2), 16, true);
    if (p == 'o') return ParseDigits(s.substr(2), 8, true);
    if (p == 'b') return ParseDigits(s.substr(2), 2, true);
    // Only the leading zero is dropped, so "010" is 8 and "08" fails, 8 not being an octal digit.
    // A lone "0" is too short to get here and is read as decimal.
    return ParseDigits(s.substr(1), 8, true);
  }
  return ParseDigits(s, 10, false);
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s) { return ParseUnsignedBody(s); }

Result<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // One sign at most is removed; a second one reaches `ParseDigits` and is a syntax error there.
    s.remove_prefix(1);
  }
  Result<uint64_t> u = ParseUnsignedBody(s);
  if (!u) return Fail(u.error());
  if (negative) {
    if (*u > kMaxMagnitude) return Fail(kErrRange);
    return static_cast<int64_t>(0 - *u);
  }
  if (*u >= kMaxMagnitude) return Fail(kErrRange);
  return static_cast<int64_t>(*u);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kErrSyntax);
}

Result<double> ParseFloat(std::string_view s) {
  // Empty text has to be refused up front: `strtod` would consume nothing, `end` would equal the
  // end of the text, and the result would pass as 0.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return Fail(kErrSyntax);
  // `strtod` needs a terminating null, which a string_view does not promise.
  std::string text(s);
  // `strtod` sets `errno` on failure but does not clear it on success, so an earlier ERANGE would
  // otherwise be mistaken for its own.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Fail(kErrSyntax);
  // ERANGE is also set for results too small to represent. Those are near zero and are returned as
  // they are; only overflow, which gives an infinity, is an error.
  if (errno == ERANGE && (v > 1 || v < -1)) return Fail(kErrRange);
  return v;
}

}  // namespace base
