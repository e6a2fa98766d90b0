/*
 * Runs mime_parts.py through the shell on a message stored in a temporary folder and collects
 * everything it prints. Each tab-separated output line (part number, name, file name) becomes an
 * attachment whose bytes are read from the file of that number in the output folder.
 */
#include "tests/support/MimeParts.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

std::vector<MimeAttachment> ReadMimeAttachments(const std::string& message) {
  TempDir dir;
  const std::string path = dir.Write("message.eml", message);
  const std::string out = dir.File("parts");
  std::filesystem::create_directory(out);
  const std::string command = std::string(FARNPOST_SYSTEM_PYTHON) + " " + FARNPOST_SOURCE_DIR +
                              "/tests/support/mime_parts.py '" + path + "' '" + out + "'";
  std::string listing;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    listing.append(buffer, n);
  const int status = ::pclose(pipe);
  // A failing exit marks the test failed, but the listing is still parsed and returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mime_parts.py: " << listing;

  std::vector<MimeAttachment> attachments;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number;
    MimeAttachment attachment;
    std::getline(fields, number, '\t');
    std::getline(fields, attachment.Name, '\t');
    // Fields missing from a line leave their strings empty.
    std::getline(fields, attachment.FileName);
    attachment.Bytes = ReadFile(out + "/" + number);
    attachments.push_back(std::move(attachment));
  }
  return attachments;
}
