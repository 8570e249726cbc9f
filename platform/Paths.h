#pragma once
// Where the program's files live: one base folder (by default the folder of
// the executable) and the executable's name, from which the global data files
// are named.

#include <string>

namespace pelmo {

// The folder of the running executable, ending in '/'.
std::string ExecutableFolder();

// The file name of the running executable, without its folder.
std::string ExecutableName();

// The path of a data file named after the executable: one trailing ".exe"
// (any case) is removed and the extension (".ini", ".fil", ".log") added.
// A ".exe" anywhere else in the path is left alone, so the data file can
// never be the executable itself.
std::string DataFilePath(const std::string& exePath, const std::string& extension);

}  // namespace pelmo
