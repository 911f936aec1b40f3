#pragma once

// A small disk for the full-disk drills: a tmpfs mounted on a fresh folder for the life of
// the object (the tests run as root), and a filler file that takes its room.

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/temp_folder.h"

namespace kevrin::testkit {

// A tmpfs of `size` mounted on a fresh folder for the life of the object.
class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", folder_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TSmallDisk() {
    if (mounted_) ::umount2(folder_.Path().c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return folder_.Path(); }

  // Fills the disk up to `leave` bytes; returns whether it filled up.
  bool Fill(size_t leave = 0) {
    const int fd = ::open((Path() + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 1000000 && !full; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    }
    if (full && leave > 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      if (::ftruncate(fd,
                      size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) != 0)
        full = false;
    }
    ::close(fd);
    return full;
  }
  void Free() { ::unlink((Path() + "filler").c_str()); }

 private:
  TTempFolder folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace kevrin::testkit
