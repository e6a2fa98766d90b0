// The desktop entry and the control file's MIME type, as the desktop reads
// them: desktop-file-validate on the entry, and a MIME database built by
// update-mime-database from the package file alone, so that a file
// manager's "Open with Farnpost" on a Farnpost.IN reaches the program.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

const std::string Source = FARNPOST_SOURCE_DIR;

// The value of a key of the desktop entry's main group.
std::string EntryValue(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

TEST(DesktopEntryTest, TheEntryIsValidAndOpensControlFiles) {
  const std::string desktop = Source + "/app/farnpost.desktop";
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/update-mime-database"})
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool
                                               << " is missing; scripts/install-deps "
                                                  "installs it";
  // Errors, warnings and hints alike are printed; a clean entry prints nothing.
  std::string validation;
  EXPECT_NO_THROW(validation = ChildProcess::Run(
                      {"/bin/sh", "-c", "exec desktop-file-validate \"$0\" 2>&1", desktop}));
  EXPECT_EQ(validation, "");

  const std::string entry = ReadFile(desktop);
  // The file the desktop hands over (%f) is the program's one argument.
  EXPECT_EQ(EntryValue(entry, "Exec"), "farnpost %f");
  EXPECT_EQ(EntryValue(entry, "MimeType"), "text/x-farnpost-control;");

  TempDir data;
  std::filesystem::create_directories(data.File("mime/packages"));
  std::filesystem::copy_file(Source + "/app/farnpost-mime.xml",
                             data.File("mime/packages/farnpost.xml"));
  EXPECT_NO_THROW(ChildProcess::Run(
      {"/bin/sh", "-c", "exec update-mime-database \"$0\" 2>&1", data.File("mime")}));
  // The exact name, letter case counted: farnpost.in is someone else's file.
  const std::string globs = ReadFile(data.File("mime/globs2"));
  EXPECT_NE(globs.find(":text/x-farnpost-control:Farnpost.IN:cs\n"), std::string::npos) << globs;
  EXPECT_NE(ReadFile(data.File("mime/subclasses")).find("text/x-farnpost-control text/plain"),
            std::string::npos);
}

} // namespace
