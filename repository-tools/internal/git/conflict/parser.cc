/*
 * Splits a merged file into numbered lines tagged with their conflict section, then rebuilds a
 * file from those lines and a choice per section. `Parse` is a small state machine whose state is
 * the current section; marker lines change the state and are not stored. `Resolve` groups
 * consecutive lines outside `kNone` and looks up the group's choice under the `SectionID` of its
 * first line. The numbering in `Parse` therefore decides the identifiers, and changing it
 * invalidates those that callers hold.
 */
#include "repository-tools/internal/git/conflict/parser.h"

#include <openssl/sha.h>

#include <cstdio>

namespace repository_tools::git::conflict {

const base::Error kErrUnmergeableFile("merging is not supported for file");
const base::Error kErrUnexpectedDelimiter("unexpected conflict delimiter");
const base::Error kErrMissingEndDelimiter("missing last delimiter");

namespace {

constexpr std::string_view kMiddleMarker = "=======";
// A diff's own marker line; any other line starting with a backslash is file content.
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

}  // namespace

base::Result<File> Parse(std::string_view source, const std::optional<Entry>& ancestor, const Entry& our,
                         const Entry& their) {
  if (source.empty() || source.size() >= kFileLimit) return base::Fail(kErrUnmergeableFile);
  File f;
  // This path feeds the hash in `SectionID`. The markers below still carry each side's own path.
  f.path_ = ancestor ? ancestor->path : our.path;
  f.ancestor_ = ancestor;
  f.our_ = our;
  f.their_ = their;
  const std::string start = "<<<<<<< " + our.path;
  const std::string end = ">>>>>>> " + their.path;

  uint32_t old_index = 1, new_index = 1;
  Section section = Section::kNone;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t nl = source.find('\n', pos);
    // A last line without a line feed ends at the end of the source. A final line feed adds no
    // empty line, since `pos` then equals the size.
    if (nl == std::string_view::npos) nl = source.size();
    const std::string_view line = source.substr(pos, nl - pos);
    pos = nl + 1;

    if (section == Section::kNoNewline) {
      // Nothing may follow the end of the file: a marker here means the merge output is not what it seems.
      if (line == start || line == kMiddleMarker || line == end) return base::Fail(kErrUnexpectedDelimiter);
    } else {
      if (line == start) {
        if (section != Section::kNone) return base::Fail(kErrUnexpectedDelimiter);
        section = Section::kNew;
        continue;
      }
      if (line == kMiddleMarker) {
        if (section != Section::kNew) return base::Fail(kErrUnexpectedDelimiter);
        section = Section::kOld;
        continue;
      }
      if (line == end) {
        if (section != Section::kOld) return base::Fail(kErrUnexpectedDelimiter);
        section = Section::kNone;
        continue;
      }
      // Unlike the conflict markers this line is stored, and from here on neither number advances.
      if (line == kNoNewlineMarker) {
        section = Section::kNoNewline;
        f.lines_.push_back(Line{old_index, new_index, std::string(line), section});
        continue;
      }
    }
    f.lines_.push_back(Line{old_index, new_index, std::string(line), section});
    if (section != Section::kNoNewline) {
      // Lines of our side advance only the new number, lines of their side only the old one,
      // common lines both. After one common line the numbers are 2/2; one line of ours makes them
      // 2/3, one of theirs 3/3.
      if (section != Section::kNew) ++old_index;
      if (section != Section::kOld) ++new_index;
    }
  }
  if (section == Section::kNew || section == Section::kOld) return base::Fail(kErrMissingEndDelimiter);
  return f;
}

std::string File::SectionID(const Line& line) const {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(path_.data()), path_.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out + "_" + std::to_string(line.old_index) + "_" + std::to_string(line.new_index);
}

base::Result<std::string> File::Resolve(const gitbridge::Resolution& resolution) const {
  if (resolution.sections.empty()) return resolution.content;
  std::string out;
  bool first = true;
  // Line feeds go between kept lines, not after them, so the end of the file can be decided
  // separately below.
  auto keep = [&](const std::string& payload) {
    if (!first) out.push_back('\n');
    first = false;
    out += payload;
  };
  std::string current;
  for (const Line& line : lines_) {
    if (line.section == Section::kNone) {
      // Only a common line ends a group. Two conflicts with nothing between them share the
      // identifier of the first.
      current.clear();
      keep(line.payload);
      continue;
    }
    if (current.empty()) current = SectionID(line);
    auto it = resolution.sections.find(current);
    if (it == resolution.sections.end() || (it->second != "head" && it->second != "origin")) {
      return base::Fail("Missing resolution for section ID: " + current);
    }
    // Lines in `kNoNewline` match neither test, so they are dropped, though they too need a valid
    // choice to get this far.
    if ((it->second == "head" && line.section == Section::kNew) ||
        (it->second == "origin" && line.section == Section::kOld)) {
      keep(line.payload);
    }
  }
  // The final line feed follows our side's contents, whichever side was chosen.
  if (our_.contents.ends_with('\n')) out.push_back('\n');
  return out;
}

}  // namespace repository_tools::git::conflict
