#pragma once

#include <regex>
#include <string>

namespace ostreltest {

// The "net_address" of the first JSON log line of `log` whose message is `msg`; empty when none.
inline std::string LoggedAddress(const std::string& log, const std::string& msg) {
  std::smatch m;
  std::regex re("\"msg\":\"" + msg + "\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

}  // namespace ostreltest
