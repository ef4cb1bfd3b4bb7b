#pragma once
#include "server.h"

namespace httplib {
class Server;
}

namespace orvanta::devbackend {

// Every route: backend functions, edge function, manifest, capture sink, dashboard and control API.
void install_routes(httplib::Server& server, Context& context);

}  // namespace orvanta::devbackend
