#include "platform/SysUtils.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <clocale>
#include <gtest/gtest.h>
#include <regex>

using platform::StrToInt;

TEST(SysUtils, StrToIntAcceptsDecimalSignAndHex) {
  const std::pair<const char*, int32_t> cases[] = {
      {"25", 25},
      {"  25", 25},
      {"$19", 25},
      {"0x19", 25},
      {"-7", -7},
      {"+8", 8},
      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"65561", 65561},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(StrToInt(text), value) << text;
}

TEST(SysUtils, StrToIntRejectsAnythingElse) {
  for (const char* text :
       {"", "  ", "25 ", "2 5", "x25", "$", "0x", "12a", "2147483648", "$1FFFFFFFF"}) {
    try {
      StrToInt(text);
      FAIL() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
    }
  }
}

TEST(SysUtils, ExtractFileNameCutsOnlyAtSlash) {
  EXPECT_EQ(platform::ExtractFileName("/home/ann/report.pdf"), "report.pdf");
  EXPECT_EQ(platform::ExtractFileName("report.pdf"), "report.pdf");
  EXPECT_EQ(platform::ExtractFileName("dir/"), "");
  // Backslashes and colons are ordinary characters of a name here.
  EXPECT_EQ(platform::ExtractFileName("C:\\data\\report.pdf"), "C:\\data\\report.pdf");
  EXPECT_EQ(platform::ExtractFileName("/tmp/Meeting 10:30.txt"), "Meeting 10:30.txt");
  EXPECT_EQ(platform::ExtractFileName("/tmp/back\\slash.txt"), "back\\slash.txt");
}

TEST(SysUtils, FileExistsOnlyForRegularFiles) {
  TempDir dir;
  EXPECT_TRUE(platform::FileExists(dir.Write("a.txt", "x")));
  EXPECT_FALSE(platform::FileExists(dir.Path()));
  EXPECT_FALSE(platform::FileExists(dir.File("missing")));
  const std::string file = dir.Write("b.txt", "x");
  EXPECT_FALSE(platform::FileExists(file + std::string(1, '\0') + "junk"));
}

TEST(SysUtils, TimeAndDateTextsFollowTheLocale) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  EXPECT_TRUE(std::regex_match(platform::TimeText(), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(platform::DateText(), std::regex(R"(\d{1,2}/\d{1,2}/\d\d)")));
  std::setlocale(LC_TIME, saved.c_str());
}

TEST(SysUtils, WithoutALocaleDateFormTheDateReadsMonthDayYear) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  const auto date = [](int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return tm;
  };
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    if (!std::setlocale(LC_TIME, locale)) continue;
    EXPECT_EQ(platform::DateText(date(2026, 12, 5)), "12/5/26") << locale;
    EXPECT_EQ(platform::DateText(date(2001, 1, 9)), "1/9/01") << locale;
    EXPECT_EQ(platform::DateText(date(2010, 10, 31)), "10/31/10") << locale;
  }
  std::setlocale(LC_TIME, saved.c_str());
}

// The boundary's time text stays ASCII where the locale's is not.
TEST(SysUtils, AsciiTimeTextInEveryLocale) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  const std::string c = platform::AsciiTimeText();
  ASSERT_NE(std::setlocale(LC_TIME, "ja_JP.UTF-8"), nullptr)
      << "the ja_JP.UTF-8 locale is missing; scripts/install-deps generates it";
  const std::string ja = platform::AsciiTimeText();
  const std::string jaLog = platform::TimeText();
  std::setlocale(LC_TIME, saved.c_str());
  const std::regex digits(R"(\d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(c, digits)) << c;
  EXPECT_TRUE(std::regex_match(ja, digits)) << ja;
  EXPECT_NE(jaLog.find("\xE6\x99\x82"), std::string::npos) << jaLog; // the hour sign
}
