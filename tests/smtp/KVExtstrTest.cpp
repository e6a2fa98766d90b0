/*
 * Tests TExStringList header lookup by the text before each line's colon, with case ignored, in
 * both unsorted and sorted lists, and the replace, append and remove cases of SetHeader.
 */
#include "smtp/KVExtstr.h"

#include <gtest/gtest.h>

TEST(ExStringList, IndexOfHeaderMatchesWholeNamePartIgnoringCase) {
  const TExStringList list{"From: <a@x>", "X-Mailer: m", "Subject : s", "NoColon",
                           "To: b",       "to: c",       ": empty"};
  // A name must equal the whole text before the colon: "Subject" misses "Subject : s" but "Subject
  // " finds it, "" finds ": empty", and "To" gives 4, the first of two matches.
  const std::pair<const char*, int32_t> cases[] = {
      {"x-mailer", 1}, {"FROM", 0}, {"Subject", -1}, {"Subject ", 2},     {"NoColon", -1},
      {"To", 4},       {"T", -1},   {"", 6},         {"X-Mailer: m", -1},
  };
  for (const auto& [name, index] : cases)
    EXPECT_EQ(list.IndexOfHeader(name), index) << name;
}

TEST(ExStringList, IndexOfHeaderBisectsASortedList) {
  TExStringList list{"Gamma: 3", "alpha: 1", "Delta: 4", "beta", "Epsilon: 5"};
  list.SetSorted(true); // alpha, beta, Delta, Epsilon, Gamma
  const std::pair<const char*, int32_t> cases[] = {
      {"ALPHA", 0},
      {"delta", 2},
      {"Epsilon", 3},
      {"gamma", 4},
      {"Charlie", -1},
      {"Zeta", -1},
      // A line without ":" has an empty name part in the bisection.
      {"beta", -1},
  };
  for (const auto& [name, index] : cases)
    EXPECT_EQ(list.IndexOfHeader(name), index) << name;

  TExStringList empty;
  empty.SetSorted(true);
  EXPECT_EQ(empty.IndexOfHeader("Alpha"), -1);
}

TEST(ExStringList, SetHeaderReplacesInPlaceAppendsOrRemoves) {
  TExStringList list{"From: <a@x>", "Subject: old", "Mime-Version: 1.0"};
  // Replacing keeps the line's place but writes the name as passed. An empty value removes the
  // line, or changes nothing when no line matches.
  list.SetHeader("subject", "new");
  EXPECT_EQ(list, (TExStringList{"From: <a@x>", "subject: new", "Mime-Version: 1.0"}));
  list.SetHeader("Date", "today");
  EXPECT_EQ(list,
            (TExStringList{"From: <a@x>", "subject: new", "Mime-Version: 1.0", "Date: today"}));
  list.SetHeader("Subject", "");
  EXPECT_EQ(list, (TExStringList{"From: <a@x>", "Mime-Version: 1.0", "Date: today"}));
  list.SetHeader("Reply-To", "");
  EXPECT_EQ(list, (TExStringList{"From: <a@x>", "Mime-Version: 1.0", "Date: today"}));
}
