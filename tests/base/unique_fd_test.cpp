// The owners of unique_fd.h: TUniqueFd and TUniqueDir close what they own when it goes
// (destruction, Reset, a move over it) and never what they handed on.

#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace kevrin {
namespace {

bool IsOpen(int fd) {
  errno = 0;
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueDir, ClosesItsStreamWhenItGoesAndNotWhenItHandsItOn) {
  struct TCase {
    const char* what;
    // Ends the owner's hold on `dir` as the case says; the stream is open after it when
    // it was handed on to `kept`.
    std::function<void(TUniqueDir& dir, TUniqueDir& kept)> end;
    bool handed_on;
  };
  const TCase cases[] = {
      {"destroyed", [](TUniqueDir& dir, TUniqueDir&) { TUniqueDir gone(std::move(dir)); }, false},
      {"reset", [](TUniqueDir& dir, TUniqueDir&) { dir.Reset(); }, false},
      {"reset to another stream", [](TUniqueDir& dir, TUniqueDir&) { dir.Reset(::opendir("/")); },
       false},
      {"moved over", [](TUniqueDir& dir, TUniqueDir&) { dir = TUniqueDir(); }, false},
      {"moved away", [](TUniqueDir& dir, TUniqueDir& kept) { kept = std::move(dir); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TUniqueDir kept;
    {
      TUniqueDir dir(::opendir("."));
      ASSERT_TRUE(dir.Valid());
      const int fd = ::dirfd(dir.Get());
      ASSERT_TRUE(IsOpen(fd));
      c.end(dir, kept);
      EXPECT_EQ(IsOpen(fd), c.handed_on);
      EXPECT_EQ(kept.Valid(), c.handed_on);
      if (c.handed_on) {
        EXPECT_FALSE(dir.Valid());
        EXPECT_EQ(::dirfd(kept.Get()), fd);
      }
    }
    // The owner going out of scope afterwards closes nothing twice, and the one that
    // took the stream still holds it.
    if (c.handed_on) {
      EXPECT_NE(::readdir(kept.Get()), nullptr);
    }
  }
  EXPECT_FALSE(TUniqueDir().Valid());
  EXPECT_FALSE(TUniqueDir(::opendir("/no/such/folder/")).Valid());
}

TEST(UniqueDir, ClosesAtTheEndOfItsScope) {
  int fd = -1;
  {
    const TUniqueDir dir(::opendir("."));
    ASSERT_TRUE(dir.Valid());
    fd = ::dirfd(dir.Get());
    ASSERT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFd, ClosesAtTheEndOfItsScopeButNotWhatItReleased) {
  int fd = -1;
  {
    const TUniqueFd owned(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(owned.Valid());
    fd = owned.Get();
  }
  EXPECT_FALSE(IsOpen(fd));
  {
    TUniqueFd owned(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(owned.Valid());
    fd = owned.Release();
    EXPECT_FALSE(owned.Valid());
  }
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(TUniqueFd(fd).Close(), 0);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
}  // namespace kevrin
