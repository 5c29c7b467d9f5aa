/*
 * Checks the pointer parser from both sides: texts it must accept, with the fields it extracts,
 * and texts it must refuse. Many of the refused ones are a valid file with a single rule broken.
 */
#include "repository-tools/cmd/tavrin-lfs-smudge/pointer.h"

#include <gtest/gtest.h>

namespace repository_tools::lfs {
namespace {

// Only the form of this digest matters, as the parser has no object content to compare it with.
const std::string kOid = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";
const std::string kVersion = "version https://git-lfs.github.com/spec/v1\n";

TEST(ParsePointerTest, ReadsVersionOneFiles) {
  // The second case relies on trimming at both ends and shows that size 0 is valid. In the third,
  // the extension lines precede "oid" because keys must be sorted.
  struct Case {
    std::string text;
    int64_t size;
    size_t extensions;
  } cases[] = {
      {kVersion + "oid sha256:" + kOid + "\nsize 12345\n", 12345, 0},
      {"\n  " + kVersion + "oid sha256:" + kOid + "\nsize 0", 0, 0},
      {kVersion + "ext-0-foo sha256:" + kOid + "\next-1-bar sha256:" + kOid + "\noid sha256:" + kOid + "\nsize 7\n",
       7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePointer(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->oid, kOid);
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->extensions.size(), c.extensions);
  }
}

TEST(ParsePointerTest, AnythingElseIsNoPointer) {
  const std::string oid = "oid sha256:" + kOid + "\n";
  // A repeated key fails the same comparison as a misplaced one, since each key must be greater
  // than the one before. In the last case trimming removes the final carriage return, but the one
  // after the digest stays in the value and is refused.
  for (const std::string& text : {
           std::string(),
           std::string("just a file\n"),
           oid + "size 1\n",                                                 // no version
           "version https://example.com/spec/v2\n" + oid + "size 1\n",       // another version
           kVersion + "size 1\n" + oid,                                      // keys out of order
           kVersion + oid + oid + "size 1\n",                                // a key twice
           kVersion + oid,                                                   // no size
           kVersion + "size 1\n",                                            // no oid
           kVersion + "oid sha256:" + kOid.substr(1) + "\nsize 1\n",         // short digest
           kVersion + "oid sha1:" + kOid + "\nsize 1\n",                     // another hash
           kVersion + "oid sha256:" + std::string(64, 'A') + "\nsize 1\n",   // upper case
           kVersion + oid + "size -1\n",
           kVersion + oid + "size +1\n",
           kVersion + oid + "size 01\n",
           kVersion + oid + "size 1x\n",
           kVersion + oid + "size 99999999999999999999999\n",
           kVersion + oid + "size 1\nzzz other\n",                           // an unknown key
           kVersion + oid + "size  1\n",                                     // two blanks
           kVersion + "oid sha256:" + kOid + "\r\nsize 1\r\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePointer(text));
  }
}

}  // namespace
}  // namespace repository_tools::lfs
