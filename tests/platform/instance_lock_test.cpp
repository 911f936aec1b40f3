/*
 * Checks that at most one TInstanceLock can hold a home folder at a time and that a refusal says
 * who holds it. RefusalOf makes a second attempt against the current holder and turns the outcome
 * into a string, so the tests compare either the exact error text or "taken". The holder is first
 * an object in this same process, then a forked child that gets killed. The last test covers paths
 * on which the lock must not be taken at all.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/errors.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

// A lock that does get taken lives only inside the try block, so it is released before "taken" is
// returned and the caller can probe again.
std::string RefusalOf(const std::string& folder, const std::string& pid_file) {
  try {
    TInstanceLock second(folder, pid_file);
  } catch (const Exception& e) {
    return e.what();
  }
  return "taken";
}

TEST(InstanceLock, OneHolderPerFolderWhateverHappensToTheFiles) {
  testkit::TTempFolder home;
  const std::string pid_file = home.Path() + "kevrin-service.lock";
  auto first = std::make_unique<TInstanceLock>(home.Path(), pid_file);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(testkit::ReadFile(pid_file), pid + "\n");

  struct TCase {
    const char* what;
    std::function<void()> change;
    std::string refusal;
  };
  // The changes add up: each case starts from what the one before left, while `first` holds the
  // lock throughout. The PID is read back from the lock file, so once that file is gone or holds
  // "junk" the refusal says "PID unknown" but still stands.
  const TCase cases[] = {
      {"as it is", [] {},
       "Another kevrin-service process (PID " + pid + ") is running in " + home.Path()},
      {"lock file removed", [&] { std::filesystem::remove(pid_file); },
       "Another kevrin-service process (PID unknown) is running in " + home.Path()},
      {"lock file replaced", [&] { testkit::WriteFile(pid_file, "junk"); },
       "Another kevrin-service process (PID unknown) is running in " + home.Path()},
      {"socket and everything else removed",
       [&] {
         for (const auto& entry : std::filesystem::directory_iterator(home.Path())) {
           std::filesystem::remove_all(entry.path());
         }
       },
       "Another kevrin-service process (PID unknown) is running in " + home.Path()},
  };
  for (const TCase& c : cases) {
    c.change();
    EXPECT_EQ(RefusalOf(home.Path(), pid_file), c.refusal) << c.what;
  }
  first.reset();
  EXPECT_EQ(RefusalOf(home.Path(), pid_file), "taken");
  // The last change emptied the folder, so this text was written anew by the probe above; the file
  // also outlives the release of the lock.
  EXPECT_EQ(testkit::ReadFile(pid_file), pid + "\n");
}

TEST(InstanceLock, TheKernelReleasesTheLockWithAKilledHolder) {
  testkit::TTempFolder home;
  const std::string pid_file = home.Path() + "kevrin-service.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TInstanceLock lock(home.Path(), pid_file);
    // The byte goes out only after the constructor returned, so the parent's blocking read cannot
    // finish before the child holds the lock.
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(RefusalOf(home.Path(), pid_file), "Another kevrin-service process (PID " +
                                                  std::to_string(child) + ") is running in " +
                                                  home.Path());
  ::kill(child, SIGKILL);
  // SIGKILL runs no destructor in the child, so only the kernel can free the lock. Waiting for the
  // child to end keeps the next probe from racing with its exit.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(RefusalOf(home.Path(), pid_file), "taken");
}

TEST(InstanceLock, APlantedLinkOrAMissingFolderIsRefused) {
  testkit::TTempFolder home;
  testkit::TTempFolder elsewhere;
  const std::string pid_file = home.Path() + "kevrin-service.lock";
  std::filesystem::create_symlink(elsewhere.Path() + "target", pid_file);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(RefusalOf(home.Path(), pid_file).rfind("Cannot write the lock file " + pid_file, 0),
            0u);
  // The link dangles, so a write that followed it would have created the target.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "target"));
  EXPECT_EQ(RefusalOf(home.Path() + "missing/", pid_file)
                .rfind("Cannot open the home folder " + home.Path() + "missing/", 0),
            0u);
}

}  // namespace
}  // namespace kevrin
