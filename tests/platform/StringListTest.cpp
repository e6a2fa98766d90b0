/*
 * Tests the string list: order and duplicates are kept, bad indices raise EListError naming the
 * index, and assignment copies lines but not the sorted mode. A sorted list places new lines by
 * case-insensitive order and finds them the same way.
 */
#include "platform/StringList.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

TEST(StringList, KeepsOrderAndDuplicates) {
  TStringList list;
  list.Add("b");
  list.Add("a");
  list.Add("b");
  list.Insert(0, "first");
  // Before this the list is first, b, a, b; deleting index 2 removes "a".
  list.Delete(2);
  EXPECT_EQ(list, (TStringList{"first", "b", "b"}));
  // Text ends every line with CR LF, the last line too.
  EXPECT_EQ(list.Text(), "first\r\nb\r\nb\r\n");
}

TEST(StringList, MissingIndexRaisesListError) {
  TStringList list{"only"};
  for (int index : {-1, 1, 7}) {
    try {
      (void)list[index];
      FAIL() << "no error for index " << index;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
  EXPECT_THROW(list.Put(1, "x"), EListError);
  EXPECT_THROW(list.Delete(1), EListError);
  // Inserting at the count appends.
  list.Insert(1, "end");
  EXPECT_EQ(list, (TStringList{"only", "end"}));
  // With two lines, index 2 would append, but 3 is past the count and raises.
  EXPECT_THROW(list.Insert(3, "beyond"), EListError);
}

TEST(StringList, AssignCopiesLinesNotIdentity) {
  TStringList source{"one", "two"};
  TStringList target{"old"};
  target = source;
  source.Add("three");
  EXPECT_EQ(target, (TStringList{"one", "two"}));
}

TEST(StringList, AssignKeepsTheTargetsSortedMode) {
  TStringList sorted{"b", "a"};
  sorted.SetSorted(true);
  TStringList plain;
  // The unsorted target takes the lines in the source's sorted order, but stays unsorted, so "0"
  // is added at the end; in the second case the sorted target sorts what it is given.
  plain = sorted;
  plain.Add("0");
  EXPECT_EQ(plain, (TStringList{"a", "b", "0"}));

  TStringList target;
  target.SetSorted(true);
  target = TStringList{"z", "y"};
  EXPECT_EQ(target, (TStringList{"y", "z"}));
}

TEST(StringList, SortedModeInsertsInPlaceIgnoringCase) {
  TStringList list{"b", "C"};
  list.SetSorted(true);
  // Ignoring case, "B2" falls after "b" and before "C", and IndexOf("c") finds "C" at 3.
  list.Add("a");
  list.Add("B2");
  EXPECT_EQ(list, (TStringList{"a", "b", "B2", "C"}));
  EXPECT_EQ(list.IndexOf("c"), 3);
  EXPECT_EQ(list.IndexOf("d"), -1);
}
