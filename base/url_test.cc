#include "base/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace base {

void PrintTo(const Url& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " opaque=" << u.opaque;
  if (u.user) *os << " user=" << u.user->username << (u.user->password ? ":" + *u.user->password : "");
  *os << " host=" << u.host << " path=" << u.path << " raw_path=" << u.raw_path << " omit_host=" << u.omit_host
      << " force_query=" << u.force_query << " raw_query=" << u.raw_query << " fragment=" << u.fragment
      << " raw_fragment=" << u.raw_fragment << "}";
}

namespace {

struct ParseCase {
  std::string_view in;
  Url want;
  // The text form when it differs from `in`.
  std::string_view want_string = {};
};

const ParseCase kParseCases[] = {
    {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}},
    {"http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}},
    {"http://www.google.com/file%20one%26two",
     {.scheme = "http", .host = "www.google.com", .path = "/file one&two", .raw_path = "/file%20one%26two"}},
    {"http://www.google.com/#file%20one%26two",
     {.scheme = "http",
      .host = "www.google.com",
      .path = "/",
      .fragment = "file one&two",
      .raw_fragment = "file%20one%26two"}},
    {"ftp://webmaster@www.google.com/",
     {.scheme = "ftp", .user = Userinfo{"webmaster", {}}, .host = "www.google.com", .path = "/"}},
    {"ftp://john%20doe@www.google.com/",
     {.scheme = "ftp", .user = Userinfo{"john doe", {}}, .host = "www.google.com", .path = "/"}},
    {"http://www.google.com/?",
     {.scheme = "http", .host = "www.google.com", .path = "/", .force_query = true}},
    {"http://www.google.com/?foo=bar?",
     {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "foo=bar?"}},
    {"http://www.google.com/?q=go+language",
     {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language"}},
    {"http://www.google.com/a%20b?q=c+d",
     {.scheme = "http", .host = "www.google.com", .path = "/a b", .raw_query = "q=c+d"}},
    {"http:www.google.com/?q=go+language",
     {.scheme = "http", .opaque = "www.google.com/", .raw_query = "q=go+language"}},
    {"http:%2f%2fwww.google.com/?q=go+language",
     {.scheme = "http", .opaque = "%2f%2fwww.google.com/", .raw_query = "q=go+language"}},
    {"mailto:/webmaster@golang.org", {.scheme = "mailto", .path = "/webmaster@golang.org", .omit_host = true}},
    {"mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}},
    {"MaIlTo:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"},
     "mailto:webmaster@golang.org"},
    {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn",
     {.scheme = "magnet", .raw_query = "xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn"}},
    {"/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}},
    {"//foo", {.host = "foo"}},
    {"//user@foo/path?a=b", {.user = Userinfo{"user", {}}, .host = "foo", .path = "/path", .raw_query = "a=b"}},
    {"///threeslashes", {.path = "///threeslashes"}},
    {"a/b/c", {.path = "a/b/c"}},
    {"cache_object/:foo/bar", {.path = "cache_object/:foo/bar"}},
    {"*", {.path = "*"}},
    {"http://user:password@google.com",
     {.scheme = "http", .user = Userinfo{"user", "password"}, .host = "google.com"}},
    {"http://j@ne:password@google.com",
     {.scheme = "http", .user = Userinfo{"j@ne", "password"}, .host = "google.com"},
     "http://j%40ne:password@google.com"},
    {"http://jane:p@ssword@google.com",
     {.scheme = "http", .user = Userinfo{"jane", "p@ssword"}, .host = "google.com"},
     "http://jane:p%40ssword@google.com"},
    {"http://j@ne:password@google.com/p@th?q=@go",
     {.scheme = "http",
      .user = Userinfo{"j@ne", "password"},
      .host = "google.com",
      .path = "/p@th",
      .raw_query = "q=@go"},
     "http://j%40ne:password@google.com/p@th?q=@go"},
    {"http://%3Fam:pa%3Fsword@google.com",
     {.scheme = "http", .user = Userinfo{"?am", "pa?sword"}, .host = "google.com"}},
    {"http://user:@host", {.scheme = "http", .user = Userinfo{"user", ""}, .host = "host"}},
    {"http://www.google.com/?q=go+language#foo&bar",
     {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language", .fragment = "foo&bar"}},
    {"http://x/#", {.scheme = "http", .host = "x", .path = "/"}, "http://x/"},
    {"file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}},
    {"file:///C:/FooBar/Baz.txt", {.scheme = "file", .path = "/C:/FooBar/Baz.txt"}},
    {"http://192.168.0.1:8080/", {.scheme = "http", .host = "192.168.0.1:8080", .path = "/"}},
    {"http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}},
    {"http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}},
    {"http://[fe80::1%25%65%6e%301-._~]/", {.scheme = "http", .host = "[fe80::1%en01-._~]", .path = "/"},
     "http://[fe80::1%25en01-._~]/"},
    {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
     {.scheme = "tcp", .host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"}},
    {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
     {.scheme = "http",
      .host = "rest.rsc.io",
      .path = "/foo/bar/baz/quux",
      .raw_path = "/foo%2fbar/baz%2Fquux",
      .raw_query = "alt=media"}},
    {"mysql://a,b,c/bar", {.scheme = "mysql", .host = "a,b,c", .path = "/bar"}},
    {"scheme://!$&'()*+,;=hello!:1/path", {.scheme = "scheme", .host = "!$&'()*+,;=hello!:1", .path = "/path"}},
    {"http://host/!$&'()*+,;=:@[hello]",
     {.scheme = "http", .host = "host", .path = "/!$&'()*+,;=:@[hello]", .raw_path = "/!$&'()*+,;=:@[hello]"}},
    {"http://example.com/oid/[order_id]",
     {.scheme = "http", .host = "example.com", .path = "/oid/[order_id]", .raw_path = "/oid/[order_id]"}},
    {"http://hello.\u4e16\u754c.com/foo", {.scheme = "http", .host = "hello.\u4e16\u754c.com", .path = "/foo"},
     "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
    {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
     {.scheme = "http", .host = "hello.\u4e16\u754c.com", .path = "/foo"}, "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
    {"http://example.com//foo", {.scheme = "http", .host = "example.com", .path = "//foo"}},
    {"myscheme://authority<\"hi\">/foo", {.scheme = "myscheme", .host = "authority<\"hi\">", .path = "/foo"}},
    {"unix:///run/sock", {.scheme = "unix", .path = "/run/sock"}},
    {"unix:/run/sock", {.scheme = "unix", .path = "/run/sock", .omit_host = true}},
    {"tcp://localhost:8075", {.scheme = "tcp", .host = "localhost:8075"}},
};

TEST(UrlTest, ParseAndRender) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.in);
    auto got = Url::Parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    std::string_view want_string = c.want_string.empty() ? c.in : c.want_string;
    EXPECT_EQ(got->String(), want_string);
    // What the renderer writes parses back to the same URL.
    auto again = Url::Parse(got->String());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->String(), want_string);
  }
}

TEST(UrlTest, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"cache_object:foo", R"(parse "cache_object:foo": first path segment in URL cannot contain colon)"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"1http://foo", R"(parse "1http://foo": first path segment in URL cannot contain colon)"},
      {"127.0.0.1:8075", R"(parse "127.0.0.1:8075": first path segment in URL cannot contain colon)"},
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://x:namedport", R"(parse "http://x:namedport": invalid port ":namedport" after host)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://[::1]%23", R"(parse "http://[::1]%23": invalid port "%23" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://user^:passwd@host/", R"(parse "http://user^:passwd@host/": net/url: invalid userinfo)"},
      {"http://foo.com/a\nb", R"(parse "http://foo.com/a\nb": net/url: invalid control character in URL)"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"/a%zzb", R"(parse "/a%zzb": invalid URL escape "%zz")"},
      {"a%2", R"(parse "a%2": invalid URL escape "%2")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {"http://x/%zz#frag", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Url::Parse(c.in);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(UrlTest, ParseRequestUri) {
  struct Case {
    std::string_view in;
    std::string_view want_path;
    std::string_view want_error;
  };
  const Case kCases[] = {
      {"/", "/", ""},
      {"/a/b?c=d#e", "/a/b", ""},
      {"http://foo.com/x", "/x", ""},
      {"*", "*", ""},
      {"//not.a.host/path", "//not.a.host/path", ""},
      {"", "", R"(parse "": empty url)"},
      {"foo.html", "", R"(parse "foo.html": invalid URI for request)"},
      {"../dir/", "", R"(parse "../dir/": invalid URI for request)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Url::ParseRequestUri(c.in);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->path, c.want_path);
    EXPECT_TRUE(got->fragment.empty());
  }
  // A "#" in a request target is part of the path.
  auto got = Url::ParseRequestUri("/a/b?c=d#e");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->raw_query, "c=d#e");
}

TEST(UrlTest, RendersBuiltUrls) {
  struct Case {
    std::string_view name;
    Url url;
    std::string_view want;
  };
  const Case kCases[] = {
      {"masked user", {.scheme = "https", .user = Userinfo{"[FILTERED]", {}}, .host = "sentry.example.com", .path = "/1"},
       "https://%5BFILTERED%5D@sentry.example.com/1"},
      {"user with reserved characters",
       {.scheme = "http", .user = Userinfo{"a:b@c/d?e", "p w:@"}, .host = "h"},
       "http://a%3Ab%40c%2Fd%3Fe:p%20w%3A%40@h"},
      {"path needs escaping", {.scheme = "http", .host = "h", .path = "/a b/c?d#e"}, "http://h/a%20b/c%3Fd%23e"},
      {"relative path gets a slash after the host", {.scheme = "http", .host = "h", .path = "x"}, "http://h/x"},
      {"colon in first relative segment", {.path = "this:that"}, "./this:that"},
      {"colon in later segment", {.path = "a/this:that"}, "a/this:that"},
      {"fragment escaping keeps sub-delims", {.path = "/", .fragment = "a b!()*'"}, "/#a%20b!()*%27"},
      {"raw path kept as written", {.path = "/a/b c", .raw_path = "/a%2fb%20c"}, "/a%2fb%20c"},
      {"empty host with scheme", {.scheme = "file", .path = "/x"}, "file:///x"},
      {"only a query", {.raw_query = "a=b"}, "?a=b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url.String(), c.want);
  }
}

TEST(UrlTest, RawPathOnlyWhenItDecodesToPath) {
  // A raw path that encodes a different path, or is not a valid encoding, is ignored.
  Url mismatch{.path = "/a/b", .raw_path = "/a%2Fc"};
  EXPECT_EQ(mismatch.EscapedPath(), "/a/b");
  Url invalid{.path = "/a b", .raw_path = "/a b"};
  EXPECT_EQ(invalid.EscapedPath(), "/a%20b");
  Url kept{.path = "/a/b", .raw_path = "/a%2Fb"};
  EXPECT_EQ(kept.EscapedPath(), "/a%2Fb");
  EXPECT_EQ(kept.RequestUri(), "/a%2Fb");
}

TEST(UrlTest, Redacted) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"http://user:password@example.com/path", "http://user:xxxxx@example.com/path"},
      {"http://user@example.com/path", "http://user@example.com/path"},
      {"http://example.com/path?q=1", "http://example.com/path?q=1"},
      {"http://:pw@example.com", "http://:xxxxx@example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Url::Parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Redacted(), c.want);
  }
}

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string_view host;
    std::string_view want_hostname;
    std::string_view want_port;
  };
  const Case kCases[] = {
      {"foo.com:80", "foo.com", "80"},
      {"foo.com", "foo.com", ""},
      {"foo.com:", "foo.com", ""},
      {"FOO.COM", "FOO.COM", ""},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[1:2:3:4]", "1:2:3:4", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]:", "::1", ""},
      {"[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:17000", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "17000"},
      {"[google.com]:80", "google.com", "80"},
      {"google.com]:80", "google.com]", "80"},
      {"google.com:80_invalid_port", "google.com:80_invalid_port", ""},
      {"[::1]extra]:80", "::1]extra", "80"},
      {"google.com]extra:extra", "google.com]extra:extra", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    Url u{.scheme = "http", .host = std::string(c.host)};
    EXPECT_EQ(u.Hostname(), c.want_hostname);
    EXPECT_EQ(u.Port(), c.want_port);
  }
}

TEST(UrlTest, RequestUri) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"http://example.com", "/"},
      {"http://example.com/", "/"},
      {"http://example.com/a b", "/a%20b"},
      {"http://example.com/a%2Fb?q=1", "/a%2Fb?q=1"},
      {"http://example.com/?", "/?"},
      {"http:opaque?q", "opaque?q"},
      {"http://example.com/a#frag", "/a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Url::Parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->RequestUri(), c.want);
  }
  Url opaque_authority{.scheme = "http", .opaque = "//example.com/a"};
  EXPECT_EQ(opaque_authority.RequestUri(), "http://example.com/a");
}

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

Pairs ToPairs(const Values& v) { return Pairs(v.All().begin(), v.All().end()); }

TEST(QueryTest, Parse) {
  struct Case {
    std::string_view in;
    Pairs want;
    std::string_view want_error;
  };
  const Case kCases[] = {
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"a%3Bb=1", {{"a;b", {"1"}}}, ""},
      {"a&b=&=c", {{"", {"c"}}, {"a", {""}}, {"b", {""}}}, ""},
      {"&&a=1&&", {{"a", {"1"}}}, ""},
      {"a=1=2", {{"a", {"1=2"}}}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, "invalid semicolon separator in query"},
      {"a;b&c=1", {{"c", {"1"}}}, "invalid semicolon separator in query"},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, "invalid semicolon separator in query"},
      {";a=1&b=2", {{"b", {"2"}}}, "invalid semicolon separator in query"},
      {"a=%zz&b=1", {{"b", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"a=%zz&b=%yy", {}, R"(invalid URL escape "%zz")"},
      {"a=%zz&b=1;", {}, "invalid semicolon separator in query"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseQuery(c.in);
    EXPECT_EQ(ToPairs(got.values), c.want);
    if (c.want_error.empty()) {
      EXPECT_FALSE(got.error.has_value()) << got.error->Text();
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(), c.want_error);
    }
  }
  // `Url::Query()` keeps what parsed and drops the rest.
  auto url = Url::Parse("http://h/?x=1&y=%zz&x=2");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(ToPairs(url->Query()), (Pairs{{"x", {"1", "2"}}}));
}

TEST(QueryTest, ValuesEncodeSortsNames) {
  Values v;
  v.Add("q", "puppies");
  v.Add("oe", "utf8");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=puppies");

  Values multi;
  for (const char* s : {"dogs", "&", "7"}) multi.Add("q", s);
  EXPECT_EQ(multi.Encode(), "q=dogs&q=%26&q=7");

  Values mixed;
  mixed.Add("c", "c1");
  mixed.Add("b", "b1");
  mixed.Add("a", "a1");
  mixed.Add("b", "b2");
  mixed.Add("a b", "x y+z");
  // Names sort as stored, before escaping: "a" before "a b".
  EXPECT_EQ(mixed.Encode(), "a=a1&a+b=x+y%2Bz&b=b1&b=b2&c=c1");

  EXPECT_EQ(Values().Encode(), "");
}

TEST(QueryTest, ValuesAccessors) {
  Values v;
  EXPECT_TRUE(v.Empty());
  EXPECT_EQ(v.Get("a"), "");
  EXPECT_EQ(v.GetAll("a"), nullptr);
  v.Add("a", "1");
  v.Add("a", "2");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_TRUE(v.Has("a"));
  v.Set("a", "3");
  ASSERT_NE(v.GetAll("a"), nullptr);
  EXPECT_EQ(*v.GetAll("a"), (std::vector<std::string>{"3"}));
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_TRUE(v.Empty());
}

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string_view in;
    std::string_view want_query;
    std::string_view want_path;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"abc123-_.~", "abc123-_.~", "abc123-_.~"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'(),;*",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2C%3B%2A",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2C%3B%2A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want_query);
    EXPECT_EQ(PathEscape(c.in), c.want_path);
    auto q = QueryUnescape(c.want_query);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, c.in);
    auto p = PathUnescape(c.want_path);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.in);
  }
  struct Bad {
    std::string_view in;
    std::string_view want;
  };
  const Bad kBad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
      {"a%1", R"(invalid URL escape "%1")"},
      {"123%45%6", R"(invalid URL escape "%6")"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.in);
    auto got = QueryUnescape(b.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), b.want);
  }
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
}

TEST(UrlTest, ArbitraryInputNeverCrashesAndRendersParsably) {
  const std::string kAlphabet = "aZ09:/?#[]@!$&'()*+,;=%-._~ \"<>\\^`{|}\x01\x7f\xc3\xa9";
  std::mt19937 rng(77);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t len = rng() % 24;
    for (size_t j = 0; j < len; ++j) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    auto u = Url::Parse(text);
    if (!u) {
      EXPECT_TRUE(u.error().Text().starts_with("parse \"")) << u.error().Text();
      continue;
    }
    ++parsed;
    std::string rendered = u->String();
    auto again = Url::Parse(rendered);
    ASSERT_TRUE(again.has_value()) << Quote(text) << " -> " << Quote(rendered) << ": " << again.error().Text();
    EXPECT_EQ(again->String(), rendered) << Quote(text);
    (void)u->Hostname();
    (void)u->Port();
    (void)u->Query();
    (void)u->RequestUri();
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace base
