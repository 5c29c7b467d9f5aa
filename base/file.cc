#include "base/file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("open " + path + ": " + reason);
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": input/output error");
  return std::move(out).str();
}

}  // namespace base
