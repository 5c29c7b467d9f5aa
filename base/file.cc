#include "base/file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + ErrnoText(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": input/output error");
  return std::move(out).str();
}

}  // namespace base
