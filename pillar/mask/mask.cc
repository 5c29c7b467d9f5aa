/*
 * Hides the values of sensitive query parameters in a URL and leaves the other parts of the query
 * exactly as they were written. URL walks the raw query from one "&" to the next and asks
 * IsSensitive about each name that has a value. That check runs one expression, joined from the
 * pattern list on first use, over the name as written and then decoded. URLAndUser replaces the
 * user part first and passes the rendered result on to URL.
 */
#include "pillar/mask/mask.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/url.h"

namespace pillar::mask {

namespace {

// A pattern may match anywhere in a name unless it is anchored: "token$" takes "private_token" but
// not "tokens", and "^note$" takes only "note". Each entry must be valid RE2 syntax, since one bad
// entry aborts the process at the first lookup.
constexpr std::string_view kParameterMatches[] = {
    "token$",
    "password",
    "secret",
    "key$",
    "signature",
    "^authorization$",
    "^certificate$",
    "^encrypted_key$",
    "^hook$",
    "^import_url$",
    "^elasticsearch_url$",
    "^otp_attempt$",
    "^sentry_dsn$",
    "^trace$",
    "^variables$",
    "^content$",
    "^body$",
    "^description$",
    "^note$",
    "^text$",
    "^title$",
    "^jwt$",
};

const re2::RE2& ParameterMatcher() {
  // The static is initialised once, even when several threads arrive together. The expression is
  // never freed, so it stays usable while the process shuts down.
  static const re2::RE2& matcher = []() -> const re2::RE2& {
    std::unique_ptr<re2::RE2> re = CompileRegexpFromStrings(kParameterMatches);
    if (re == nullptr) {
      std::fputs("mask: the sensitive parameter patterns do not compile\n", stderr);
      std::abort();
    }
    return *re.release();
  }();
  return matcher;
}

bool IsSensitive(std::string_view name) {
  const re2::RE2& matcher = ParameterMatcher();
  if (re2::RE2::PartialMatch(name, matcher)) return true;
  // Clients may percent-encode any character of a name ("private%5Ftoken"); servers decode it before they
  // read it, so the decoded name is the one that says whether the value is a secret.
  if (name.find('%') == std::string_view::npos && name.find('+') == std::string_view::npos) return false;
  base::Result<std::string> decoded = base::QueryUnescape(name);
  // A name that does not decode, such as "x%zz", has been judged by its written form alone.
  return decoded.has_value() && re2::RE2::PartialMatch(*decoded, matcher);
}

}  // namespace

std::unique_ptr<re2::RE2> CompileRegexpFromStrings(std::span<const std::string_view> patterns) {
  std::string expr = "(?i)";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) expr += '|';
    expr += patterns[i];
  }
  re2::RE2::Options options;
  // RE2 would otherwise log the failure itself; here the null result is the only report.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, options);
  if (!re->ok()) return nullptr;
  return re;
}

std::string URL(std::string_view text) {
  base::Result<base::Url> parsed = base::Url::Parse(text);
  if (!parsed) return std::string(kInvalidURL);
  base::Url& u = *parsed;
  const std::string& raw = u.raw_query;
  std::string rebuilt;
  rebuilt.reserve(raw.size());
  size_t start = 0;
  // Empty parts survive: "a=1&&b=2" splits into "a=1", "" and "b=2", and both ampersands are
  // written back. An empty query is a single empty part.
  while (true) {
    size_t amp = raw.find('&', start);
    std::string_view part(raw.data() + start, (amp == std::string::npos ? raw.size() : amp) - start);
    if (start > 0) rebuilt += '&';
    // Only the first "=" splits, so in "secret=a=b" the whole of "a=b" is replaced.
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      rebuilt += part;
    } else {
      std::string_view name = part.substr(0, eq);
      rebuilt.append(part.substr(0, eq + 1));
      if (IsSensitive(name)) {
        rebuilt += kFiltered;
      } else {
        rebuilt += part.substr(eq + 1);
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  u.raw_query = std::move(rebuilt);
  return u.String();
}

std::string URLAndUser(std::string_view text) {
  base::Result<base::Url> u = base::Url::Parse(text);
  if (!u) return std::string(kInvalidURL);
  if (u->user.has_value() && (u->user->password.has_value() || !u->user->username.empty())) {
    u->user = base::Userinfo{.username = std::string(kFiltered), .password = std::nullopt};
  }
  return URL(u->String());
}

}  // namespace pillar::mask
