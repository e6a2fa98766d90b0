// Files made anew: never over a file or through a link that is there
// already, and gone again unless written whole.
#include "platform/NewFile.h"

#include "tests/support/FailureOf.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

// Of the three names, the first two are symbolic links (one to an existing file, one to a name not
// yet there) and the third is a plain file. Creating any of them must fail with EEXIST quoting the
// path, and afterwards the link target, the plain file and the dangling link's target must be as
// before.
TEST(NewFile, NeverOverwritesOrFollowsWhatIsThere) {
  TempDir dir, elsewhere;
  const std::string kept = elsewhere.Write("kept.txt", "kept");
  std::filesystem::create_symlink(kept, dir.File("link"));
  std::filesystem::create_symlink(elsewhere.File("made.txt"), dir.File("dangling"));
  dir.Write("there", "there");
  for (const char* name : {"link", "dangling", "there"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    EXPECT_EQ(FailureOf([&] { platform::NewFile file(path); }),
              "Cannot create " + path + ": " + std::strerror(EEXIST));
  }
  EXPECT_EQ(ReadFile(kept), "kept");
  // Had creation followed the dangling link, made.txt would now exist in the other folder.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("made.txt")));
  EXPECT_EQ(ReadFile(dir.File("there")), "there");
}

TEST(NewFile, StaysOnlyWhenFinished) {
  TempDir dir;
  {
    platform::NewFile file(dir.File("done"));
    file.Write("whole", 5);
    file.Finish();
  }
  {
    platform::NewFile file(dir.File("cut"));
    file.Write("half", 4);
  }
  EXPECT_EQ(ReadFile(dir.File("done")), "whole");
  EXPECT_FALSE(std::filesystem::exists(dir.File("cut")));
}

TEST(NewFile, AFullDiskFailsTheWriteAndLeavesNothing) {
  TempDir dir;
  // A 64 KiB disk under the folder; where it cannot be mounted, the test skips with the reason the
  // helper gives.
  SmallDisk disk(dir.Path(), 64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string path = dir.File("big");
  // The 1 MiB block cannot fit in 64 KiB, so Write or Finish must fail with ENOSPC, and the failed
  // file is gone afterwards.
  EXPECT_EQ(FailureOf([&] {
              platform::NewFile file(path);
              const std::string block(1 << 20, 'x');
              file.Write(block.data(), block.size());
              file.Finish();
            }),
            "Cannot write " + path + ": " + std::strerror(ENOSPC));
  EXPECT_FALSE(std::filesystem::exists(path));
}
