/*
 * Tests the system helpers: the grammar and error text of StrToInt, ExtractFileName, which cuts
 * only at "/", FileExists, which holds for regular files only, and the time and date texts under
 * different locales and time zones. Locale and TZ belong to the whole process, so each test that
 * changes them saves the old value first and puts it back at the end.
 */
#include "platform/SysUtils.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>

using platform::StrToInt;

TEST(SysUtils, StrToIntAcceptsDecimalSignAndHex) {
  // "$19" and "0x19" are hexadecimal for 25. "$FFFFFFFF" takes all 32 bits as they stand and gives
  // -1, while decimal text must stay within the int32 range.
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
  // These include a trailing blank, a blank between digits, a prefix with no digits, one past
  // INT32_MAX and a 33-bit hexadecimal value. Each error quotes the text exactly, even an empty
  // one.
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
  // A trailing slash leaves an empty name.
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
  // The part before the NUL names an existing file, but the whole string does not, so the answer
  // is false.
  EXPECT_FALSE(platform::FileExists(file + std::string(1, '\0') + "junk"));
}

TEST(SysUtils, TimeAndDateTextsFollowTheLocale) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  // The clock moves, so only the form is checked: two-digit hours, minutes and seconds, and a
  // month/day/two-digit-year date.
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
    // A locale that is not installed is skipped.
    if (!std::setlocale(LC_TIME, locale)) continue;
    // The month and day have no leading zeros and the year has two digits: month 1, day 9 of 2001
    // reads 1/9/01.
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
  // Unlike the locale loop above, a missing ja_JP.UTF-8 fails this test rather than skipping it.
  ASSERT_NE(std::setlocale(LC_TIME, "ja_JP.UTF-8"), nullptr)
      << "the ja_JP.UTF-8 locale is missing; scripts/install-deps generates it";
  const std::string ja = platform::AsciiTimeText();
  const std::string jaLog = platform::TimeText();
  // The locale is restored before the checks, because the failure messages print only strings that
  // were already taken.
  std::setlocale(LC_TIME, saved.c_str());
  const std::regex digits(R"(\d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(c, digits)) << c;
  EXPECT_TRUE(std::regex_match(ja, digits)) << ja;
  EXPECT_NE(jaLog.find("\xE6\x99\x82"), std::string::npos) << jaLog; // the hour sign
}

// The date of a mail reads the same in every locale and carries the local
// offset, also where it is not whole hours or changes with the season. The
// zones are POSIX rules, which need no time zone database.
TEST(SysUtils, MailDateTextIsLocalTimeWithItsOffsetInEveryLocale) {
  const char* savedZone = std::getenv("TZ");
  // Copied, because the later setenv may change what the pointer from getenv shows.
  const std::string zone = savedZone ? savedZone : "";
  const std::string savedLocale = std::setlocale(LC_TIME, nullptr);
  const std::time_t winter = 1797339787; // 2026-12-15 13:03:07 UTC
  // 150 days earlier falls in northern summer, where the CET and NST rules use daylight time, at
  // the same UTC clock time.
  const std::time_t summer = winter - 150 * 86400;
  const struct {
    const char* zone;
    const char* winter;
    const char* summer;
  } cases[] = {
      {"UTC0", "Tue, 15 Dec 2026 13:03:07 +0000", "Sat, 18 Jul 2026 13:03:07 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Tue, 15 Dec 2026 14:03:07 +0100",
       "Sat, 18 Jul 2026 15:03:07 +0200"},
      {"IST-5:30", "Tue, 15 Dec 2026 18:33:07 +0530", "Sat, 18 Jul 2026 18:33:07 +0530"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "Tue, 15 Dec 2026 09:33:07 -0330",
       "Sat, 18 Jul 2026 10:33:07 -0230"},
      // The date changes with the offset, and so does the day's name.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "Wed, 16 Dec 2026 02:48:07 +1345",
       "Sun, 19 Jul 2026 01:48:07 +1245"},
  };
  for (const char* locale : {"C", "ja_JP.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_TIME, locale), nullptr) << locale;
    for (const auto& c : cases) {
      ::setenv("TZ", c.zone, 1);
      ::tzset();
      EXPECT_EQ(platform::MailDateText(winter), c.winter) << c.zone << " " << locale;
      EXPECT_EQ(platform::MailDateText(summer), c.summer) << c.zone << " " << locale;
    }
  }
  // Where TZ was not set at all, it is removed rather than set to an empty value.
  if (savedZone)
    ::setenv("TZ", zone.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  std::setlocale(LC_TIME, savedLocale.c_str());
}
