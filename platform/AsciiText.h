#pragma once
// ASCII character classes and case folding for protocol words, header
// names, keys and sections. These never fold bytes above 127: mail headers,
// POP3 commands and INI keys are case-insensitive in ASCII only. The
// Windows-1252 folding the user's rules need lives in UpperCase.h.

#include <string>
#include <string_view>

namespace pelmo {

inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline constexpr char AsciiUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equality and prefix tests without regard to ASCII case.
bool SameTextAscii(std::string_view a, std::string_view b);
bool StartsWithAscii(std::string_view text, std::string_view prefix);

}  // namespace pelmo
