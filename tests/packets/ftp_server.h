#pragma once

// A real FTP server (pyftpdlib under Debian's python3) on a free loopback port, run for the
// life of the object, with one account whose home is a scratch folder. It records every
// command it receives (Commands) and may require explicit TLS with a certificate made for it
// at its start (TTls).

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

class TFtpServer {
 public:
  // How the server reads the bytes of the client's commands (the password among them).
  enum class TCommandCode { kUtf8, kCp1251 };
  // Plain FTP, or explicit TLS required on the control and data connections with a
  // certificate issued by the server's own test authority (CaFile) for 127.0.0.1, issued by
  // it for another host name, or signed by its own key.
  enum class TTls { kNone, kGoodCertificate, kWrongHostName, kSelfSigned };

  // With `slow` the server takes at most 32 KiB a second on a data connection. The account's
  // home is `root` (ending in "/") when given, else a scratch folder of its own. `password`
  // is UTF-8; the server compares it with what the client sends read as `code`.
  TFtpServer(const std::string& user, const std::string& password, bool slow = false,
             const std::string& root = "", TCommandCode code = TCommandCode::kUtf8,
             TTls tls = TTls::kNone)
      : root_path_(root.empty() ? root_.Path() : root),
        process_(Arguments(user, password, root_path_, slow, code, tls, scratch_.Path())) {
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

  // The certificate of the authority that issued a kGoodCertificate or kWrongHostName
  // server's certificate (PEM); made afresh for every server with TLS.
  std::string CaFile() const { return scratch_ / "ca.pem"; }

  // The commands received so far, in order: the command word alone, with its argument for
  // AUTH, PBSZ and PROT ("PROT P").
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    std::istringstream in(ReadFile(scratch_ / "commands.txt"));
    for (std::string line; std::getline(in, line);) commands.push_back(line);
    return commands;
  }

 private:
  static std::vector<std::string> Arguments(const std::string& user, const std::string& password,
                                            const std::string& root, bool slow, TCommandCode code,
                                            TTls tls, const std::string& scratch) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(KEVRIN_SOURCE_DIR) + "/tests/support/ftp_server.py",
        user,
        password,
        root,
        "record=" + scratch + "commands.txt"};
    if (slow) argv.push_back("slow");
    if (code == TCommandCode::kCp1251) argv.push_back("cp1251");
    const char* const modes[] = {"", "good", "wrong-host", "self-signed"};
    if (tls != TTls::kNone) {
      argv.push_back(std::string("tls=") + modes[static_cast<int>(tls)]);
      argv.push_back("certs=" + scratch);
    }
    return argv;
  }

  TTempFolder scratch_;  // the record of commands, the certificates and their keys
  TTempFolder root_;
  std::string root_path_;
  THelperProcess process_;
  int port_ = 0;
};

}  // namespace kevrin::testkit
