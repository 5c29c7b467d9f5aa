#include "base/url.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace base {
namespace {

// Which part of a URL a text is escaped for; each allows a different set of reserved characters.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(static_cast<char>(c))) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delims are allowed in a registered name, ":" and "[]" belong to the port and IPv6 forms, and
    // "<>\"" are left alone because a host cannot carry %-encoded ASCII, so escaping them would not parse.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // ":" separates the password, so it is escaped in both parts.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
        case Encoding::kZone:
          break;
      }
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
        std::string_view seq = s.substr(i, 3);
        // A host may %-encode only non-ASCII bytes, except "%25", which introduces an IPv6 zone.
        if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && seq != "%25") return Fail(EscapeError(seq));
        if (mode == Encoding::kZone) {
          // A zone may be escaped, but only to bytes it could hold unescaped (and spaces).
          auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          if (seq != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) return Fail(EscapeError(seq));
        }
        i += 3;
        break;
      }
      case '+':
        has_plus = mode == Encoding::kQueryComponent;
        ++i;
        break;
      default:
        if ((mode == Encoding::kHost || mode == Encoding::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
            ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
          return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
        }
        ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '%':
        out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
        i += 2;
        break;
      case '+':
        out.push_back(mode == Encoding::kQueryComponent ? ' ' : '+');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

// Whether `s` is an acceptable encoding: only characters that need no escaping, sub-delims, brackets and
// %-sequences.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

bool ContainsCtlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; });
}

// Splits "scheme:rest". A text that does not start like a scheme has none; a leading ":" is an error.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string_view, std::string_view>({}, raw);
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair(raw.substr(0, i), raw.substr(i + 1));
    }
    return std::pair<std::string_view, std::string_view>({}, raw);
  }
  return std::pair<std::string_view, std::string_view>({}, raw);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
    // "%25" starts an IPv6 zone, which allows escapes the address does not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return Ok();
}

bool FirstSegmentHasColon(std::string_view path) {
  return path.substr(0, path.find('/')).find(':') != std::string_view::npos;
}

Result<Url> ParseInternal(std::string_view raw, bool via_request) {
  if (ContainsCtlByte(raw)) return Fail("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Fail("empty url");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  auto [scheme_text, rest] = *scheme;
  url.scheme = std::string(scheme_text);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = std::string(rest);
      return url;
    }
    if (via_request) return Fail("invalid URI for request");
    // Otherwise "cache_object:foo/bar" would be read as a relative path.
    if (FirstSegmentHasColon(rest)) return Fail("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto done = ParseAuthority(authority, url); !done) return Fail(done.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  if (auto done = url.SetPath(rest); !done) return Fail(done.error());
  return url;
}

Error UrlError(std::string_view op, std::string_view text, const Error& cause) {
  return Wrap(cause, std::string(op) + " " + Quote(text));
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>* Values::GetAll(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Values::Set(std::string key, std::string value) {
  auto& list = values_[std::move(key)];
  list.clear();
  list.push_back(std::move(value));
}

void Values::Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string Userinfo::String() const {
  std::string out = Escape(username, Encoding::kUserPassword);
  if (password) {
    out.push_back(':');
    out += Escape(*password, Encoding::kUserPassword);
  }
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view without_fragment = text.substr(0, hash);
  auto url = ParseInternal(without_fragment, false);
  if (!url) return Fail(UrlError("parse", without_fragment, url.error()));
  if (hash == std::string_view::npos) return url;
  std::string_view fragment = text.substr(hash + 1);
  if (fragment.empty()) return url;
  if (auto done = url->SetFragment(fragment); !done) return Fail(UrlError("parse", text, done.error()));
  return url;
}

Result<Url> Url::ParseRequestUri(std::string_view text) {
  auto url = ParseInternal(text, true);
  if (!url) return Fail(UrlError("parse", text, url.error()));
  return url;
}

Result<void> Url::SetPath(std::string_view encoded) {
  auto decoded = Unescape(encoded, Encoding::kPath);
  if (!decoded) return Fail(decoded.error());
  path = std::move(*decoded);
  raw_path = Escape(path, Encoding::kPath) == encoded ? "" : std::string(encoded);
  return Ok();
}

Result<void> Url::SetFragment(std::string_view encoded) {
  auto decoded = Unescape(encoded, Encoding::kFragment);
  if (!decoded) return Fail(decoded.error());
  fragment = std::move(*decoded);
  raw_fragment = Escape(fragment, Encoding::kFragment) == encoded ? "" : std::string(encoded);
  return Ok();
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  // "*" is the whole target of a server-wide request.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto decoded = Unescape(raw_fragment, Encoding::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, Encoding::kHost);
      }
    }
    std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    // A relative path whose first segment has a colon would read as a scheme.
    if (out.empty() && FirstSegmentHasColon(escaped_path)) out += "./";
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string Url::Redacted() const {
  if (!user || !user->password) return String();
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string Url::Hostname() const { return std::string(SplitHostPort(host).first); }

std::string Url::Port() const { return std::string(SplitHostPort(host).second); }

Values Url::Query() const { return ParseQuery(raw_query).values; }

std::string Url::RequestUri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    // Appended rather than assigned: GCC 12 at -O3 warns falsely of an overlapping copy for the assignment.
    if (out.empty()) out.push_back('/');
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      result.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!result.error) result.error = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!result.error) result.error = value.error();
      continue;
    }
    result.values.Add(std::move(*key), std::move(*value));
  }
  return result;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

}  // namespace base
