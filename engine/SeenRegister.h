#pragma once
// The register of server messages an account has already examined: the
// CRC-32 of each retrieved header text, in the order first seen, kept in the
// account's "msgcrc" file as 4-byte little-endian keys.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pelmo {

// CRC-32 as IEEE 802.3 and zlib define it (reflected, preset and final
// complement). An empty text gives 0.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);

// The key of a message: the CRC-32 of its header text.
inline std::uint32_t MessageKey(std::string_view headerText) { return Crc32(headerText); }

// Safe to use from the fetch thread, a server session and the main thread at
// once. Lookups go through a hash set; the ordered list keeps the file order.
class TSeenRegister {
 public:
  bool IsSeen(std::uint32_t key) const;
  // Appends the key unless it is present.
  void MarkSeen(std::uint32_t key);
  void Clear();
  std::vector<std::uint32_t> Keys() const;
  size_t Count() const;

  // One key per whole 4-byte group; bytes after the last whole group are
  // ignored.
  void LoadBytes(std::string_view bytes);
  std::string SaveBytes() const;

  // A missing file gives an empty register.
  void LoadFromFile(const std::string& path);
  // Replaces the file atomically. Throws FileError.
  void SaveToFile(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> keys_;
  std::unordered_set<std::uint32_t> index_;
};

}  // namespace pelmo
