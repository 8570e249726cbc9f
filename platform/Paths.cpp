/*
 * Reads the running executable's path from the /proc/self/exe link and splits it at the last '/'
 * into folder and name; DataFilePath names data files after such a path.
 */
#include "Paths.h"

#include <unistd.h>

#include <climits>

#include "AsciiText.h"
#include "TextLines.h"

namespace pelmo {

namespace {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so only the n bytes it reports are kept; on failure the path
  // is "./pelmo" and the folder becomes "./".
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "./pelmo";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DataFilePath(const std::string& exePath, const std::string& extension) {
  std::string stem = exePath;
  if (stem.size() >= 4 && SameTextAscii(std::string_view(stem).substr(stem.size() - 4), ".exe"))
    stem.resize(stem.size() - 4);
  return stem + extension;
}

}  // namespace pelmo
