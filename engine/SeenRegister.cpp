/*
 * Keeps a set of 32-bit keys in memory and, once a file is attached, on disk as 4-byte groups
 * appended in order. Keys marked unsaved count for IsSeen but stay out of keys_ and the file until
 * Save takes them. MarkSeen and Save write the file before changing memory, so a throwing write
 * leaves the register as it was. Each member that reads or changes the key sets does so under
 * mutex_, and SaveBytesLocked relies on its caller holding it.
 */
#include "SeenRegister.h"

#include <array>
#include <optional>

#include "platform/Files.h"

namespace pelmo {

namespace {

// Slice-by-8: table k gives the CRC of a byte followed by k zero bytes, so
// eight bytes are folded in per step. A fetch takes the CRC of every
// message it stores.
using TCrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

TCrcTables MakeCrcTables() {
  TCrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

}  // namespace

std::string KeyFileBytes(std::uint32_t key) {
  std::string out(4, '\0');
  // Least significant byte first: 0x12345678 is stored as the bytes 0x78 0x56 0x34 0x12.
  for (int b = 0; b < 4; ++b) out[static_cast<size_t>(b)] = static_cast<char>((key >> (8 * b)) & 0xFF);
  return out;
}

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
  // Built once on first use; initialization of a function-local static is thread-safe, so
  // concurrent first calls share one table.
  static const TCrcTables t = MakeCrcTables();
  // The complement on entry and exit lets a CRC be continued: Crc32(b, Crc32(a)) equals the CRC of
  // a followed by b.
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // Little-endian assembly by hand: no alignment or byte-order assumption.
    const std::uint32_t lo = crc ^ (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    // The first four bytes, mixed with the running CRC, each have seven to four bytes after them
    // and take tables 7 to 4; the last four take tables 3 to 0.
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // Fewer than eight bytes remain; each is folded in with the single-byte table.
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool TSeenRegister::IsSeen(std::uint32_t key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) != 0;
}

void TSeenRegister::MarkSeen(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  // A key already present, whether unsaved or not, is left as it is.
  if (index_.count(key)) return;
  if (!file_.empty()) AppendToFile(file_, KeyFileBytes(key));
  index_.insert(key);
  keys_.push_back(key);
}

void TSeenRegister::MarkSeenUnsaved(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  if (index_.insert(key).second) unsaved_.insert(key);
}

void TSeenRegister::Save(const std::vector<std::uint32_t>& keys) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> adding;
  std::string bytes;
  std::unordered_set<std::uint32_t> taken;
  for (const std::uint32_t k : keys) {
    // Skips keys already saved and repeats within the list: for keys A, A, B with B saved, only A
    // is appended.
    if ((index_.count(k) && !unsaved_.count(k)) || !taken.insert(k).second) continue;
    adding.push_back(k);
    bytes += KeyFileBytes(k);
  }
  if (!file_.empty() && !bytes.empty()) AppendToFile(file_, bytes);
  for (const std::uint32_t k : adding) {
    unsaved_.erase(k);
    index_.insert(k);
    keys_.push_back(k);
  }
  // The file is synced even when no key was appended.
  if (!file_.empty()) SyncFile(file_);
}

bool TSeenRegister::IsSaved(std::uint32_t key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) && !unsaved_.count(key);
}

void TSeenRegister::ForgetUnsaved(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  if (unsaved_.erase(key)) index_.erase(key);
}

void TSeenRegister::AttachFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  file_ = path;
  if (path.empty()) return;
  // A group cut short by a crash would shift every later key.
  const std::int64_t size = FileSize(path);
  // A 10-byte file is cut to 8, dropping the two bytes of the broken group.
  if (size > 0 && size % 4 != 0) TruncateFile(path, size - size % 4);
}

void TSeenRegister::Sync() const {
  std::lock_guard lock(mutex_);
  if (!file_.empty()) SyncFile(file_);
}

void TSeenRegister::Clear() {
  // Only memory is cleared; the attached file keeps its keys and stays attached.
  std::lock_guard lock(mutex_);
  keys_.clear();
  index_.clear();
  unsaved_.clear();
}

std::vector<std::uint32_t> TSeenRegister::Keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

size_t TSeenRegister::Count() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

void TSeenRegister::LoadBytes(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  keys_.clear();
  index_.clear();
  unsaved_.clear();
  // Integer division drops a broken trailing group: 10 bytes give two keys.
  const size_t n = bytes.size() / 4;
  keys_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    // A file written by hand may repeat a key; the register keeps one.
    if (index_.insert(key).second) keys_.push_back(key);
  }
}

std::string TSeenRegister::SaveBytes() const {
  std::lock_guard lock(mutex_);
  return SaveBytesLocked();
}

std::string TSeenRegister::SaveBytesLocked() const {
  std::string out;
  // Unsaved keys are not in keys_, so the bytes hold only saved keys.
  out.reserve(keys_.size() * 4);
  for (const std::uint32_t k : keys_) out += KeyFileBytes(k);
  return out;
}

bool TSeenRegister::LoadFromFile(const std::string& path) {
  const bool there = FileExists(path);
  const std::optional<std::string> bytes = there ? ReadFileBytes(path) : std::nullopt;
  LoadBytes(bytes ? std::string_view(*bytes) : std::string_view());
  return !there || bytes.has_value();
}

void TSeenRegister::SaveToFile(const std::string& path) const {
  // Under the lock: a key appended meanwhile would be lost by the rename.
  std::lock_guard lock(mutex_);
  WriteFileAtomic(path, SaveBytesLocked());
}

}  // namespace pelmo
