/*
 * Holds one message of a folder whose file name follows from its position in the owning
 * collection. Every file access takes the collection's recursive lock, so a purge or renumber
 * cannot rename files between working out a name and opening it. The owner pointer is atomic
 * because the collection clears it from other threads. Each accessor reads the owner, locks it,
 * and for the reads and the delete checks again that the item still belongs to it. The free
 * FoldedText functions rebuild a message with its text parts decoded into the body, for reading
 * and re-filtering.
 */
#include "TolvarMessageItem.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "platform/Files.h"
#include "platform/TextLines.h"
#include "platform/TextSearch.h"
#include "protocol/ReceivedLines.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

// "%05d" is a minimum width: position 0 gives "00001.msg", and position 99999 gives "100000.msg".
// The 32-byte buffer holds any int.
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

// Without an owner, f runs unlocked on the item's last state. The mutex is recursive, so f may
// call GetFileName, which locks the same owner again through IndexOfItem.
template <class F>
auto TTolvarMessageItem::WithOwnerLocked(F&& f) const {
  auto* owner = Owner();
  if (!owner) return f();
  std::lock_guard lock(owner->mutex_);
  return f();
}

std::string TTolvarMessageItem::FileName() const {
  return WithOwnerLocked([&] { return fileName_; });
}

std::optional<TMailMessage> TTolvarMessageItem::ReadHeader() const {
  auto* owner = Owner();
  if (!owner) return std::nullopt;
  std::lock_guard lock(owner->mutex_);
  // The item may have been removed between reading the owner and taking its lock; only a lock
  // holder that still finds itself the owner may use the file.
  if (Owner() != owner) return std::nullopt;
  TMailMessage header;
  header.LoadFromFile(fileName_, true);
  return header;
}

std::optional<TTolvarMessageItem::TOpenedFile> TTolvarMessageItem::OpenStoredFile() const {
  auto* owner = Owner();
  if (!owner) return std::nullopt;
  std::lock_guard lock(owner->mutex_);
  if (Owner() != owner) return std::nullopt;
  TOpenedFile opened;
  opened.Name = fileName_;
  // The descriptor is opened while the lock is held, so it keeps the right file's bytes after
  // later renames. A failed open still returns a value, with an invalid File.
  opened.File = TFileDescriptor(::open(opened.Name.c_str(), O_RDONLY | O_CLOEXEC));
  return opened;
}

std::optional<std::string> TTolvarMessageItem::ReadStoredBytes() const {
  auto* owner = Owner();
  if (!owner) return std::nullopt;
  std::lock_guard lock(owner->mutex_);
  if (Owner() != owner || Deleted) return std::nullopt;
  return ReadFileChecked(GetFileName());
}

bool TTolvarMessageItem::MarkDeletedAndDeleteFile() {
  auto* owner = Owner();
  if (!owner) return false;
  std::lock_guard lock(owner->mutex_);
  // Checking Deleted under the lock means two callers cannot both delete the same item's file.
  if (Owner() != owner || Deleted) return false;
  Deleted = true;
  DeleteFileIfExists(GetFileName());
  // 0 rather than -1, so GetSize reports the removed file as empty without touching the disk
  // again.
  cachedSize_ = 0;
  return true;
}

// -1 means not yet measured. FileSize of a missing file is clamped to 0, and that 0 is cached as
// well.
std::int64_t TTolvarMessageItem::GetSize() {
  const std::int64_t cached = cachedSize_;
  if (cached != -1) return cached;
  const std::int64_t size = WithOwnerLocked([&] { return std::max<std::int64_t>(FileSize(GetFileName()), 0); });
  cachedSize_ = size;
  return size;
}

std::string TTolvarMessageItem::GetFoldedText() const {
  const auto bytes = WithOwnerLocked([&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  return FoldedText(*bytes);
}

std::string FoldedText(std::string_view stored) {
  TMailMessage m;
  m.LoadFromStoredText(stored);
  return FoldedText(m);
}

std::string FoldedText(const TMailMessage& m) {
  // The body is made anew: the preamble, the decoded lines of the text
  // parts and HTML attachments, then the other attachments as they came,
  // each under the message's own boundary. Both pieces are sized once up
  // front: a message of a few hundred kilobytes grown line by line would
  // be copied again and again.
  std::string body = m.Preamble();
  // The 1024 bytes of slack cover the CRLFs added per decoded line beyond the raw body's size.
  body.reserve(m.Body().size() + 1024);
  std::string kept;
  const TContentType type = m.ContentType();
  const std::string boundary = type.Type == "multipart" ? type.Param("boundary") : std::string();
  const auto parts = m.Parts();
  size_t keptSize = 0;
  // The 256 bytes per part allow for the boundary line, the part's header fields and the blank
  // line around each kept raw body.
  for (const auto& part : parts) keptSize += part.RawBody.size() + 256;
  kept.reserve(keptSize);
  for (const auto& part : parts) {
    // Text parts, and any part whose media type mentions text/html, are flattened to decoded lines
    // each ending in CRLF. Every other part is kept raw.
    if (part.Kind == TPartKind::Text || ContainsText(part.ContentType.MediaType(), "text/html")) {
      for (const auto& line : part.TextLines()) {
        body += line;
        body += "\r\n";
      }
    } else {
      // For a message that is not multipart, a kept part's raw body is appended without any
      // delimiter or fields.
      if (!boundary.empty()) {
        kept += "--";
        kept += boundary;
        kept += "\r\n";
        for (const auto& f : part.Fields) {
          kept += f.Text;
          kept += "\r\n";
        }
        kept += "\r\n";
      }
      kept += part.RawBody;
    }
  }
  // The closing "--boundary--" goes in only when some part was kept under a boundary.
  if (!kept.empty() && !boundary.empty()) kept += "--" + boundary + "--\r\n";
  body += kept;
  TMailMessage folded;
  // The header fields are copied unchanged; only the body is replaced.
  folded.Fields = m.Fields;
  folded.SetBody(body);
  return folded.SaveToStoredText();
}

std::string TTolvarMessageItem::GetAttachmentName() const {
  const auto bytes = WithOwnerLocked([&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  const auto lines = SplitMessageLines(*bytes);
  // The bound i + 1 < size guarantees that the line after the match exists. A match on the last
  // line is therefore never looked at.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!StartsWithText(lines[i], "Content-Disposition: attachment;")) continue;
    // Only the first such line counts, and only the line after it.
    const std::string_view next = lines[i + 1];
    const size_t at = FindText(next, "filename=");
    if (at == std::string_view::npos) return std::string();
    // 9 is the length of "filename=". For filename="a.pdf" the quoted text a.pdf is returned. An
    // unquoted value returns the rest of the line, and a value with no closing quote returns
    // everything after the opening one.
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
  const auto bytes = WithOwnerLocked([&] { return ReadFileBytes(GetFileName()); });
  if (!bytes) return std::string();
  TMailMessage m;
  m.LoadFromStoredText(*bytes);
  // The whole stored message is parsed so that CollectReceivedIps sees its lines, with the all
  // flag choosing the first line or every one.
  return CollectReceivedIps(m.Lines(), all);
}

}  // namespace pelmo
