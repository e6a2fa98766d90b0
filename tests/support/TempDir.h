// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // The full path of a name inside the folder.
  std::string File(std::string_view name) const;
  // Writes bytes to a file inside the folder and returns its full path.
  std::string Write(std::string_view name, std::string_view bytes) const;

private:
  std::string path_;
};

// Reads a whole file; an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
