#include "SeenRegister.h"

#include <array>
#include <optional>

#include "platform/Files.h"

namespace pelmo {

namespace {

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

std::string KeyFileBytes(std::uint32_t key) {
  std::string out(4, '\0');
  for (int b = 0; b < 4; ++b) out[static_cast<size_t>(b)] = static_cast<char>((key >> (8 * b)) & 0xFF);
  return out;
}

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  crc = ~crc;
  for (const char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool TSeenRegister::IsSeen(std::uint32_t key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) != 0;
}

void TSeenRegister::MarkSeen(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  if (index_.count(key)) return;
  if (!file_.empty()) AppendToFile(file_, KeyFileBytes(key));
  index_.insert(key);
  keys_.push_back(key);
}

void TSeenRegister::AttachFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  file_ = path;
  if (path.empty()) return;
  // A group cut short by a crash would shift every later key.
  const std::int64_t size = FileSize(path);
  if (size > 0 && size % 4 != 0) TruncateFile(path, size - size % 4);
}

void TSeenRegister::Sync() const {
  std::lock_guard lock(mutex_);
  if (!file_.empty()) SyncFile(file_);
}

void TSeenRegister::Clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  index_.clear();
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
