#include "agent-server/internal/tool/httpz/header.h"

#include <utility>

namespace agent_server::tool::httpz {
namespace {

// Characters allowed in a header name (the "token" characters of HTTP).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  const auto* values = Values(key);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = fields_.find(CanonicalHeaderKey(key));
  if (it != fields_.end()) fields_.erase(it);
}

void RemoveConnectionHeaders(Header& header) {
  const auto* connection = header.Values("Connection");
  if (connection == nullptr) return;
  std::vector<std::string> named;
  for (const std::string& value : *connection) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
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
