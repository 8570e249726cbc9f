#pragma once
// One process at a time on a folder: an exclusive advisory lock (flock) on a
// lock file inside it, held for the life of the object. The file carries the
// holder's process id, so that a refused taker can say who holds the folder.
//
// The lock belongs to the open file, not to the process: a second lock
// object in the same process is refused like another process, and the
// system drops the lock when its holder ends in any way (a crash or kill -9
// leaves no stale lock behind, only a stale id in the file, which the next
// holder overwrites).

#include <stdexcept>
#include <string>

namespace pelmo {

// The folder is held by someone else. HolderPid is 0 when the holder's id
// could not be read.
class TFolderInUse : public std::runtime_error {
 public:
  TFolderInUse(const std::string& folder, long holderPid);
  long HolderPid() const { return holderPid_; }

 private:
  long holderPid_;
};

class TFolderLock {
 public:
  // Takes the lock on folder + fileName (created 0600 when missing; the
  // folder must exist) and writes this process's id into the file, CR LF
  // ended. Throws TFolderInUse when it is held, TFileError when the file
  // cannot be opened or locked.
  TFolderLock(const std::string& folder, const std::string& fileName);
  // Empties the file and releases the lock. The file stays: removing it
  // would let a taker that opened it just before lock a file nobody else
  // can find any more.
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace pelmo
