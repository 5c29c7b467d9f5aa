#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent_server::tool::httpz {

// The canonical form of a header name: the first letter and every letter after a hyphen upper case, the
// rest lower case ("content-type" -> "Content-Type"). A name holding a character that may not appear in a
// header name (a blank, say) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// HTTP header fields: each name with its values in the order they came.
//
// `Get`, `Set`, `Add`, `Del` and `Values` canonicalise the name they are given; `Raw()` exposes the map
// with names exactly as they were stored, for code that must keep a name as a peer wrote it. A plain value
// type: thread-compatible.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;
  explicit Header(Map raw) : fields_(std::move(raw)) {}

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

  Map& Raw() { return fields_; }
  const Map& Raw() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map fields_;
};

// Removes every header that the values of the "Connection" header name: each value is split at commas,
// the pieces are trimmed of blanks, empty pieces are skipped, and names are compared in canonical form.
// "Connection" itself stays; callers drop the hop-by-hop headers they know separately.
void RemoveConnectionHeaders(Header& header);

}  // namespace agent_server::tool::httpz
