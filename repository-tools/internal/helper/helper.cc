#include "repository-tools/internal/helper/helper.h"

namespace repository_tools::helper {

const base::Error kErrEmptyMetadata("empty metadata");

const std::regex& HostPattern() {
  static const auto& re = *new std::regex(
      R"(([a-z][a-z0-9+\-.]*://)([a-z0-9\-._~%!$&'()*+,;=:]+@)([a-z0-9\-._~%]+|\[[a-z0-9\-._~%!$&'()*+,;=:]+\]))",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace repository_tools::helper
