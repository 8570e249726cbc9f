#pragma once
// One stored message: the numbered file "NNNNN.msg" in a folder, whose
// number is the item's position in its collection.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"
#include "protocol/MailMessage.h"

namespace pelmo {

class TTolvarMessageCollection;

class TTolvarMessageItem {
 public:
  explicit TTolvarMessageItem(TTolvarMessageCollection* owner);
  TTolvarMessageItem(const TTolvarMessageItem&) = delete;
  TTolvarMessageItem& operator=(const TTolvarMessageItem&) = delete;

  // The collection holding the item; null once it was removed from it.
  TTolvarMessageCollection* Owner() const { return owner_.load(); }
  const std::string& FolderPath() const { return folderPath_; }

  // Position in the collection, -1 when the item is no longer in it.
  int IndexOf() const;
  // Folder + number (position + 1, five digits at least) + ".msg".
  std::string GetFileName() const;
  // The file that currently holds the message.
  std::string FileName() const;

  // The header of the item's own file, read under the folder's lock so that
  // no purge renumbers the folder in between. Nothing when the item has left
  // its folder; an item marked deleted is still read. Throws TFileError when
  // the file is missing or cannot be read.
  std::optional<TMailMessage> ReadHeader() const;
  // The item's own file opened for reading under the folder's lock: the
  // descriptor keeps this message's bytes whatever the folder renames next.
  // Nothing when the item has left its folder; File is not valid when the
  // file cannot be opened.
  struct TOpenedFile {
    TFileDescriptor File;
    std::string Name;
  };
  std::optional<TOpenedFile> OpenStoredFile() const;

  // The bytes of the item's own file, read under the folder's lock so that
  // no purge renumbers the folder in between. Nothing when the item has left
  // its folder or is marked deleted. Throws TFileError (with the system's
  // reason) when the file is missing or cannot be read.
  std::optional<std::string> ReadStoredBytes() const;
  // For a message that was just copied elsewhere: marks the item deleted and
  // deletes its file at once, under the folder's lock, so that a crash from
  // here on cannot leave the message in both places. The item stays in the
  // list until the next purge, so positions stay as they are. False, with
  // nothing done, when the item has left its folder or was marked already.
  bool MarkDeletedAndDeleteFile();

  // Bytes of the stored file (terminator and dot-stuffing included); 0 when
  // the file is missing. Cached after the first call.
  std::int64_t GetSize();
  void SetDeleted(bool deleted) { Deleted = deleted; }

  // The message with its text parts (and HTML attachments) folded into the
  // body: what the user reads and what re-filtering judges.
  std::string GetFoldedText() const;
  // The file name of the first attachment, read from the line after the
  // first "Content-Disposition: attachment;" line; "" when there is none.
  std::string GetAttachmentName() const;
  // The bracketed addresses of the "Received: from " lines, comma-separated:
  // the first line only, or all of them.
  std::string GetReceivedAddresses(bool all) const;

  std::atomic<bool> Deleted{false};

 private:
  friend class TTolvarMessageCollection;

  // Runs f while the owner cannot rename or delete files, so that the name
  // computed from the position is the file that f opens.
  template <class F>
  auto WithOwnerLocked(F&& f) const;

  std::atomic<TTolvarMessageCollection*> owner_;
  const std::string folderPath_;
  std::string fileName_;                  // guarded by the owner's lock
  std::atomic<std::int64_t> cachedSize_{-1};
};

// "00001.msg" for position 0; six and more digits are written unpadded.
std::string MessageFileName(int position);

// GetFoldedText of the given stored bytes.
std::string FoldedText(std::string_view stored);
// The same of a message in hand: FoldedText(m.SaveToStoredText()), without
// writing the message out and reading it back.
std::string FoldedText(const TMailMessage& m);

}  // namespace pelmo
