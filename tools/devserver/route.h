// Route: what a request to the stand-in service asks for, read from its
// method and path alone, and which methods each endpoint answers. Pure
// functions, callable from any thread.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "devserver/devserver.h"

namespace pixmora::devserver {

struct Route {
  Endpoint endpoint = Endpoint::Unknown;
  std::string user;  // /media;user=USER, /directories/USER/...
  std::string item;  // directory id or media id; the control's name below /_devserver/
  bool control = false;

  static Route of(const httplib::Request& req);
};

bool methodAllowed(Endpoint endpoint, const std::string& method);
// The Allow header of a 405 answer.
std::string_view allowHeader(Endpoint endpoint);

}  // namespace pixmora::devserver
