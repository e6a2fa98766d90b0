#include "app/window/StartFolder.h"

#include "app/mailing/ControlFile.h"
#include "platform/Sockets.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace startfolder {

namespace {

constexpr const char* ControlFileName = controlfile::FileName;

} // namespace

std::string Enter(const std::string& argument) {
  // An unset variable in a launcher ("$DIR"), not the current folder.
  if (argument.empty()) return "the folder name is empty";
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path path(argument);
  const fs::file_status status = fs::status(path, error);
  std::string folder;
  if (fs::is_directory(status)) {
    folder = argument;
  } else if (fs::is_regular_file(status) && path.filename() == ControlFileName) {
    folder = path.has_parent_path() ? path.parent_path().string() : ".";
  } else if (fs::exists(status)) {
    // Another file's folder would run whatever Farnpost.IN lies beside it,
    // not the file the user chose.
    return argument + " is not a folder or a file named " + ControlFileName;
  } else {
    return "there is no folder or file " + argument;
  }
  if (::chdir(folder.c_str()) != 0)
    return "cannot enter the folder " + folder + ": " + platform::SystemErrorText(errno);
  return {};
}

} // namespace startfolder
