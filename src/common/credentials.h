// Credentials: the signed-in user's tokens and identity.
//
// A plain value: the credential manager hands out copies, the store keeps
// its JSON form. Valid is false once the service has refused a refresh.
#pragma once

#include <string>

namespace pixmora {

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;
  std::string UserID;
  std::string UserEmail;
  bool Valid = false;

  bool operator==(const Credentials&) const = default;
};

}  // namespace pixmora
