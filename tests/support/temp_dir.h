#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it when the holder goes.
// Aborts when it cannot be made: a test cannot go on without it. Thread-compatible.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `Path()` joined with `name`.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, replacing the file; aborts on failure.
void WriteFile(const std::string& path, std::string_view content);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
