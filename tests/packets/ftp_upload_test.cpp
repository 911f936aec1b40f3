// The FTP upload against a real FTP server (pyftpdlib) on loopback.

#include "packets/ftp_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ftp_server.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::TFtpServer;
using testkit::WriteFile;

// Drives UploadByFtp against servers on loopback: each upload test writes a local file, fills a
// TSettingsValues, uploads, then checks the result and usually the files on either side. The login
// comes from the settings: ClientPharmacyID 17 becomes the user pharm17, which must match the
// account the server was created with. Tests on the FtpUpload fixture share its plain server
// setup, while those needing another code page, TLS, a slow transfer or a silent peer build their
// own. The server has to exist before the settings are filled, because its port is read from it.
const std::string kPassword = "ftp-s3cret";

// Binary content with CR, LF and bytes above 127, so a text-mode transfer would show.
std::string ArchiveBytes(size_t size) {
  std::string bytes(size, '\0');
  // The factor 7 runs through all 256 byte values, and i / 251 shifts the run so that neighbouring
  // blocks differ: byte 0 is 0, but byte 256 is (1792 + 1) % 256 = 1. A dropped or doubled block
  // therefore shows in a comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

class FtpUpload : public ::testing::Test {
 protected:
  TSettingsValues SettingsFor(const TFtpServer& server, bool passive = true) const {
    TSettingsValues settings;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.FileTransferPort = server.Port();
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = kPassword;
    settings.UsePassiveMode = passive;
    return settings;
  }

  // GoogleTest builds a new fixture object for each test, so the files stored by one test are not
  // seen by the next.
  TFtpServer server_{"pharm17", kPassword};
  testkit::TTempFolder local_;
};

TEST_F(FtpUpload, UserNameIsPharmAndTheCustomerCode) {
  TSettingsValues settings;
  settings.ClientPharmacyID = 17;
  EXPECT_EQ(FtpUserName(settings), "pharm17");
  // A one-digit code shows that the number is not padded with zeros.
  settings.ClientPharmacyID = 1;
  EXPECT_EQ(FtpUserName(settings), "pharm1");
}

TEST_F(FtpUpload, PassiveAndActiveModesStoreIdenticalBytes) {
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // Each mode has its own file name, so the second pass cannot succeed on the bytes the first
    // one stored.
    const std::string name = passive ? "xml5.rar" : "xml6.rar";
    const std::string bytes = ArchiveBytes(300001);
    WriteFile(local_ / name, bytes);
    const TResult upload = UploadByFtp(SettingsFor(server_, passive), local_ / name);
    EXPECT_TRUE(upload.ok) << upload.error;
    EXPECT_EQ(upload.error, "");
    // Comparing inside EXPECT_TRUE keeps 300001 binary bytes out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(ReadFile(server_.Root() + name) == bytes);
  }
}

TEST_F(FtpUpload, ReplacesTheRemoteFileInsteadOfAppending) {
  // The old file is longer than the new one on purpose: appending would give 5011 bytes, and
  // overwriting without truncation would leave 5000 instead of 11.
  WriteFile(server_.Root() + "xml5.rar", ArchiveBytes(5000));
  WriteFile(local_ / "xml5.rar", "new archive");
  const TResult upload = UploadByFtp(SettingsFor(server_), local_ / "xml5.rar");
  EXPECT_TRUE(upload.ok) << upload.error;
  EXPECT_EQ(ReadFile(server_.Root() + "xml5.rar"), "new archive");
}

TEST_F(FtpUpload, EmptyFileIsStored) {
  WriteFile(local_ / "xml1.rar", "");
  const TResult upload = UploadByFtp(SettingsFor(server_), local_ / "xml1.rar");
  EXPECT_TRUE(upload.ok) << upload.error;
  struct stat info {};
  // The assertion has to come before the size check: info starts zeroed, so a file that was not
  // stored would also show a size of 0.
  ASSERT_EQ(::stat((server_.Root() + "xml1.rar").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
}

// Failures: the text is the server's reply or the client's own message; the password
// never appears in it.
TEST_F(FtpUpload, FailuresCarryTheServersReplyOrTheClientsMessage) {
  WriteFile(local_ / "xml5.rar", "archive");
  ::mkdir((server_.Root() + "xml6.rar").c_str(), 0755);  // STOR onto a folder is refused
  WriteFile(local_ / "xml6.rar", "archive");

  TSettingsValues wrong_password = SettingsFor(server_);
  wrong_password.ClientPharmacyPassword = "not-the-password";
  TSettingsValues other_pharmacy = SettingsFor(server_);
  other_pharmacy.ClientPharmacyID = 18;
  TSettingsValues no_server = SettingsFor(server_);
  no_server.FileTransferPort = testkit::UnusedPort();

  // Each row breaks one thing and leaves the rest valid, so the error can be traced to that cause.
  // error_part is only a fragment, since the full text may hold more, such as the port.
  const struct {
    const char* name;
    TSettingsValues settings;
    std::string file;
    std::string error_part;
  } cases[] = {
      {"wrong password", wrong_password, local_ / "xml5.rar", "Authentication failed."},
      {"unknown user", other_pharmacy, local_ / "xml5.rar", "Authentication failed."},
      {"store refused", SettingsFor(server_), local_ / "xml6.rar", "Is a directory"},
      {"nobody listening", no_server, local_ / "xml5.rar", "127.0.0.1"},
      {"missing local file", SettingsFor(server_), local_ / "xml7.rar",
       "Cannot open file \"" + local_ / "xml7.rar" + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult upload = UploadByFtp(c.settings, c.file);
    EXPECT_FALSE(upload.ok);
    EXPECT_NE(upload.error.find(c.error_part), std::string::npos) << upload.error;
    // The search uses the row's own password, so the first row looks for the wrong one that was
    // actually sent.
    EXPECT_EQ(upload.error.find(c.settings.ClientPharmacyPassword), std::string::npos)
        << upload.error;
  }
  // Three rows tried to send xml5.rar; none may leave even an empty file on the server.
  EXPECT_FALSE(std::filesystem::exists(server_.Root() + "xml5.rar"));
  EXPECT_EQ(ReadFile(local_ / "xml5.rar"), "archive");
}

// The password goes in the chain's 8-bit code page: a server that reads the command bytes as
// Windows-1251 accepts a Cyrillic password, and one that reads them as UTF-8 does not.
TEST(FtpUploadPassword, CyrillicPasswordIsSentInWindows1251) {
  // The seven Cyrillic letters take one byte each in Windows-1251 and two in UTF-8. The first two
  // become CF E0, which is not valid UTF-8, so the two servers cannot read the same password from
  // the same bytes.
  const std::string password = "Парола-17ж";
  testkit::TTempFolder local;
  WriteFile(local / "xml5.rar", "archive five");
  const struct {
    const char* name;
    TFtpServer::TCommandCode code;
    bool accepted;
  } cases[] = {{"server reading Windows-1251", TFtpServer::TCommandCode::kCp1251, true},
               {"server reading UTF-8", TFtpServer::TCommandCode::kUtf8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row gives each code page an empty root, so the existence check below speaks
    // for this row alone.
    TFtpServer server("pharm17", password, false, "", c.code);
    TSettingsValues settings;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.FileTransferPort = server.Port();
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = password;
    const TResult upload = UploadByFtp(settings, local / "xml5.rar");
    EXPECT_EQ(upload.ok, c.accepted) << upload.error;
    EXPECT_EQ(std::filesystem::exists(server.Root() + "xml5.rar"), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(upload.error, "Authentication failed.");
    }
  }
}

// A path whose entry is no regular file is never opened for the upload: no symbolic link is
// followed and no FIFO is waited for, and nothing reaches the server.
TEST_F(FtpUpload, EntryThatIsNoRegularFileIsNotUploaded) {
  WriteFile(local_ / "secret", "not an archive");
  // The link points to an existing regular file, so a refusal must come from the link itself and
  // not from a dangling target.
  ASSERT_EQ(::symlink((local_ / "secret").c_str(), (local_ / "xml2.rar").c_str()), 0);
  ASSERT_EQ(::mkfifo((local_ / "xml8.rar").c_str(), 0666), 0);
  const struct {
    const char* name;
    std::string why;
  } cases[] = {{"xml2.rar", "a symbolic link"}, {"xml8.rar", "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult upload = UploadByFtp(SettingsFor(server_), local_ / c.name);
    EXPECT_FALSE(upload.ok);
    EXPECT_EQ(upload.error, "Cannot open file \"" + local_ / c.name + "\". " + c.why);
    EXPECT_FALSE(std::filesystem::exists(server_.Root() + c.name));
  }
}

// Position of `command` in `commands`, or npos.
size_t IndexOf(const std::vector<std::string>& commands, const std::string& command) {
  // Whole strings are compared, so "USER" matches only an entry recorded without its argument.
  const auto it = std::find(commands.begin(), commands.end(), command);
  return it == commands.end() ? std::string::npos : static_cast<size_t>(it - commands.begin());
}

// With UseFtpTls the upload asks for TLS before it logs in and protects the data connection
// too (the server requires both), storing the bytes unchanged. An active data connection,
// which the client library would not protect, is refused before anything is sent.
TEST(FtpUploadTls, LogsInAfterTlsAndStoresOverAProtectedDataConnection) {
  TFtpServer server("pharm17", kPassword, false, "", TFtpServer::TCommandCode::kUtf8,
                    TFtpServer::TTls::kGoodCertificate);
  testkit::TTempFolder local;
  const std::string bytes = ArchiveBytes(200003);
  WriteFile(local / "xml5.rar", bytes);
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.FileTransferPort = server.Port();
  settings.ClientPharmacyID = 17;
  settings.ClientPharmacyPassword = kPassword;
  settings.UseFtpTls = true;
  settings.FtpTlsCaFile = server.CaFile();
  const TResult upload = UploadByFtp(settings, local / "xml5.rar");
  EXPECT_TRUE(upload.ok) << upload.error;
  EXPECT_TRUE(ReadFile(server.Root() + "xml5.rar") == bytes);

  const std::vector<std::string> commands = server.Commands();
  ASSERT_FALSE(commands.empty());
  // AUTH TLS being the very first command already puts it ahead of USER, so no separate order
  // check follows.
  EXPECT_EQ(commands.front(), "AUTH TLS");
  const size_t user = IndexOf(commands, "USER");
  const size_t protect = IndexOf(commands, "PROT P");
  const size_t store = IndexOf(commands, "STOR");
  // IndexOf gives npos, the largest size_t, for an absent command; without these assertions a
  // missing STOR would pass the comparison below.
  ASSERT_NE(user, std::string::npos);
  ASSERT_NE(protect, std::string::npos);
  ASSERT_NE(store, std::string::npos);
  EXPECT_LT(protect, store);

  WriteFile(local / "xml6.rar", bytes);
  settings.UsePassiveMode = false;
  const TResult active = UploadByFtp(settings, local / "xml6.rar");
  EXPECT_FALSE(active.ok);
  EXPECT_EQ(active.error,
            "FTP over TLS needs UsePassiveMode=1; nothing was sent (An active data connection is "
            "not protected by TLS.)");
  EXPECT_FALSE(std::filesystem::exists(server.Root() + "xml6.rar"));
  // The list equals the one taken after the passive upload, so the refused attempt did not even
  // log in.
  EXPECT_EQ(server.Commands(), commands);
}

TEST(FtpUploadCutOff, ServerGoneHalfWayFailsAndLeavesTheLocalFileAlone) {
  TFtpServer slow_server("pharm17", kPassword, /*slow=*/true);
  testkit::TTempFolder local;
  const std::string bytes = ArchiveBytes(1000000);
  WriteFile(local / "xml5.rar", bytes);
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.FileTransferPort = slow_server.Port();
  settings.ClientPharmacyID = 17;
  settings.ClientPharmacyPassword = kPassword;

  // The server takes 32 KiB a second: it is gone long before the megabyte is through.
  std::thread stopper([&] {
    // At 32 KiB a second about 22 KiB can pass in 700 ms, while the whole file needs some 30
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    slow_server.Stop();
  });
  const TResult upload = UploadByFtp(settings, local / "xml5.rar");
  // Joining ensures that Stop() has returned before the server's folder is read; destroying a
  // thread that is still joinable would end the program.
  stopper.join();
  EXPECT_FALSE(upload.ok);
  EXPECT_FALSE(upload.error.empty());
  EXPECT_TRUE(ReadFile(local / "xml5.rar") == bytes);
  EXPECT_LT(ReadFile(slow_server.Root() + "xml5.rar").size(), bytes.size());
}

TEST(FtpUploadTimeOut, ServerThatNeverAnswersEndsAfterSendTimeOut) {
  // A listener that takes connections into its backlog and never says anything.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets the kernel choose a free one at bind; getsockname then reads it back for
  // the settings.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The kernel completes connections into the backlog without accept(), so the client connects and
  // then waits for a greeting. The login is not reached, which is why no pharmacy ID or password
  // is set.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  testkit::TTempFolder local;
  WriteFile(local / "xml5.rar", "archive");
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.FileTransferPort = ntohs(address.sin_port);
  settings.SendTimeOut = 1000;
  const TResult upload = UploadByFtp(settings, local / "xml5.rar");
  EXPECT_FALSE(upload.ok);
  ::close(listener);
  std::string lower = upload.error;
  // Lower case makes the check independent of how the message capitalises the word. The cast to
  // unsigned char is needed because tolower is undefined for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("timeout"), std::string::npos) << upload.error;
}

}  // namespace
}  // namespace kevrin
