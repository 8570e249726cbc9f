#include "UpperCase.h"

namespace pelmo {

namespace {

std::array<unsigned char, 256> BuildUpperTable() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 'A');
  // Windows-1252 lower-case letters outside ASCII and their capitals.
  t[0x9A] = 0x8A;  // s caron
  t[0x9C] = 0x8C;  // oe ligature
  t[0x9E] = 0x8E;  // z caron
  t[0xFF] = 0x9F;  // y diaeresis
  // a grave .. thorn, except the division sign; sharp s (0xDF) and micro
  // sign (0xB5) have no capital in this code page and stay as they are.
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) t[c] = static_cast<unsigned char>(c - 0x20);
  return t;
}

}  // namespace

const std::array<unsigned char, 256>& UpperTable() {
  static const std::array<unsigned char, 256> table = BuildUpperTable();
  return table;
}

std::string UpperText(std::string_view text) {
  const auto& t = UpperTable();
  std::string out(text);
  for (char& c : out) c = static_cast<char>(t[static_cast<unsigned char>(c)]);
  return out;
}

}  // namespace pelmo
