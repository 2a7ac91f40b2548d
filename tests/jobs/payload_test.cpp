// Base64 payload decoding and format normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/jobs.hpp"

namespace corvane {
namespace {

struct Base64Case {
  std::string text;
  std::string bytes;    // expected bytes when `message` is empty
  std::string message;  // the decoder's message after "invalid base64: "
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class Base64 : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64, DecodesOrNamesTheFault) {
  const auto& c = GetParam();
  const auto decoded = decode_base64(c.text);
  if (c.message.empty()) {
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  } else {
    ASSERT_FALSE(decoded.ok()) << testing::PrintToString(*decoded);
    EXPECT_EQ(decoded.error(), "invalid base64: " + c.message);
  }
  // Decoded over its own text, as it stands alone and inside a request body, the same.
  for (const std::string prefix : {"", R"({"printer":"P","data_base64":")"}) {
    SCOPED_TRACE(prefix);
    std::string buffer = prefix + c.text + R"("})";
    const auto in_place = decode_base64_in_place(buffer, prefix.size(), c.text.size());
    if (c.message.empty()) {
      ASSERT_TRUE(in_place.ok()) << in_place.error();
      EXPECT_EQ(buffer, c.bytes);
    } else {
      ASSERT_FALSE(in_place.ok());
      EXPECT_EQ(in_place.error(), "invalid base64: " + c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Valid, Base64,
                         testing::Values(Base64Case{"QUJD", "ABC", ""}, Base64Case{"Xlha", "^XZ", ""},
                                         Base64Case{"", "", ""}, Base64Case{"QQ==", "A", ""},
                                         Base64Case{"QUI=", "AB", ""}, Base64Case{"QUJDRA==", "ABCD", ""},
                                         Base64Case{"Zm9vYmFy", "foobar", ""}, Base64Case{"Zm9vYmE=", "fooba", ""},
                                         Base64Case{"+/+/", "\xFB\xFF\xBF", ""}, Base64Case{"/w==", "\xFF", ""},
                                         Base64Case{"AP8QgA==", std::string("\x00\xFF\x10\x80", 4), ""},
                                         Base64Case{"VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==",
                                                    "The quick brown fox jumps over the lazy dog", ""}));

INSTANTIATE_TEST_SUITE_P(
    Refused, Base64,
    testing::Values(
        // Symbols are checked from the start; the first foreign byte is named by its value and offset.
        Base64Case{"QU=D", "", "Invalid symbol 61, offset 2."},
        Base64Case{"QUJD\n", "", "Invalid symbol 10, offset 4."},
        Base64Case{"QUJD\r\n", "", "Invalid symbol 13, offset 4."},
        Base64Case{" QUJD", "", "Invalid symbol 32, offset 0."},
        Base64Case{"QUJD QUJD\n", "", "Invalid symbol 32, offset 4."},
        Base64Case{"QUJ-", "", "Invalid symbol 45, offset 3."},
        Base64Case{"QUJ_", "", "Invalid symbol 95, offset 3."},
        Base64Case{"\xC3\xA9QUJD", "", "Invalid symbol 195, offset 0."},
        Base64Case{"QUJD\xFFQUJ", "", "Invalid symbol 255, offset 4."},
        // '=' where padding cannot stand: before the last group, or among its first two characters.
        Base64Case{"====", "", "Invalid symbol 61, offset 0."},
        Base64Case{"=", "", "Invalid symbol 61, offset 0."},
        Base64Case{"Q===", "", "Invalid symbol 61, offset 1."},
        Base64Case{"QQ==QUJD", "", "Invalid symbol 61, offset 2."},
        Base64Case{"QQ==QQ==", "", "Invalid symbol 61, offset 2."},
        Base64Case{"QUJD=", "", "Invalid symbol 61, offset 4."},
        Base64Case{"QUJDQ=", "", "Invalid symbol 61, offset 5."},
        Base64Case{"QUJD=\n", "", "Invalid symbol 61, offset 4."},
        Base64Case{"QQ===", "", "Invalid symbol 61, offset 2."},
        // Anything after padding reports the first '=', whatever the later byte is.
        Base64Case{"QQ=A", "", "Invalid symbol 61, offset 2."},
        Base64Case{"QQ=\n", "", "Invalid symbol 61, offset 2."},
        Base64Case{"QUJDQQ=-", "", "Invalid symbol 61, offset 6."},
        // One character over a whole group that is itself foreign is named before earlier faults.
        Base64Case{"QQ==\n", "", "Invalid symbol 10, offset 4."},
        Base64Case{"\nQUJ\n", "", "Invalid symbol 10, offset 4."},
        Base64Case{"QU=D-", "", "Invalid symbol 45, offset 4."},
        // ... but a '=' there is judged in order.
        Base64Case{"QU=D=", "", "Invalid symbol 61, offset 2."},
        // One symbol left over: the length of the whole text.
        Base64Case{"QUJDR", "", "Invalid input length: 5"},
        Base64Case{"Q", "", "Invalid input length: 1"},
        Base64Case{"QUJDQUJDQ", "", "Invalid input length: 9"},
        // Missing padding.
        Base64Case{"QUJ", "", "Invalid padding"}, Base64Case{"QQ", "", "Invalid padding"},
        Base64Case{"QQ=", "", "Invalid padding"}, Base64Case{"QUJDQQ", "", "Invalid padding"},
        // Padding is judged before the unused bits.
        Base64Case{"QR=", "", "Invalid padding"}, Base64Case{"QR", "", "Invalid padding"},
        // Unused bits of the last symbol must be zero.
        Base64Case{"QR==", "", "Invalid last symbol 82, offset 1."},
        Base64Case{"QUJ=", "", "Invalid last symbol 74, offset 2."},
        Base64Case{"QUJDQUJ=", "", "Invalid last symbol 74, offset 6."},
        Base64Case{"//==", "", "Invalid last symbol 47, offset 1."}));

TEST(Base64Bytes, EveryByteValueSurvives) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const auto decoded = decode_base64(
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJT"
      "VFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaan"
      "qKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
      "/P3+/w==");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, all);
}

struct FormatCase {
  std::string format;
  std::string normalised;  // "raw" or "document", or empty when refused
  std::string error;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << testing::PrintToString(c.format); }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, NormalisesOrQuotesTheLowerCasedText) {
  const auto& c = GetParam();
  const auto normalised = normalize_format(c.format);
  if (c.error.empty()) {
    ASSERT_TRUE(normalised.ok()) << normalised.error();
    EXPECT_EQ(*normalised, c.normalised);
  } else {
    ASSERT_FALSE(normalised.ok()) << *normalised;
    EXPECT_EQ(normalised.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Known, Format,
                         testing::Values(FormatCase{"raw", "raw", ""}, FormatCase{"RAW", "raw", ""},
                                         FormatCase{"rAw", "raw", ""}, FormatCase{"document", "document", ""},
                                         FormatCase{"DOCUMENT", "document", ""}, FormatCase{"pdf", "document", ""},
                                         FormatCase{"PDF", "document", ""}, FormatCase{"Png", "document", ""},
                                         FormatCase{"", "document", ""}));

INSTANTIATE_TEST_SUITE_P(
    Unknown, Format,
    testing::Values(FormatCase{"zpl", "", "unknown format 'zpl'"}, FormatCase{"ZPL", "", "unknown format 'zpl'"},
                    // No trimming: blanks and line breaks make the text unknown, and are quoted.
                    FormatCase{" raw", "", "unknown format ' raw'"}, FormatCase{"raw ", "", "unknown format 'raw '"},
                    FormatCase{"RAW\n", "", "unknown format 'raw\n'"},
                    FormatCase{"Text/Plain", "", "unknown format 'text/plain'"},
                    // Only ASCII letters change case; other bytes are kept as sent.
                    FormatCase{"\xC3\x89PL", "", "unknown format '\xC3\x89pl'"},
                    FormatCase{"\xC3\x89", "", "unknown format '\xC3\x89'"}));

}  // namespace
}  // namespace corvane
