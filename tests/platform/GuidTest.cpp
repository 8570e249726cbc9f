/*
 * Tests NewGuidText over many calls. Each result must be 38 characters: a brace, 32 upper-case hex
 * digits split 8-4-4-4-12 by dashes, then a brace. It must also carry the version-4 and variant
 * digits. Four threads together generate 20000 values, which must all differ.
 */
#include "platform/Guid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelmo {
namespace {

TEST(NewGuidText, HasTheBracedUpperCaseVersion4Form) {
  for (int i = 0; i < 200; ++i) {
    const std::string g = NewGuidText();
    // 38 = 32 hex digits + 4 dashes + 2 braces.
    ASSERT_EQ(g.size(), 38u) << g;
    EXPECT_EQ(g.front(), '{') << g;
    EXPECT_EQ(g.back(), '}') << g;
    for (size_t k = 1; k < 37; ++k) {
      // Counting the opening brace as 0, the dashes sit at 9, 14, 19 and 24.
      if (k == 9 || k == 14 || k == 19 || k == 24)
        EXPECT_EQ(g[k], '-') << g;
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(g[k])) && !std::islower(static_cast<unsigned char>(g[k])))
            << g;
    }
    EXPECT_EQ(g[15], '4') << g;  // version
    // The variant bits 10xx allow only the leading hex digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(g[20]), std::string::npos) << g;  // variant
  }
}

TEST(NewGuidText, IsUniqueAcrossCallsAndThreads) {
  std::mutex m;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kEach = 5000;
  // Each thread collects into its own vector; the mutex guards only the final merge into the
  // shared set.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(NewGuidText());
      std::lock_guard lock(m);
      seen.insert(mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  // The set drops duplicates, so a size of exactly 4 * 5000 means every value was distinct.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace pelmo
