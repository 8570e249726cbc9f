#include "TolvarMessageItem.h"

#include <cstdio>

#include "classify/HeaderAnalysis.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

std::string MessageFileName(int position) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05d.msg", position + 1);
  return buf;
}

TTolvarMessageItem::TTolvarMessageItem(TTolvarMessageCollection* owner)
    : owner_(owner), folderPath_(owner ? owner->FolderPath() : std::string()) {}

int TTolvarMessageItem::IndexOf() const {
  auto* owner = Owner();
  return owner ? owner->IndexOfItem(this) : -1;
}

std::string TTolvarMessageItem::GetFileName() const { return folderPath_ + MessageFileName(IndexOf()); }

std::string TTolvarMessageItem::FileName() const {
  auto* owner = Owner();
  if (!owner) return fileName_;
  std::lock_guard lock(owner->Mutex());
  return fileName_;
}

namespace {

// Runs f while the owner cannot rename or delete files, so that the name
// computed from the position is the file that f opens.
template <class F>
auto WithOwnerLocked(const TTolvarMessageItem& item, F&& f) {
  auto* owner = item.Owner();
  if (!owner) return f();
  std::lock_guard lock(owner->Mutex());
  return f();
}

}  // namespace

void TTolvarMessageItem::LoadMessage(bool headersOnly) {
  WithOwnerLocked(*this, [&] {
    const std::string name = GetFileName();
    if (FileExists(name)) Message.LoadFromFile(name, headersOnly);
  });
}

void TTolvarMessageItem::SaveMessage() {
  WithOwnerLocked(*this, [&] {
    const std::string name = GetFileName();
    Message.SaveToFile(name);
    fileName_ = name;
    cachedSize_ = -1;
  });
}

// Under the lock: a sizing of the folder may fall back on the message of an
// item whose file has gone.
void TTolvarMessageItem::ClearMessage() {
  WithOwnerLocked(*this, [&] { Message.Clear(); });
}

void TTolvarMessageItem::DeleteFile() {
  WithOwnerLocked(*this, [&] { DeleteFileIfExists(GetFileName()); });
}

std::optional<std::string> TTolvarMessageItem::ReadStoredBytes() const {
  auto* owner = Owner();
  if (!owner) return std::nullopt;
  std::lock_guard lock(owner->Mutex());
  if (Owner() != owner || Deleted) return std::nullopt;
  return ReadFileChecked(GetFileName());
}

bool TTolvarMessageItem::MarkDeletedAndDeleteFile() {
  auto* owner = Owner();
  if (!owner) return false;
  std::lock_guard lock(owner->Mutex());
  if (Owner() != owner || Deleted) return false;
  Deleted = true;
  DeleteFileIfExists(GetFileName());
  Message.Clear();
  cachedSize_ = 0;
  return true;
}

std::int64_t TTolvarMessageItem::GetSize() {
  const std::int64_t cached = cachedSize_;
  if (cached != -1) return cached;
  const std::int64_t size = WithOwnerLocked(*this, [&] {
    const std::int64_t onDisk = FileSize(GetFileName());
    return onDisk >= 0 ? onDisk : static_cast<std::int64_t>(Message.SaveToStoredText().size());
  });
  cachedSize_ = size;
  return size;
}

std::string TTolvarMessageItem::GetFoldedText() const {
  const auto bytes = WithOwnerLocked(*this, [&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  return FoldedText(*bytes);
}

std::string FoldedText(std::string_view stored) {
  TMailMessage m;  // decoded, so that the MIME parts come apart
  m.LoadFromStoredText(stored);
  std::vector<TMessagePart> kept;
  for (auto& part : m.Parts) {
    if (part.Kind == TPartKind::Text) {
      m.Body.insert(m.Body.end(), part.Body.begin(), part.Body.end());
    } else if (ContainsText(part.ContentType.MediaType(), "text/html")) {
      if (auto html = ReadFileBytes(part.StoredFile)) {
        for (const auto line : SplitMessageLines(*html)) m.Body.emplace_back(line);
      }
      DeleteFileIfExists(part.StoredFile);
    } else {
      kept.push_back(std::move(part));
    }
  }
  m.Parts = std::move(kept);
  return m.SaveToStoredText();
}

std::string TTolvarMessageItem::GetAttachmentName() const {
  const auto bytes = WithOwnerLocked(*this, [&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  const auto lines = SplitMessageLines(*bytes);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!StartsWithText(lines[i], "Content-Disposition: attachment;")) continue;
    // Only the first such line counts, and only the line after it.
    const std::string_view next = lines[i + 1];
    const size_t at = FindText(next, "filename=");
    if (at == std::string_view::npos) return std::string();
    std::string_view name = next.substr(at + 9);
    if (const size_t q = name.find('"'); q != std::string_view::npos) {
      name.remove_prefix(q + 1);
      name = name.substr(0, name.find('"'));
    }
    return std::string(name);
  }
  return std::string();
}

std::string TTolvarMessageItem::GetReceivedAddresses(bool all) const {
  const auto bytes = WithOwnerLocked(*this, [&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  TMailMessage m;
  m.RawMode = true;
  m.LoadFromStoredText(*bytes);
  return CollectReceivedIps(m.Lines(), all);
}

}  // namespace pelmo
