#include "platform/acting_user.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errors.h"

namespace kevrin {

namespace {

// The groups of user `uid` as a login would give them (the database server's group among
// them, for the embedded engine), or its group `gid` alone when the passwd file does not
// know the user.
std::vector<gid_t> LoginGroups(uid_t uid, gid_t gid) {
  const std::optional<TUserEntry> user = FindUser(uid);
  if (!user) return {gid};
  int group_count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(group_count));
  while (::getgrouplist(user->name.c_str(), gid, groups.data(), &group_count) < 0) {
    groups.resize(static_cast<size_t>(group_count));
  }
  groups.resize(static_cast<size_t>(group_count));
  return groups;
}

}  // namespace

std::optional<TUserEntry> FindUser(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return TUserEntry{found->pw_name, found->pw_gid};
}

TActingUser::TActingUser(uid_t uid, gid_t gid)
    : uid_(uid), gid_(gid), own_uid_(::geteuid()), own_gid_(::getegid()) {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) throw Exception(std::string("Cannot read the groups: ") + std::strerror(errno));
  own_groups_.resize(static_cast<size_t>(count));
  if (count > 0 && ::getgroups(count, own_groups_.data()) < 0) {
    throw Exception(std::string("Cannot read the groups: ") + std::strerror(errno));
  }
  groups_ = LoginGroups(uid_, gid_);
  Enter();
}

TActingUser::~TActingUser() {
  Leave();
}

void TActingUser::Enter() {
  // The groups and the group first: once the user is taken, they can no longer be changed.
  if (::setgroups(groups_.size(), groups_.data()) != 0 || ::setegid(gid_) != 0 ||
      ::seteuid(uid_) != 0) {
    const int error = errno;
    Leave();
    throw Exception("Cannot act as user " + std::to_string(uid_) + ": " + std::strerror(error));
  }
}

void TActingUser::Leave() noexcept {
  // The user first: root's rights are needed to set the groups back.
  (void)!::seteuid(own_uid_);
  (void)!::setegid(own_gid_);
  (void)!::setgroups(own_groups_.size(), own_groups_.data());
}

TActingUser::TPause::TPause(TActingUser& user) : user_(user) {
  user_.Leave();
}

TActingUser::TPause::~TPause() {
  try {
    user_.Enter();
  } catch (const std::exception& e) {
    // Going on as root in the user's folder is what this class exists to prevent.
    std::fprintf(stderr, "kevrin-service: %s\n", e.what());
    std::abort();
  }
}

void BecomeUser(uid_t uid, gid_t gid) {
  const std::vector<gid_t> groups = LoginGroups(uid, gid);
  // The groups and the group first: once the user is taken, they can no longer be changed.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    throw Exception("Cannot act as user " + std::to_string(uid) + ": " + std::strerror(errno));
  }
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    throw Exception("Cannot act as user " + std::to_string(uid) + ": root's rights came back");
  }
}

}  // namespace kevrin
