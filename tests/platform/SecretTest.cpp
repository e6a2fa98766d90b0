// Secrets in memory of their own: out of core files, wiped when dropped.
#include "platform/Secret.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The VmFlags line of the mapping that holds the address, from /proc/self/smaps.
std::string FlagsOfMappingAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

} // namespace

TEST(Secret, LivesInPagesThatNoCoreFileHolds) {
  platform::Secret secret("marker-password-5e1f");
  ASSERT_NE(secret.Memory(), nullptr);
  const std::string flags = FlagsOfMappingAt(secret.Memory());
  ASSERT_FALSE(flags.empty());
  // "dd": do not dump; "dc": do not copy into a forked child.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  EXPECT_NE(flags.find(" dc"), std::string::npos) << flags;
}

TEST(Secret, GrowsMovesAndWipesWhatItDrops) {
  platform::Secret secret;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    secret.Append("abc");
    expected += "abc";
  }
  EXPECT_EQ(secret.View(), expected);
  platform::Secret moved = std::move(secret);
  EXPECT_TRUE(secret.Empty());
  EXPECT_EQ(moved.View(), expected);

  const char* bytes = moved.View().data();
  moved.Shrink(3);
  EXPECT_EQ(moved.View(), "abc");
  // The dropped bytes are zero where they were; the memory is still ours.
  EXPECT_EQ(std::string(bytes + 3, 6), std::string(6, '\0'));
  moved.Clear();
  EXPECT_EQ(std::string(bytes, 3), std::string(3, '\0'));

  platform::Secret copy = platform::Secret("xyz").Copy();
  char* room = copy.Reserve(2);
  room[0] = '1';
  room[1] = '2';
  copy.Commit(2);
  EXPECT_EQ(copy.View(), "xyz12");
}
