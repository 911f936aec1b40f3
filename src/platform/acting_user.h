#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kevrin {

// While it lives, a process of root's acts on files as another user: effective user and
// group `uid`/`gid`, with the user's groups. A registration run by root for a home folder that
// belongs to the service's user reads and writes there as that user, so a link that user
// placed leads nowhere root could reach. Throws kevrin::Exception when the ids cannot be
// taken; the destructor gives the process its own ids back.
class TActingUser {
 public:
  TActingUser(uid_t uid, gid_t gid);
  ~TActingUser();
  TActingUser(const TActingUser&) = delete;
  TActingUser& operator=(const TActingUser&) = delete;

  // While a pause lives the process acts as itself again (to write what only root may).
  class TPause {
   public:
    explicit TPause(TActingUser& user);
    ~TPause();
    TPause(const TPause&) = delete;
    TPause& operator=(const TPause&) = delete;

   private:
    TActingUser& user_;
  };

 private:
  void Enter();
  void Leave() noexcept;

  uid_t uid_;
  gid_t gid_;
  uid_t own_uid_;
  gid_t own_gid_;
  std::vector<gid_t> groups_;
  std::vector<gid_t> own_groups_;
};

// The passwd file's entry of user `uid`: its name and its own group; nothing when the file
// does not know the user.
struct TUserEntry {
  std::string name;
  gid_t gid = 0;
};
std::optional<TUserEntry> FindUser(uid_t uid);

// Makes the process the user `uid`/`gid` for good, with the user's groups as a login would
// give them: the real, effective and saved ids all change, so root's rights cannot be taken
// back. Throws kevrin::Exception when the ids cannot be taken, or when root's could be taken
// back afterwards.
void BecomeUser(uid_t uid, gid_t gid);

}  // namespace kevrin
