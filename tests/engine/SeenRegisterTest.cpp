#include <gtest/gtest.h>

#include <thread>

#include "engine/SeenRegister.h"

namespace pelmo {
namespace {

TEST(MessageKeyTest, StandardCrc32) {
  EXPECT_EQ(MessageKey(""), 0u);
  EXPECT_EQ(MessageKey("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(MessageKey(std::string("\x00", 1)), 0xD202EF8Du);
  EXPECT_EQ(MessageKey("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Incremental use gives the one-pass result.
  EXPECT_EQ(Crc32("56789", Crc32("1234")), 0xCBF43926u);
}

TEST(SeenRegisterTest, KeepsFirstOrderWithoutDuplicatesAndRoundTrips) {
  TSeenRegister reg;
  for (std::uint32_t k : {7u, 3u, 7u, 0xFFFFFFFFu, 3u}) reg.MarkSeen(k);
  EXPECT_EQ(reg.Keys(), (std::vector<std::uint32_t>{7u, 3u, 0xFFFFFFFFu}));
  EXPECT_TRUE(reg.IsSeen(3u));
  EXPECT_FALSE(reg.IsSeen(4u));
  const std::string bytes = reg.SaveBytes();
  EXPECT_EQ(bytes, std::string("\x07\0\0\0\x03\0\0\0\xFF\xFF\xFF\xFF", 12));
  TSeenRegister back;
  back.LoadBytes(bytes + "\x01\x02");
  EXPECT_EQ(back.Keys(), reg.Keys());
  EXPECT_EQ(back.SaveBytes(), bytes);
}

TEST(SeenRegisterTest, ConcurrentMarkAndLookup) {
  TSeenRegister reg;
  std::thread writer([&] {
    for (std::uint32_t k = 0; k < 20000; ++k) reg.MarkSeen(k);
  });
  std::uint32_t found = 0;
  for (std::uint32_t k = 0; k < 20000; ++k) found += reg.IsSeen(k) ? 1 : 0;
  writer.join();
  EXPECT_LE(found, 20000u);
  EXPECT_EQ(reg.Count(), 20000u);
}

}  // namespace
}  // namespace pelmo
