// The one text layer of the Windows code: UTF-8 and UTF-16 both ways, strict where a setting must be
// valid Unicode, and the settings, process runner and spooler all going through it.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/windows/text.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

TEST(WindowsText, ConvertsBothWaysAndMarksWhatIsNotUnicode) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
    bool round_trips;  // utf16 is valid Unicode, so the strict conversion gives utf8 back
  } cases[] = {
      {"empty", "", L"", true},
      {"ascii", "Zebra ZD421", L"Zebra ZD421", true},
      {"two-byte", "Etikettendrucker B\xC3\xBC" "ro", L"Etikettendrucker B\u00FCro", true},
      {"three-byte", "\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA", L"\u6253\u5370\u673A", true},
      {"surrogate pair", "label \xF0\x9F\x8F\xB7", L"label \xD83C\xDFF7", true},
      {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
      // An unpaired surrogate: the lenient direction gives U+FFFD, the strict one nothing.
      {"unpaired surrogate", "x\xEF\xBF\xBDy", L"x\xD800y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
    if (c.round_trips) {
      EXPECT_EQ(to_utf16(c.utf8), c.utf16);
      EXPECT_EQ(to_utf8_strict(c.utf16), std::optional<std::string>(c.utf8));
    } else {
      EXPECT_EQ(to_utf8_strict(c.utf16), std::nullopt);
    }
  }
  // Bytes that are not UTF-8 reach Windows as U+FFFD, never as nothing.
  EXPECT_EQ(to_utf16("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(to_utf16("\xC3"), L"\uFFFD");
}

TEST(WindowsText, SettingsComeFromTheWideEnvironment) {
  {
    test::ScopedEnv value(L"CORVANE_TEST_SETTING", L"B\u00FCro \u6253\u5370");
    EXPECT_EQ(env_setting("CORVANE_TEST_SETTING"), std::optional<std::string>("B\xC3\xBCro \xE6\x89\x93\xE5\x8D\xB0"));
  }
  {
    test::ScopedEnv value(L"CORVANE_TEST_SETTING", L"bad \xDC00");
    EXPECT_EQ(env_setting("CORVANE_TEST_SETTING"), std::nullopt);
  }
  {
    test::ScopedEnv value(L"CORVANE_TEST_SETTING", nullptr);
    EXPECT_EQ(env_setting("CORVANE_TEST_SETTING"), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane
