#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pillar::httpclient {

// The canonical form of a header name: the first letter and every letter after a hyphen upper case, the
// rest lower case ("x-request-id" -> "X-Request-Id"). A name holding a character that may not appear in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Whether `s` is an HTTP token: not empty, and only the characters a method or a header name may hold.
bool IsToken(std::string_view s);

// HTTP header fields: each canonical name with its values in the order they were added. Names are kept
// sorted, which is the order they are sent in. A plain value type: thread-compatible.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when it has none.
  std::string Get(std::string_view key) const;
  // Every value of `key`, or null.
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  // Replaces every value of `key` by `value`.
  void Set(std::string_view key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  const Map& Raw() const { return fields_; }
  Map& Raw() { return fields_; }
  bool Empty() const { return fields_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map fields_;
};

}  // namespace pillar::httpclient
