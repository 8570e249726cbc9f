/*
 * Makes a random version-4 GUID as upper-case hex text in braces; each thread seeds its own
 * generator once, from four random_device draws.
 */
#include "Guid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace pelmo {

std::string NewGuidText() {
  static thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<std::uint8_t, 16> b{};
  // Two 64-bit draws fill the 16 bytes, lowest byte first.
  for (size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t v = rng();
    for (size_t j = 0; j < 8; ++j, v >>= 8) b[i + j] = static_cast<std::uint8_t>(v);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, four dashes and two braces make 38 characters, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace pelmo
