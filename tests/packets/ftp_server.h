#pragma once

// A real FTP server (pyftpdlib under Debian's python3) on a free loopback port, run for the
// life of the object, with one account whose home is a scratch folder.

#include <stdexcept>
#include <string>

#include "support/helper_process.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

class TFtpServer {
 public:
  // How the server reads the bytes of the client's commands (the password among them).
  enum class TCommandCode { kUtf8, kCp1251 };

  // With `slow` the server takes at most 32 KiB a second on a data connection. The account's
  // home is `root` (ending in "/") when given, else a scratch folder of its own. `password`
  // is UTF-8; the server compares it with what the client sends read as `code`.
  TFtpServer(const std::string& user, const std::string& password, bool slow = false,
             const std::string& root = "", TCommandCode code = TCommandCode::kUtf8)
      : root_path_(root.empty() ? root_.Path() : root),
        process_(Arguments(user, password, root_path_, slow, code)) {
    // The first line is the port; a server that fails to start closes the pipe.
    port_ = process_.FirstLine().empty() ? 0 : std::stoi(process_.FirstLine());
    if (port_ <= 0) {
      process_.Stop();
      throw std::runtime_error("the FTP server did not start");
    }
  }

  int Port() const { return port_; }
  // The account's home folder, ending in "/".
  const std::string& Root() const { return root_path_; }
  void Stop() { process_.Stop(); }

 private:
  static std::vector<std::string> Arguments(const std::string& user, const std::string& password,
                                            const std::string& root, bool slow, TCommandCode code) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(KEVRIN_SOURCE_DIR) + "/tests/support/ftp_server.py", user,
        password, root};
    if (slow) argv.push_back("slow");
    if (code == TCommandCode::kCp1251) argv.push_back("cp1251");
    return argv;
  }

  TTempFolder root_;
  std::string root_path_;
  THelperProcess process_;
  int port_ = 0;
};

}  // namespace kevrin::testkit
