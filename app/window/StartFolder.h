// The folder the window runs in: the one named on its command line, or the
// one it was started in. A path to a control file names the control file's
// folder, so that a file manager's "Open with Farnpost" on a Farnpost.IN,
// or a desktop menu entry given one, runs where that file lies.
#pragma once

#include <string>

namespace startfolder {

// The usage line of the window's command line.
inline constexpr const char* Usage =
    "Usage: farnpost [--test ADDRESS [--test-count N]] [FOLDER or FOLDER/Farnpost.IN]";

// Makes the folder that the argument names the current folder. Returns an
// empty text on success, else why not, in words (the current folder is then
// left as it was).
std::string Enter(const std::string& argument);

} // namespace startfolder
