#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace repository_tools::lfs {

// The version line's value of the pointer files this parser reads.
inline constexpr std::string_view kPointerVersion = "https://git-lfs.github.com/spec/v1";

// An LFS pointer: the object's SHA-256 as 64 lower-case hexadecimal digits and its size in bytes.
struct Pointer {
  std::string oid;
  int64_t size = 0;
  // The "ext-<priority>-<name>" lines, in file order, as "ext-0-name sha256:<hex>".
  std::vector<std::string> extensions;
};

// Parses `text` (surrounding white space ignored) as a version 1 pointer file: the "version" line first, then
// "key value" lines in key order, among them "oid sha256:<64 lower-case hex>" and "size <decimal>", and any
// "ext-<digit>-<name> sha256:<hex>". Each line ends with a line feed (the last one may lose it to trimming).
// None when `text` is not such a file: git then stores it as ordinary content.
std::optional<Pointer> ParsePointer(std::string_view text);

}  // namespace repository_tools::lfs
