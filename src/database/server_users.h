#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// The database server's user list.
class TUserAdministration {
 public:
  virtual ~TUserAdministration() = default;
  virtual std::vector<std::string> UserNames() = 0;
  virtual void AddUser(const std::string& name, const std::string& password) = 0;
};

// The user names in the user records of a services reply (a tag byte, then a 2-byte
// little-endian length and text for names, 4 bytes for numbers); the attachment asks for
// UTF-8, so the names are UTF-8 as they stand. Raises EDatabaseError for a malformed or
// truncated list.
std::vector<std::string> ParseServerUserList(std::string_view records);

// The users of the Firebird server on `host` (the loopback address), reached through its
// services interface with an administrator account. Attaches on first use, detaches on
// destruction. Errors raise EDatabaseError.
std::unique_ptr<TUserAdministration> ConnectServerUsers(const std::string& host,
                                                        const std::string& user,
                                                        const std::string& password);

}  // namespace kevrin
