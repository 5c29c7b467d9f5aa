/*
 * Gathers the names listed in the `Connection` values into strings of their own, then deletes the
 * headers with those names.
 */
#include "agent-server/internal/tool/httpz/header.h"

#include <utility>

namespace agent_server::tool::httpz {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t begin = s.find_first_not_of(kBlanks);
  // A piece made only of blanks gives an empty view, which the caller skips.
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

void RemoveConnectionHeaders(Header& header) {
  const auto* connection = header.Values("Connection");
  if (connection == nullptr) return;
  std::vector<std::string> named;
  for (const std::string& value : *connection) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      // After the last comma `comma` is `npos`, so `substr` takes the whole rest. The final piece
      // is therefore stored before the loop breaks.
      std::string_view piece = TrimBlanks(rest.substr(0, comma));
      if (!piece.empty()) named.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Collected first: deleting while walking the values would free the list being read.
  for (const std::string& name : named) header.Del(name);
}

}  // namespace agent_server::tool::httpz
