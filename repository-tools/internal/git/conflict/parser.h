#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/gitbridge/records.h"

// Reading a file that a three-way file merge wrote with conflict markers, and applying a user's resolution
// to it: per conflict section the our side ("head") or the their side ("origin"), or a whole new content.
namespace repository_tools::git::conflict {

// One side of a conflict.
struct Entry {
  std::string path;
  uint32_t mode = 0;
  std::string contents;
};

enum class Section : uint32_t {
  kNone = 0,       // outside any conflict
  kOld = 1,        // their side, between "=======" and the end marker
  kNew = 2,        // our side, between the start marker and "======="
  kNoNewline = 3,  // from a "\ No newline at end of file" line on
};

struct Line {
  uint32_t old_index = 0;  // counted from 1
  uint32_t new_index = 0;
  std::string payload;  // without its line feed
  Section section = Section::kNone;
};

// The most bytes the parser reads: a source of this size or more is refused.
inline constexpr size_t kFileLimit = 204800;

extern const base::Error kErrUnmergeableFile;      // "merging is not supported for file"
extern const base::Error kErrUnexpectedDelimiter;  // "unexpected conflict delimiter"
extern const base::Error kErrMissingEndDelimiter;  // "missing last delimiter"

class File {
 public:
  // The resolved content: `content` when `sections` is empty, else the lines each section's choice keeps.
  base::Result<std::string> Resolve(const gitbridge::Resolution& resolution) const;
  // "<sha1 of path>_<old>_<new>": the identifier of the section that starts at `line`.
  std::string SectionID(const Line& line) const;

  const std::string& path() const { return path_; }
  const std::vector<Line>& lines() const { return lines_; }

 private:
  friend base::Result<File> Parse(std::string_view source, const std::optional<Entry>& ancestor, const Entry& our,
                                  const Entry& their);
  std::string path_;
  std::vector<Line> lines_;
  std::optional<Entry> ancestor_;
  Entry our_;
  Entry their_;
};

base::Result<File> Parse(std::string_view source, const std::optional<Entry>& ancestor, const Entry& our,
                         const Entry& their);

}  // namespace repository_tools::git::conflict
