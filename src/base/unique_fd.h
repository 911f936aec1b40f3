#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

namespace kevrin {

// Owns one file descriptor and closes it on destruction.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and returns the result of close(), for writers that must know it.
  int Close() { return ::close(std::exchange(fd_, -1)); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owns one directory stream (opendir, fdopendir) and closes it on destruction.
class TUniqueDir {
 public:
  TUniqueDir() = default;
  explicit TUniqueDir(DIR* dir) : dir_(dir) {}
  ~TUniqueDir() { Reset(); }
  TUniqueDir(TUniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  TUniqueDir& operator=(TUniqueDir&& other) noexcept {
    if (this != &other) {
      Reset();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  TUniqueDir(const TUniqueDir&) = delete;
  TUniqueDir& operator=(const TUniqueDir&) = delete;

  DIR* Get() const { return dir_; }
  bool Valid() const { return dir_ != nullptr; }
  void Reset(DIR* dir = nullptr) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = dir;
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace kevrin
