/*
 * Starts real system programs through TChildProcess and judges them by exit code and by the files
 * they leave. Wait gives the exit code, or no value when the time runs out. Output is read only
 * after Wait has returned, when the child has finished writing.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/errors.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  testkit::TTempFolder folder;
  TChildProcess::TSpawnOptions options;
  options.output_file = folder.Path() + "out.txt";
  // A shell would expand $HOME, * and the backquotes and end the command at the semicolon; echo
  // has to print them all literally.
  TChildProcess child("/bin/echo", {"a b", "$HOME", ";", "*", "`x`"}, options);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(testkit::ReadFile(options.output_file), "a b $HOME ; * `x`\n");
}

TEST(ChildProcess, ExitCodesAndWorkingFolder) {
  TChildProcess ok("/bin/true", {});
  EXPECT_EQ(ok.Wait(std::chrono::seconds(20)), 0);
  TChildProcess failing("/bin/false", {});
  EXPECT_EQ(failing.Wait(std::chrono::seconds(20)), 1);

  testkit::TTempFolder folder;
  TChildProcess::TSpawnOptions options;
  options.working_folder = folder.Path();
  // The name is relative, so the file lands in `folder` only if the child really started there.
  TChildProcess toucher("/usr/bin/touch", {"made-here"}, options);
  EXPECT_EQ(toucher.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(testkit::ReadFile(folder.Path() + "made-here"), "");
  EXPECT_TRUE(std::filesystem::exists(folder.Path() + "made-here"));
}

TEST(ChildProcess, WaitTimesOutAndKillEndsTheChild) {
  TChildProcess sleeper("/bin/sleep", {"60"});
  EXPECT_FALSE(sleeper.Wait(std::chrono::milliseconds(20)).has_value());
  sleeper.Kill();
  // A timed-out Wait leaves the child available for a later one. Death by a signal is reported as
  // 128 plus its number, so SIGKILL gives 137.
  EXPECT_EQ(sleeper.Wait(std::chrono::seconds(20)), 128 + 9);
}

// A descriptor this process left open without close-on-exec (as the database engine does
// with its files) does not reach the child.
TEST(ChildProcess, InheritsNoDescriptorButItsStandardOnes) {
  testkit::TTempFolder folder;
  const int fd = ::open((folder.Path() + "held").c_str(), O_CREAT | O_RDWR, 0600);
  // Numbers 0 to 2 are the standard descriptors, which the child does have, so the check needs a
  // higher one.
  ASSERT_GT(fd, 2);
  TChildProcess::TSpawnOptions options;
  options.output_file = folder.Path() + "out.txt";
  // /proc/self is the child's own entry; readlink exits with 1 when that descriptor does not exist
  // there.
  TChildProcess held("/usr/bin/readlink", {"/proc/self/fd/" + std::to_string(fd)}, options);
  EXPECT_EQ(held.Wait(std::chrono::seconds(20)), 1);
  // The counterpart: descriptor 1 resolves to the output file, which shows that the failure above
  // came from the missing descriptor and not from the method.
  TChildProcess standard("/usr/bin/readlink", {"/proc/self/fd/1"}, options);
  EXPECT_EQ(standard.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(testkit::ReadFile(options.output_file), options.output_file + "\n");
  ::close(fd);
}

TEST(ChildProcess, MissingProgramIsAClearError) {
  try {
    // The failure to execute must surface in the constructor, not later as an exit code of the
    // child.
    TChildProcess missing("/nonexistent/program", {});
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot start /nonexistent/program: No such file or directory");
  }
}

}  // namespace
}  // namespace kevrin
