#pragma once
// Single-byte upper-casing of the Windows-1252 code page. Case-insensitive
// searches in classification compare bytes through this one table, so the
// accented Latin letters fold the way the user's rules expect.

#include <array>
#include <string>
#include <string_view>

namespace pelmo {

// The 256-entry table, built once on first use (thread-safe).
const std::array<unsigned char, 256>& UpperTable();

inline char UpperByte(char c) {
  return static_cast<char>(UpperTable()[static_cast<unsigned char>(c)]);
}

// A copy of text passed byte by byte through UpperTable().
std::string UpperText(std::string_view text);

}  // namespace pelmo
