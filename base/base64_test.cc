/*
 * Checks the encoder and the decoders against fixed tables of text and expected result. The strict
 * decoder is held to its exact error offsets, while the lenient one is tested for the padding,
 * blanks and alphabets it accepts or refuses.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsAndRejects) {
  // The lengths 0 to 4 reach each tail case of the encoder, and the bytes above 0x7F would expose
  // sign extension.
  const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"secret\n", "c2VjcmV0Cg=="}, {std::string_view("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [plain, encoded] : kPairs) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\nYg==\n").value(), "foob");
  // The offset tells which check fired: "Zg==Zg==" fails at 4, the first character after completed
  // padding, and "Zg=" at 3, the end of the input.
  const std::pair<std::string_view, std::string_view> kBad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"not json!", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, err] : kBad) {
    Result<std::string> r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), err) << text;
  }
}

TEST(Base64Test, PaddingForms) {
  EXPECT_EQ(Base64Decode("").value(), "");
  EXPECT_EQ(Base64Decode("QQ==").value(), "A");
  EXPECT_EQ(Base64Decode("QUI=").value(), "AB");
  EXPECT_EQ(Base64Decode("QUJD").value(), "ABC");
  EXPECT_FALSE(Base64Decode("QQ").has_value());
  EXPECT_FALSE(Base64Decode("Q===").has_value());
  EXPECT_FALSE(Base64Decode("QQ==QUJD").has_value());
  EXPECT_FALSE(Base64Decode("QUJD-_==").has_value());
}

TEST(Base64Test, AnyForm) {
  // "YR==" still decodes to "a": R is 17 where Q is 16, and that differing bit lies among the four
  // dropped.
  const std::pair<std::string_view, std::optional<std::string_view>> kCases[] = {
      {"YWJj", "abc"},    {"YWI", "ab"},       {"YWI=", "ab"},        {"YQ", "a"},
      {"YQ==", "a"},      {"YW Jj\n", "abc"},  {"\tYW\r\nJj", "abc"}, {"YR==", "a"},
      {"-_-_", "\xfb\xff\xbf"}, {"+/+/", "\xfb\xff\xbf"}, {"", ""},
      {"YQ=", std::nullopt},   {"YWJj=", std::nullopt}, {"YQ===", std::nullopt}, {"Y", std::nullopt},
      {"YW=I", std::nullopt},  {"+_", std::nullopt},    {"!!", std::nullopt},     {"YWJj====", std::nullopt},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64DecodeAnyForm(text), want);
  }
}

}  // namespace
}  // namespace base
