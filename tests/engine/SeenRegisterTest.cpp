#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/SeenRegister.h"
#include "support/TestSupport.h"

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

// The table-driven CRC against its bit-at-a-time definition, over every
// length up to a few 8-byte steps and every start within a step, so that
// each of the eight tables and the tail loop are used.
TEST(MessageKeyTest, EightBytesAtATimeMatchesTheBitwiseDefinition) {
  auto bitwise = [](std::string_view bytes) {
    std::uint32_t c = ~0u;
    for (const char ch : bytes) {
      c ^= static_cast<unsigned char>(ch);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::mt19937 rng(11);
  std::string data(96, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::string_view all(data);
  for (size_t start = 0; start < 8; ++start)
    for (size_t length = 0; length + start <= all.size(); ++length)
      ASSERT_EQ(Crc32(all.substr(start, length)), bitwise(all.substr(start, length))) << start << "+" << length;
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

// A key marked unsaved is seen at once, but neither the file nor the saved
// list holds it until Save, which appends each new key once, after the ones
// the file has; only an unsaved key can be forgotten.
TEST(SeenRegisterTest, UnsavedKeysReachTheFileOnlyWhenSaved) {
  test::TempDir dir;
  const std::string file = dir.Path() + "msgcrc";
  TSeenRegister reg;
  reg.LoadFromFile(file);
  reg.AttachFile(file);
  reg.MarkSeen(1);
  reg.MarkSeenUnsaved(2);
  reg.MarkSeenUnsaved(3);
  reg.MarkSeen(4);
  reg.MarkSeenUnsaved(4);  // saved already: stays saved
  EXPECT_TRUE(reg.IsSeen(2));
  EXPECT_FALSE(reg.IsSaved(2));
  EXPECT_TRUE(reg.IsSaved(4));
  EXPECT_EQ(reg.Keys(), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(test::ReadAll(file), KeyFileBytes(1) + KeyFileBytes(4));
  EXPECT_EQ(reg.SaveBytes(), test::ReadAll(file));

  reg.ForgetUnsaved(3);
  reg.ForgetUnsaved(1);
  EXPECT_FALSE(reg.IsSeen(3));
  EXPECT_TRUE(reg.IsSeen(1));

  reg.Save({2, 1, 5, 2});
  EXPECT_EQ(test::ReadAll(file), KeyFileBytes(1) + KeyFileBytes(4) + KeyFileBytes(2) + KeyFileBytes(5));
  EXPECT_EQ(reg.Keys(), (std::vector<std::uint32_t>{1, 4, 2, 5}));
  EXPECT_TRUE(reg.IsSaved(2));
  reg.ForgetUnsaved(2);
  EXPECT_TRUE(reg.IsSeen(2));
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
