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
// A key as the register's file holds it: 4 bytes, least significant first.
std::string KeyFileBytes(std::uint32_t key);

// Safe to use from the fetch thread, a server session and the main thread at
// once. Lookups go through a hash set; the ordered list keeps the file order.
class TSeenRegister {
 public:
  bool IsSeen(std::uint32_t key) const;
  // Appends the key unless it is present (and to the attached file).
  void MarkSeen(std::uint32_t key);
  // Seen from now on, in memory only: neither Keys, SaveBytes nor the file
  // hold the key until Save takes it.
  void MarkSeenUnsaved(std::uint32_t key);
  // Takes the keys that are unsaved or new into the register, appending
  // them in one write to the attached file, and flushes the file. Throws
  // TFileError; a key whose append failed stays as it was.
  void Save(const std::vector<std::uint32_t>& keys);
  // Whether the key is seen and not only in memory.
  bool IsSaved(std::uint32_t key) const;
  // Forgets a key marked unsaved; a saved key stays.
  void ForgetUnsaved(std::uint32_t key);
  void Clear();
  // The saved keys in register order.
  std::vector<std::uint32_t> Keys() const;
  size_t Count() const;

  // One key per whole 4-byte group; bytes after the last whole group are
  // ignored.
  void LoadBytes(std::string_view bytes);
  std::string SaveBytes() const;

  // A missing file gives an empty register. False when the file is there
  // but cannot be read (the register is then empty too).
  bool LoadFromFile(const std::string& path);
  // Replaces the file atomically. Throws TFileError.
  void SaveToFile(const std::string& path) const;

  // From now on every key that MarkSeen adds is also appended to the file
  // at once (the file must hold the register as it stands, as after
  // LoadFromFile or SaveToFile), so that a fetch cut at any moment keeps
  // what it has seen. A broken trailing group of the file is cut off. An
  // empty path detaches. MarkSeen then throws TFileError when the append
  // fails, and the key is not added.
  void AttachFile(const std::string& path);
  // Flushes the appended keys to the disk. Throws TFileError.
  void Sync() const;

 private:
  std::string SaveBytesLocked() const;

  mutable std::mutex mutex_;
  std::string file_;  // where MarkSeen appends; empty: memory only
  std::vector<std::uint32_t> keys_;
  std::unordered_set<std::uint32_t> index_;    // keys_ and unsaved_
  std::unordered_set<std::uint32_t> unsaved_;
};

}  // namespace pelmo
