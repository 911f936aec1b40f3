// The Debian package: built with CPack from this build tree, then read back with dpkg-deb
// (never installed on this machine).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;

using TRun = testkit::TProgramRun;

class PackageTest : public ::testing::Test {
 protected:
  // Runs `program` to its end (bounded) and collects its output.
  TRun Run(const std::string& program, const std::vector<std::string>& args) {
    return testkit::RunProgram(program, args, std::chrono::seconds(240), scratch_.Path());
  }

  // Builds the package once per test into the scratch folder; returns its path or "".
  std::string BuildPackage() {
    const TRun cpack =
        Run("/usr/bin/cpack", {"--config", std::string(KEVRIN_BINARY_DIR) + "/CPackConfig.cmake",
                               "-B", scratch_.Path() + "deb"});
    EXPECT_EQ(cpack.exit_code, 0) << cpack.out << cpack.err;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path() + "deb")) {
      if (entry.path().extension() == ".deb") return entry.path().string();
    }
    ADD_FAILURE() << "no .deb made:\n" << cpack.out << cpack.err;
    return "";
  }

  // The line of `dpkg-deb -c` that lists `path` ("./opt/..."), or "".
  static std::string ListingLine(const std::string& listing, const std::string& path) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" " + path);
      if (at != std::string::npos && (at + 1 + path.size() == line.size() ||
                                      line.compare(at + 1 + path.size(), 4, " -> ") == 0))
        return line;
    }
    return "";
  }

  testkit::TTempFolder scratch_;
};

TEST_F(PackageTest, HoldsTheBinaryUnitPrivateSettingsAndReadme) {
  const std::string deb = BuildPackage();
  ASSERT_FALSE(deb.empty());
  EXPECT_NE(deb.find("kevrin-service_"), std::string::npos) << deb;

  const TRun info = Run("/usr/bin/dpkg-deb", {"-I", deb});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  for (const char* field :
       {" Package: kevrin-service\n", " Architecture: ", " Depends: ", "libfbclient2", "libcurl4",
        " postinst ", " prerm ", " postrm ", " conffiles "}) {
    EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
  }

  const TRun contents = Run("/usr/bin/dpkg-deb", {"-c", deb});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  const struct {
    const char* path;
    const char* mode;  // the listing's first column
  } files[] = {
      {"./opt/kevrin-service/kevrin-service", "-rwxr-xr-x root/root"},
      {"./opt/kevrin-service/kevrin-service.ini", "-rw------- root/root"},
      {"./lib/systemd/system/kevrin-service.service", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kevrin-service/README.md", "-rw-r--r-- root/root"},
      {"./usr/bin/kevrin-service", "lrwxrwxrwx root/root"},
  };
  for (const auto& file : files) {
    const std::string line = ListingLine(contents.out, file.path);
    EXPECT_EQ(line.rfind(file.mode, 0), 0u) << file.path << "\n" << contents.out;
  }
  EXPECT_NE(ListingLine(contents.out, "./usr/bin/kevrin-service")
                .find("-> /opt/kevrin-service/kevrin-service"),
            std::string::npos);

  // Unpacked into a scratch folder: the files themselves.
  const std::string root = scratch_.Path() + "root";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-x", deb, root}).exit_code, 0);
  const std::string unit = ReadFile(root + "/lib/systemd/system/kevrin-service.service");
  for (const char* line :
       {"\nExecStart=/opt/kevrin-service/kevrin-service\n",
        "\nReadWritePaths=-/opt/kevrin-service/ -/opt/Orvenda/LorvanXP2/Data/ "
        "-/opt/kevrin-service/Archives/ -/opt/kevrin-service/KevrinNomObjectData/\n",
        "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n", "\nUMask=0077\n",
        "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  const std::string ini = ReadFile(root + "/opt/kevrin-service/kevrin-service.ini");
  for (const char* line :
       {"\n[Main]\n", "\nDataBaseHost=127.0.0.1\n", "\nRarFilesDir=/opt/kevrin-service/Archives/\n",
        "\nBlockStandardReplType=1\n", "\nReplicatorPassword=\n"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  }
  EXPECT_EQ(ini.find("NomSyncCheckPeriodInMins="), std::string::npos);

  // The packaged binary runs and shows its usage.
  const TRun help = Run(root + "/opt/kevrin-service/kevrin-service", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: kevrin-service ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("kevrin-service CHECK"), std::string::npos) << help.out;

  // The maintainer scripts: INSTALL after unpacking, UNINSTALL before removal; valid shell.
  const std::string control = scratch_.Path() + "control";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-e", deb, control}).exit_code, 0);
  EXPECT_NE(ReadFile(control + "/postinst").find("/opt/kevrin-service/kevrin-service -install"),
            std::string::npos);
  EXPECT_NE(ReadFile(control + "/prerm").find("/opt/kevrin-service/kevrin-service -uninstall"),
            std::string::npos);
  EXPECT_EQ(ReadFile(control + "/conffiles"), "/opt/kevrin-service/kevrin-service.ini\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((control + "/" + script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    EXPECT_EQ(Run("/bin/sh", {"-n", control + "/" + script}).exit_code, 0) << script;
  }
}

}  // namespace
}  // namespace kevrin
