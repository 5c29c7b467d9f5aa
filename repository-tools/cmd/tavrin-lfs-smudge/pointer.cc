/*
 * Recognises LFS pointer text and extracts the object's digest and size, or reports that the text
 * is something else. The parser trims the text, walks it line by line and gives up at the first
 * line that breaks the format, so a caller never receives a partly filled result. The checks on
 * single keys and digests keep no state; key order and completeness are tracked across lines by
 * the parser.
 */
#include "repository-tools/cmd/tavrin-lfs-smudge/pointer.h"

#include <charconv>

namespace repository_tools::lfs {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !s.empty();
}

// "sha256:" and 64 lower-case hexadecimal digits; the digits.
std::optional<std::string_view> Sha256(std::string_view value) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  if (value.size() != 64 || !IsLowerHex(value)) return std::nullopt;
  return value;
}

// Keys are lower-case letters, digits, "." and "-".
bool IsKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// "ext-<one digit>-<name>"
bool IsExtensionKey(std::string_view key) {
  // More than 6 characters means that a name follows "ext-0-". Testing the length first also keeps
  // both index reads in range.
  return key.size() > 6 && key.starts_with("ext-") && key[4] >= '0' && key[4] <= '9' && key[5] == '-';
}

}  // namespace

std::optional<Pointer> ParsePointer(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  Pointer p;
  bool have_oid = false;
  bool have_size = false;
  std::string_view previous_key;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    // The key ends at the first space. An empty line has none and is refused; in "size  1" the
    // second space stays in the value and fails the digit check.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (!IsKey(key) || value.empty() || value.find('\r') != std::string_view::npos) return std::nullopt;

    // The version key is not kept as `previous_key`: "version" sorts after "oid" and "size", so
    // both would then count as out of order.
    if (first) {
      if (key != "version" || value != kPointerVersion) return std::nullopt;
      first = false;
      continue;
    }
    // After the version, keys come sorted and once each.
    if (!previous_key.empty() && key <= previous_key) return std::nullopt;
    previous_key = key;

    if (key == "oid") {
      auto digits = Sha256(value);
      if (!digits) return std::nullopt;
      p.oid = std::string(*digits);
      have_oid = true;
    } else if (key == "size") {
      // Plain decimal digits, no sign and no leading zero.
      if (value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      if (value.size() > 1 && value.front() == '0') return std::nullopt;
      // A number too large for int64_t sets `ec`, so the text is refused and not read with a
      // wrapped size.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p.size);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      have_size = true;
    } else if (IsExtensionKey(key)) {
      if (!Sha256(value)) return std::nullopt;
      p.extensions.push_back(std::string(line));
    } else {
      return std::nullopt;
    }
  }
  if (!have_oid || !have_size) return std::nullopt;
  return p;
}

}  // namespace repository_tools::lfs
