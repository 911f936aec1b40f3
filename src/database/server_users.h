#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kevrin {

// The database server's user list.
class TUserAdministration {
 public:
  virtual ~TUserAdministration() = default;
  virtual std::vector<std::string> UserNames() = 0;
  virtual void AddUser(const std::string& name, const std::string& password) = 0;
};

// The users of the Firebird server on `host` (the loopback address), reached through its
// services interface with an administrator account. Attaches on first use, detaches on
// destruction. Errors raise EDatabaseError.
std::unique_ptr<TUserAdministration> ConnectServerUsers(const std::string& host,
                                                        const std::string& user,
                                                        const std::string& password);

}  // namespace kevrin
