/*
 * Stores header fields under one canonical spelling, so that lookups ignore the case a caller
 * uses. `Get` goes through `Values`, and `Values`, `Set` and `Add` each canonicalize the key
 * before they touch the map. `Del` instead compares names without regard to case over the whole
 * map, and `Set` calls it before storing, so that a single spelling of the name is left.
 */
#include "pillar/httpclient/header.h"

#include <cctype>
#include <utility>

namespace pillar::httpclient {

namespace {

// The "token" characters of HTTP, the only ones a header name may hold.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Bytes of 0x80 and above match neither the ranges nor this list, so a name with non-ASCII text
  // is no token.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed: `std::tolower` is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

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
    // A letter is raised only at the start or right after a hyphen: "eTAG" becomes "Etag".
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
  Del(key);
  fields_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  // Names put in through `Raw` as someone else wrote them go too: they name the same field.
  std::erase_if(fields_, [key](const auto& field) { return EqualFold(field.first, key); });
}

}  // namespace pillar::httpclient
