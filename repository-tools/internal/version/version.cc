/*
 * The accessors build heap strings from macros on first use and never free them, so references
 * stay valid through shutdown.
 */
#include "repository-tools/internal/version/version.h"

namespace repository_tools::version {

const std::string& Version() {
  static const auto& v = *new std::string(TAVRIN_VERSION);
  return v;
}

const std::string& BuildTime() {
  static const auto& t = *new std::string(TAVRIN_BUILD_TIME);
  return t;
}

std::string UserAgent() { return "tavrin/" + Version(); }

}  // namespace repository_tools::version
