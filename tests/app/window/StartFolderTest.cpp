// The window's one argument: the folder to run in, or the control file
// whose folder that is. Everything else is refused, and the current folder
// stays as it was.
#include "app/window/StartFolder.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(StartFolderTest, AFolderOrAControlFileNamesTheFolderToRunIn) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("sub/Farnpost.IN"));
  dir.Write("Farnpost.IN", "x\r\n");
  dir.Write("sub/other.txt", "x\r\n");
  std::filesystem::create_directories(dir.File("mail"));
  dir.Write("mail/Farnpost.IN", "x\r\n");
  const std::string saved = std::filesystem::current_path().string();

  struct Case {
    std::string argument;
    std::string folder; // where it runs; empty: refused
    std::string why;
  };
  const Case cases[] = {
      {dir.Path(), dir.Path(), ""},
      {dir.File("Farnpost.IN"), dir.Path(), ""},
      {"mail", dir.File("mail"), ""},
      {"mail/Farnpost.IN", dir.File("mail"), ""},
      {"Farnpost.IN", dir.Path(), ""},
      // A folder that happens to bear the control file's name is a folder.
      {dir.File("sub/Farnpost.IN"), dir.File("sub/Farnpost.IN"), ""},
      {dir.File("sub/other.txt"), "",
       dir.File("sub/other.txt") + " is not a folder or a file named Farnpost.IN"},
      {dir.File("gone"), "", "there is no folder or file " + dir.File("gone")},
      {dir.File("gone/Farnpost.IN"), "",
       "there is no folder or file " + dir.File("gone/Farnpost.IN")},
      {"", "", "the folder name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    std::filesystem::current_path(dir.Path());
    EXPECT_EQ(startfolder::Enter(c.argument), c.why);
    EXPECT_EQ(std::filesystem::current_path().string(), c.folder.empty() ? dir.Path() : c.folder);
  }
  std::filesystem::current_path(saved);
}

} // namespace
