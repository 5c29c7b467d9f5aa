#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Query parameters: each name with its values in the order they came. Names are kept sorted, which is the
// order `Encode` writes them in. A plain value type.
class Values {
 public:
  // The first value of `key`, or "" when it has none.
  std::string Get(std::string_view key) const;
  // All values of `key`, or null.
  const std::vector<std::string>* GetAll(std::string_view key) const;
  // Replaces every value of `key` by `value`.
  void Set(std::string key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool Empty() const { return values_.empty(); }

  // "a=1&a=2&b=x+y": names in byte order, each value in its own pair, both query-escaped.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The user part of a URL's authority, stored decoded.
struct Userinfo {
  std::string username;
  std::optional<std::string> password;

  // "user:pass", each part percent-encoded for this position: "[FILTERED]" becomes "%5BFILTERED%5D".
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL reference:
//   scheme://user:password@host/path?raw_query#fragment    (absolute, with authority)
//   scheme:opaque?raw_query#fragment                        (opaque: no "/" after the scheme)
//   /path?raw_query, path, //host/path                      (references without a scheme)
// `path` and `fragment` are stored decoded; `raw_path` and `raw_fragment` keep the original encoding only
// when it differs from the default one, so that rendering gives back what was parsed. The query is kept
// raw; `Query()` parses it. The scheme is lower-cased by `Parse`. A plain value type.
struct Url {
  std::string scheme;
  std::string opaque;
  std::optional<Userinfo> user;
  // "host" or "host:port"; an IPv6 address in brackets: "[::1]:80".
  std::string host;
  std::string path;
  std::string raw_path;
  // Written as "scheme:/path" rather than "scheme:///path" (the text had no authority).
  bool omit_host = false;
  // A "?" is written even when `raw_query` is empty.
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Parses an absolute URL or a reference. Fails with `parse "<text>": <reason>`, where the reason is one
  // of "missing protocol scheme", "first path segment in URL cannot contain colon", "missing ']' in host",
  // `invalid port ":x" after host`, `invalid URL escape "%zz"`, `invalid character " " in host name`,
  // "net/url: invalid userinfo", "net/url: invalid control character in URL".
  static Result<Url> Parse(std::string_view text);
  // Parses the target of an HTTP request line: an absolute URL or an absolute path, no fragment.
  static Result<Url> ParseRequestUri(std::string_view text);

  // The text form. Parsing it gives a URL with the same text form.
  std::string String() const;
  // `String()` with the password, when there is one, replaced by "xxxxx".
  std::string Redacted() const;

  // The host without the port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port digits, or "" when the host has no valid port.
  std::string Port() const;
  // The parsed query; malformed pairs are dropped.
  Values Query() const;
  // The encoded path: `raw_path` when it is a valid encoding of `path`, else `path` escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The encoded path and query as a request line carries them ("/" when the path is empty).
  std::string RequestUri() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }

  // Stores a decoded path, keeping `encoded` as `raw_path` when it differs from the default encoding.
  Result<void> SetPath(std::string_view encoded);
  Result<void> SetFragment(std::string_view encoded);

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses "a=1&b=2". Pairs that fail (a bad escape, a ";" in the pair) are dropped and the first such failure
// is returned alongside what did parse; names without "=" get an empty value.
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};
ParsedQuery ParseQuery(std::string_view query);

// Escaping for a query component: space becomes "+", everything but letters, digits and "-_.~" is %XX.
std::string QueryEscape(std::string_view s);
// The inverse of `QueryEscape`; fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment: like `QueryEscape` but space is "%20" and ":@&=+$" stay.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace base
