// The type a file is declared with, from its name and its content.
#include "platform/FileTypes.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

template <std::size_t N> std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The first bytes by which the database knows these kinds of file.
const std::string kPdf =
    "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< >>\nendobj\ntrailer\n<< >>\n%%EOF\n";
const std::string kPng = Bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0");
const std::string kJpeg = Bytes("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0");
const std::string kBinary = Bytes("\x01\x02\x03\x00\xFE\xFD\x00\x07");

TEST(FileTypes, ByNameAndContent) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* type;
  } cases[] = {
      {dir.Write("notes.txt", "Hello\r\n"), "text/plain"},
      {dir.Write("report.pdf", kPdf), "application/pdf"},
      {dir.Write("photo.png", kPng), "image/png"},
      {dir.Write("photo.jpg", kJpeg), "image/jpeg"},
      // No name to go by: the content tells.
      {dir.Write("scan", kPdf), "application/pdf"},
      {dir.Write("picture", kPng), "image/png"},
      {dir.Write("letter", "Dear Ann,\nthe figures.\n"), "text/plain"},
      // Neither tells anything.
      {dir.Write("data", kBinary), "application/octet-stream"},
      {dir.Write("data.zz9", kBinary), "application/octet-stream"},
      // An empty file has no content to tell: its name still may.
      {dir.Write("empty.txt", ""), "text/plain"},
      {dir.Write("empty", ""), "application/octet-stream"},
      // Not opened: by name alone, and at once.
      {fifo, "text/plain"},
      {dir.File("missing.pdf"), "application/pdf"},
      {dir.Path(), "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::MediaTypeOfFile(c.path), c.type) << c.path;
}

} // namespace
