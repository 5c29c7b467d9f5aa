/*
 * Matches paths against glob patterns by recursive backtracking. `GlobMatch` first has the pattern
 * checked for unclosed classes, unbalanced braces and dangling escapes; the matcher relies on this
 * and uses the positions of closing brackets without testing them. The matcher consumes pattern
 * and path from the front together and recurses where several continuations are possible: at "*",
 * "**" and "{...}".
 */
#include "agent-server/internal/tavrin/glob.h"

#include <string>

namespace agent_server::tavrin {

const base::Error ErrBadPattern("syntax error in pattern");

namespace {

// The end of the class starting at `p[i]` == '[' (the index of its ']'), or npos when it is unclosed.
size_t ClassEnd(std::string_view p, size_t i) {
  // For "[]a]" this returns 3 and for "[!]a]" 4, while "[]" counts as unclosed.
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
  // A ']' first in the class is one of its members.
  if (j < p.size() && p[j] == ']') ++j;
  for (; j < p.size(); ++j) {
    // An escaped character, even ']', cannot close the class.
    if (p[j] == '\\') {
      ++j;
      continue;
    }
    if (p[j] == ']') return j;
  }
  return std::string_view::npos;
}

// The index of the '}' closing the alternatives that start at `p[i]` == '{', or npos.
size_t BraceEnd(std::string_view p, size_t i) {
  // Classes are skipped whole, so a brace inside one does not count: in "{[}],b}" the closing
  // brace is at index 6, not 2.
  int depth = 0;
  for (size_t j = i; j < p.size(); ++j) {
    switch (p[j]) {
      case '\\':
        ++j;
        break;
      case '[': {
        size_t end = ClassEnd(p, j);
        if (end == std::string_view::npos) return end;
        j = end;
        break;
      }
      case '{':
        ++depth;
        break;
      case '}':
        if (--depth == 0) return j;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    switch (p[i]) {
      case '\\':
        // An escape needs a character after it; a backslash at the very end has none.
        if (i + 1 == p.size()) return false;
        ++i;
        break;
      case '[':
        if ((i = ClassEnd(p, i)) == std::string_view::npos) return false;
        break;
      case '{':
        if ((i = BraceEnd(p, i)) == std::string_view::npos) return false;
        // The alternatives themselves are checked when they are tried.
        break;
      case '}':
        // Opening braces jump to their partner above, so a '}' met here has none.
        return false;
      default:
        break;
    }
  }
  return true;
}

// Whether `c` is a member of the class p[i..end] (p[i] == '[', p[end] == ']').
bool InClass(std::string_view p, size_t i, size_t end, char c) {
  size_t j = i + 1;
  bool negate = false;
  if (p[j] == '^' || p[j] == '!') {
    negate = true;
    ++j;
  }
  bool found = false;
  // A ']' first in the class is a member like any other character.
  while (j < end) {
    char lo = p[j];
    if (lo == '\\') lo = p[++j];
    ++j;
    char hi = lo;
    // A '-' makes a range only when a member follows it; in "[a-]" it is an ordinary member.
    if (j + 1 < end && p[j] == '-') {
      hi = p[j + 1];
      j += 2;
      // The upper bound may be escaped too: "[a-\z]" is the range from a to z.
      if (hi == '\\' && j < end) hi = p[j++];
    }
    if (lo <= c && c <= hi) found = true;
  }
  // With negation the answer flips: 'd' is not found in "[!a-c]", so it matches.
  return found != negate;
}

// `segment_start` tells whether the pattern stands at the beginning of a path segment. Only there
// can "**" span segments; in "a**" it acts as two single stars.
bool Match(std::string_view p, std::string_view s, bool segment_start) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*' && p.starts_with("**") && segment_start && (p.size() == 2 || p[2] == '/')) {
      if (p.size() == 2) return true;
      std::string_view rest = p.substr(3);
      if (Match(rest, s, true)) return true;
      for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '/' && Match(rest, s.substr(k + 1), true)) return true;
      }
      return false;
    }
    switch (c) {
      case '*': {
        std::string_view rest = p.substr(1);
        // Tries the rest after 0, 1, 2... characters. The position of a '/' or the end is still
        // tried before giving up, so "*.cc" matches "b.cc" but not "a/b.cc".
        for (size_t k = 0;; ++k) {
          if (Match(rest, s.substr(k), false)) return true;
          if (k == s.size() || s[k] == '/') return false;
        }
      }
      case '?':
        if (s.empty() || s.front() == '/') return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
        segment_start = false;
        continue;
      case '[': {
        size_t end = ClassEnd(p, 0);
        if (s.empty() || s.front() == '/' || !InClass(p, 0, end, s.front())) return false;
        p.remove_prefix(end + 1);
        s.remove_prefix(1);
        segment_start = false;
        continue;
      }
      case '{': {
        size_t end = BraceEnd(p, 0);
        std::string_view body = p.substr(1, end - 1);
        std::string_view rest = p.substr(end + 1);
        size_t start = 0;
        int depth = 0;
        // Runs one step past the body, so that its end closes the last alternative just as a comma
        // closes the others.
        for (size_t j = 0; j <= body.size(); ++j) {
          if (j < body.size()) {
            char b = body[j];
            if (b == '\\') {
              ++j;
              continue;
            }
            if (b == '[') {
              j = ClassEnd(body, j);
              continue;
            }
            if (b == '{') ++depth;
            if (b == '}') --depth;
            if (b != ',' || depth != 0) continue;
          }
          // Each alternative is joined with what follows the braces and matched as a whole, so
          // "{a,ab}c" can still match "abc" after "ac" has failed. Passing on `segment_start` lets
          // an alternative be "**".
          std::string alternative(body.substr(start, j - start));
          alternative += rest;
          if (Match(alternative, s, segment_start)) return true;
          start = j + 1;
        }
        return false;
      }
      case '\\':
        p.remove_prefix(1);
        // The escaped character is compared literally below, whatever its meaning would be
        // otherwise.
        c = p.front();
        [[fallthrough]];
      default:
        if (s.empty() || s.front() != c) return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
        segment_start = c == '/';
        continue;
    }
  }
  // A pattern that is used up matches only if the path is used up too.
  return s.empty();
}

}  // namespace

base::Result<bool> GlobMatch(std::string_view pattern, std::string_view path) {
  if (!WellFormed(pattern)) return base::Fail(ErrBadPattern);
  return Match(pattern, path, true);
}

}  // namespace agent_server::tavrin
