// CHECK tries the archive upload and the archiver exactly as the services use them: the
// same transport, FTP target and archiver call, against a real FTP server on loopback and
// the test archiver stand-in that records its command lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "base/unique_fd.h"
#include "check/archiver_check.h"
#include "check/ftp_check.h"
#include "packets/ftp_server.h"
#include "packets/pending_archives.h"
#include "runtime/file_helpers.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::TFtpServer;
using testkit::WriteFile;

const std::string kPassword = "ftp-s3cret";

struct TTransportCase {
  const char* name;
  bool passive;
  bool data_channel;
  const char* password;
  TCheckStatus check_status;  // what CHECK says of the FTP login
  bool stored_by_ftp;         // whether the sender's upload lands on the FTP server
};

// CHECK logs in where, and only when, the packet sender stores its archives by FTP: a
// setting that moves the upload (the data channel) or changes the account moves the check
// with it, and a login CHECK passes is one the sender's upload passes too.
TEST(CheckFollowsServices, FtpLoginGoesWhereTheSenderUploads) {
  const TTransportCase cases[] = {
      {"passive FTP", true, false, kPassword.c_str(), TCheckStatus::kOk, true},
      {"active FTP", false, false, kPassword.c_str(), TCheckStatus::kOk, true},
      {"wrong password", true, false, "wrong", TCheckStatus::kFailed, false},
      {"data channel", true, true, kPassword.c_str(), TCheckStatus::kNotUsed, false},
      {"data channel, active", false, true, kPassword.c_str(), TCheckStatus::kNotUsed, false},
  };
  TFtpServer server{"pharm17", kPassword};
  testkit::TTempFolder local;
  int number = 0;
  for (const TTransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSettingsValues settings;
    settings.BlockStandardReplType = false;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.FileTransferPort = server.Port();
    settings.SecondaryDataPort = testkit::UnusedPort();  // nobody listens there
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = c.password;
    settings.UsePassiveMode = c.passive;
    settings.UseSecondaryDataProtocol = c.data_channel;

    const TCheckLine line = CheckFtpLogin(settings);
    EXPECT_EQ(line.item, "FTP login pharm17@127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(line.status, c.check_status) << line.detail;

    const std::string name = "xml" + std::to_string(++number) + ".rar";
    WriteFile(local / name, "archive " + name);
    std::string why;
    const TUniqueFd file = OpenRegularFile(local / name, O_RDONLY, why);
    ASSERT_TRUE(file.Valid()) << why;
    const TResult upload = UploadArchive(settings, file.Get(), name);
    EXPECT_EQ(upload.ok, c.stored_by_ftp) << upload.error;
    EXPECT_EQ(std::filesystem::exists(server.Root() + name), c.stored_by_ftp);
    if (c.stored_by_ftp) {
      EXPECT_EQ(ReadFile(server.Root() + name), "archive " + name);
    }
  }
}

// Which authorities the TLS cases trust.
enum class TTrust { kTestAuthority, kSystemStore, kMissingFile };

struct TTlsCase {
  const char* name;
  TFtpServer::TTls server;
  TTrust trust;
  bool passive;
  // The start of CHECK's detail and of the upload's error; empty when both pass.
  std::string failure;
};

// With UseFtpTls CHECK logs in and the sender uploads over TLS with the same verification:
// both pass with a certificate of a trusted authority issued for the server's address, and
// both fail with the same line (the client's own message at its end) for a certificate of
// another host or of an unknown authority, an unreadable CA file and a server without TLS.
// A failed verification or a server without TLS never gets the user or the password.
TEST(CheckFollowsServices, FtpOverTlsPassesAndFailsAlikeInCheckAndUpload) {
  const std::string missing = "/nonexistent/kevrin-ca.pem";
  const std::string untrusted =
      "The FTP server's certificate is not from a certificate authority "
      "trusted by ";
  using TTls = TFtpServer::TTls;
  const TTlsCase cases[] = {
      {"certificate of the named authority", TTls::kGoodCertificate, TTrust::kTestAuthority, true,
       ""},
      {"authority unknown to the system's store", TTls::kGoodCertificate, TTrust::kSystemStore,
       true, untrusted + "the system's CA store: "},
      {"certificate of another host name", TTls::kWrongHostName, TTrust::kTestAuthority, true,
       "The FTP server's certificate is not issued for 127.0.0.1 "
       "(LorvanCentralServerIPAddress): "},
      {"self-signed certificate", TTls::kSelfSigned, TTrust::kTestAuthority, true,
       untrusted + "FtpTlsCaFile="},
      {"CA file missing", TTls::kGoodCertificate, TTrust::kMissingFile, true,
       "The CA file FtpTlsCaFile=" + missing + " cannot be used: "},
      {"server without TLS", TTls::kNone, TTrust::kSystemStore, true,
       "The FTP server does not offer TLS, which UseFtpTls=1 requires; the login was not sent ("},
      {"active data connection", TTls::kGoodCertificate, TTrust::kTestAuthority, false,
       "FTP over TLS needs UsePassiveMode=1; nothing was sent ("},
  };
  testkit::TTempFolder local;
  for (const TTlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFtpServer server("pharm17", kPassword, false, "", TFtpServer::TCommandCode::kUtf8, c.server);
    TSettingsValues settings;
    settings.BlockStandardReplType = false;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.FileTransferPort = server.Port();
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = kPassword;
    settings.UsePassiveMode = c.passive;
    settings.UseFtpTls = true;
    settings.FtpTlsCaFile = c.trust == TTrust::kTestAuthority ? server.CaFile()
                            : c.trust == TTrust::kMissingFile ? missing
                                                              : "";
    const bool passes = c.failure.empty();

    const TCheckLine line = CheckFtpLogin(settings);
    EXPECT_EQ(line.item,
              "FTP login pharm17@127.0.0.1:" + std::to_string(server.Port()) + " over TLS");
    EXPECT_EQ(line.status, passes ? TCheckStatus::kOk : TCheckStatus::kFailed) << line.detail;

    WriteFile(local / "xml3.rar", "archive three");
    std::string why;
    const TUniqueFd file = OpenRegularFile(local / "xml3.rar", O_RDONLY, why);
    ASSERT_TRUE(file.Valid()) << why;
    const TResult upload = UploadArchive(settings, file.Get(), "xml3.rar");
    EXPECT_EQ(upload.ok, passes) << upload.error;
    EXPECT_EQ(std::filesystem::exists(server.Root() + "xml3.rar"), passes);

    const std::vector<std::string> commands = server.Commands();
    const auto received = [&](const char* command) {
      return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    EXPECT_EQ(received("PASS"), passes);
    EXPECT_EQ(received("USER"), passes);
    if (!passes) {
      EXPECT_TRUE(line.detail.starts_with(c.failure)) << line.detail;
      // The client's own message follows the line's explanation.
      EXPECT_GT(line.detail.size(), c.failure.size() + 2) << line.detail;
      EXPECT_EQ(upload.error, line.detail);
      EXPECT_EQ(line.detail.find(kPassword), std::string::npos);
    }
  }
}

// The command lines the stand-in was called with, one argument a line, "--" after each.
std::vector<std::vector<std::string>> RecordedCalls(const std::string& path) {
  std::vector<std::vector<std::string>> calls(1);
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  calls.pop_back();
  return calls;
}

// CHECK's trial run is the archive generator's call: the home folder's "rar" with the
// generator's switches, packing the *.xml files of a folder, and nothing made by hand.
TEST(CheckFollowsServices, ArchiverTrialRunIsTheGeneratorsCall) {
  testkit::TTempFolder home;
  std::filesystem::copy_file(std::string(KEVRIN_SOURCE_DIR) + "/tests/archive/rar", home / "rar");
  ::chmod((home / "rar").c_str(), 0755);

  TSettingsValues settings;
  settings.BlockStandardReplType = false;
  const TCheckLine line = CheckArchiver(home.Path(), settings);
  EXPECT_EQ(line.item, "Archiver " + home.Path() + "rar");
  EXPECT_EQ(line.status, TCheckStatus::kOk) << line.detail;

  const auto calls = RecordedCalls(home / "rar.calls");
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& args = calls[0];
  ASSERT_GE(args.size(), 2u);
  const std::string files = args.back();
  ASSERT_TRUE(files.ends_with("/*.xml")) << files;
  const std::string work_folder = files.substr(0, files.size() - 5);
  const TArchiverCall generators = ArchiverCall(home.Path(), args[args.size() - 2], work_folder);
  EXPECT_EQ(args, generators.args);
  // The trial run leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(work_folder));
}

}  // namespace
}  // namespace kevrin
