#include "database/server_users.h"

#include <ibase.h>

#include <cstring>

#include "database/fb_api.h"

namespace kevrin {
namespace {

constexpr size_t kResponseBytes = 64 * 1024;
constexpr int kMaxQueries = 100;

void AppendShortString(std::string& spb, char tag, std::string_view value) {
  if (value.size() > 255) throw EDatabaseError("Service parameter too long");
  spb.push_back(tag);
  spb.push_back(static_cast<char>(value.size()));
  spb.append(value);
}

void AppendLongString(std::string& spb, char tag, std::string_view value) {
  if (value.size() > 65535) throw EDatabaseError("Service parameter too long");
  spb.push_back(tag);
  spb.push_back(static_cast<char>(value.size() & 0xFF));
  spb.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
  spb.append(value);
}

class TServerUsers : public TUserAdministration {
 public:
  TServerUsers(std::string host, std::string user, std::string password)
      : host_(std::move(host)), user_(std::move(user)), password_(std::move(password)) {}

  ~TServerUsers() override {
    if (handle_ != 0) {
      ISC_STATUS_ARRAY st;
      isc_service_detach(st, &handle_);
    }
  }

  std::vector<std::string> UserNames() override {
    Attach();
    std::string request(1, static_cast<char>(isc_action_svc_display_user));
    Start(request);
    const char items[] = {isc_info_svc_get_users};
    std::string users;
    for (int i = 0; i < kMaxQueries; ++i) {
      std::string response = Query(items, sizeof items);
      size_t pos = 0;
      bool more = false;
      while (pos < response.size()) {
        const char tag = response[pos];
        if (tag == isc_info_end) break;
        if (tag == isc_info_truncated || tag == isc_info_data_not_ready) {
          more = true;
          break;
        }
        if (tag != isc_info_svc_get_users || pos + 3 > response.size()) {
          throw EDatabaseError("Unexpected reply of the services interface");
        }
        size_t len = static_cast<size_t>(isc_vax_integer(response.data() + pos + 1, 2)) & 0xFFFF;
        if (pos + 3 + len > response.size()) {
          throw EDatabaseError("Truncated reply of the services interface");
        }
        users.append(response, pos + 3, len);
        pos += 3 + len;
        more = len > 0;
      }
      if (!more) break;
    }
    return ParseServerUserList(users);
  }

  void AddUser(const std::string& name, const std::string& password) override {
    Attach();
    std::string request(1, static_cast<char>(isc_action_svc_add_user));
    AppendLongString(request, isc_spb_sec_username, name);
    AppendLongString(request, isc_spb_sec_password, password);
    Start(request);
    // Read the (empty) output to the end so the action has completed and its error,
    // if any, is reported.
    const char items[] = {isc_info_svc_line};
    for (int i = 0; i < kMaxQueries; ++i) {
      std::string response = Query(items, sizeof items);
      if (response.size() < 3 || response[0] != isc_info_svc_line) break;
      size_t len = static_cast<size_t>(isc_vax_integer(response.data() + 1, 2)) & 0xFFFF;
      if (len == 0) break;
    }
  }

 private:
  void Attach() {
    if (handle_ != 0) return;
    std::string spb;
    spb.push_back(isc_spb_version);
    spb.push_back(isc_spb_current_version);
    // Every text of this service attachment and of its actions is UTF-8, as everywhere in
    // the program; without this tag the client reads them in the locale's character set.
    spb.push_back(static_cast<char>(isc_spb_utf8_filename));
    spb.push_back(0);
    AppendShortString(spb, isc_spb_user_name, user_);
    AppendShortString(spb, isc_spb_password, password_);
    std::string service = host_ + ":service_mgr";
    ISC_STATUS_ARRAY st;
    isc_service_attach(st, 0, service.c_str(), &handle_, static_cast<unsigned short>(spb.size()),
                       spb.data());
    if (st[0] == 1 && st[1] != 0) {
      handle_ = 0;
      fb::Check(st);
    }
  }

  void Start(const std::string& request) {
    ISC_STATUS_ARRAY st;
    isc_service_start(st, &handle_, nullptr, static_cast<unsigned short>(request.size()),
                      request.data());
    fb::Check(st);
  }

  std::string Query(const char* items, unsigned short count) {
    std::string response(kResponseBytes, '\0');
    ISC_STATUS_ARRAY st;
    isc_service_query(st, &handle_, nullptr, 0, nullptr, count, items,
                      static_cast<unsigned short>(response.size() - 1), response.data());
    fb::Check(st);
    return response;
  }

  std::string host_;
  std::string user_;
  std::string password_;
  isc_svc_handle handle_ = 0;
};

}  // namespace

std::vector<std::string> ParseServerUserList(std::string_view data) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < data.size()) {
    const char tag = data[pos++];
    switch (tag) {
      case isc_spb_sec_username:
      case isc_spb_sec_firstname:
      case isc_spb_sec_middlename:
      case isc_spb_sec_lastname:
      case isc_spb_sec_groupname: {
        if (data.size() - pos < 2) throw EDatabaseError("Malformed user list");
        const size_t len = static_cast<unsigned char>(data[pos]) |
                           (static_cast<size_t>(static_cast<unsigned char>(data[pos + 1])) << 8);
        pos += 2;
        if (data.size() - pos < len) throw EDatabaseError("Malformed user list");
        if (tag == isc_spb_sec_username) names.emplace_back(data.substr(pos, len));
        pos += len;
        break;
      }
      case isc_spb_sec_userid:
      case isc_spb_sec_groupid:
      case isc_spb_sec_admin:
        if (data.size() - pos < 4) throw EDatabaseError("Malformed user list");
        pos += 4;
        break;
      default:
        throw EDatabaseError("Malformed user list");
    }
  }
  return names;
}

std::unique_ptr<TUserAdministration> ConnectServerUsers(const std::string& host,
                                                        const std::string& user,
                                                        const std::string& password) {
  return std::make_unique<TServerUsers>(host, user, password);
}

}  // namespace kevrin
