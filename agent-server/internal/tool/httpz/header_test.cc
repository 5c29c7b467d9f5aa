/*
 * Checks the canonical spelling of header names, the access methods built on it, and the removal
 * of headers named by `Connection`. The removal tests fill a header, call the function once or
 * twice and look at which names are left. Lookups ignore the caller's spelling, so names are
 * written in mixed case on purpose.
 */
#include "agent-server/internal/tool/httpz/header.h"

#include <gtest/gtest.h>

namespace agent_server::tool::httpz {
namespace {

TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    std::string_view in, want;
  };
  // Names containing a blank or a colon are not valid header names and come back unchanged instead
  // of being recased.
  const Case kCases[] = {
      {"content-type", "Content-Type"}, {"X-TRACE", "X-Trace"},   {"keep-alive", "Keep-Alive"},
      {"a", "A"},                       {"", ""},                 {"x-1-b", "X-1-B"},
      {"bad name", "bad name"},         {"hdr:x", "hdr:x"},       {"Content-Length", "Content-Length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderTest, CanonicalAccessKeepsRawNames) {
  Header h;
  h.Add("x-forwarded-for", "a");
  h.Add("X-Forwarded-For", "b");
  // `Raw()` bypasses the canonical spelling, so the key is stored exactly as written.
  h.Raw()["lower-case"] = {"kept"};
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "a");
  ASSERT_NE(h.Values("x-forwarded-for"), nullptr);
  EXPECT_EQ(*h.Values("x-forwarded-for"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Raw().count("lower-case"), 1u);
  EXPECT_FALSE(h.Has("lower-case")) << "canonical lookups do not see raw lower-case names";
  h.Set("x-forwarded-for", "c");
  EXPECT_EQ(*h.Values("X-Forwarded-For"), std::vector<std::string>{"c"});
  h.Del("x-forwarded-for");
  EXPECT_FALSE(h.Has("X-Forwarded-For"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(RemoveConnectionHeadersTest, RemovesNamedHeadersOnly) {
  Header h;
  // Splits into "keep-alive", an empty piece, "X-Trace" and another empty piece once the blanks,
  // tab and line break are trimmed.
  h.Add("Connection", " keep-alive ,, \tX-Trace\r\n, ");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("X-Trace", "1");
  h.Add("X-Other", "2");
  h.Add("Upgrade", "websocket");
  RemoveConnectionHeaders(h);
  EXPECT_FALSE(h.Has("Keep-Alive"));
  EXPECT_FALSE(h.Has("X-Trace"));
  EXPECT_TRUE(h.Has("X-Other"));
  EXPECT_TRUE(h.Has("Upgrade"));
  EXPECT_TRUE(h.Has("Connection"));
  // Five names went in and two were removed. `Upgrade` stays because `Connection` does not list
  // it.
  EXPECT_EQ(h.Raw().size(), 3u);
}

TEST(RemoveConnectionHeadersTest, SeveralValuesAndNoConnectionHeader) {
  Header h;
  h.Add("X-A", "1");
  RemoveConnectionHeaders(h);
  EXPECT_TRUE(h.Has("X-A"));

  // Two separate values rather than one list, so both have to be read. The lower-case "x-a" must
  // still remove `X-A`.
  h.Add("Connection", "x-a");
  h.Add("Connection", "X-B");
  h.Add("X-B", "2");
  h.Add("X-C", "3");
  RemoveConnectionHeaders(h);
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_FALSE(h.Has("X-B"));
  EXPECT_TRUE(h.Has("X-C"));
}

}  // namespace
}  // namespace agent_server::tool::httpz
