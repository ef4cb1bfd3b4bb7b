#pragma once
#include "server.h"

namespace httplib {
class Server;
}

namespace orvanta::devbackend {

// Every route: access checks first, then the database API (functions and tables), auth, the edge function,
// the manifest and capture sink, the control API, and the dashboard at /.
void install_routes(httplib::Server& server, Context& context);

// The route groups, each in a file of its own.
void install_rpc_routes(httplib::Server& server, Context& context);
void install_rest_routes(httplib::Server& server, Context& context);
void install_auth_routes(httplib::Server& server, Context& context);
void install_control_routes(httplib::Server& server, Context& context);
void install_static_routes(httplib::Server& server, Context& context);

}  // namespace orvanta::devbackend
