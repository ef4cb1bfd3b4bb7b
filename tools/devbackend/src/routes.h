#pragma once
#include <optional>

#include "server.h"
#include "web.h"

namespace orvanta::devbackend {

// The Realtime WebSocket endpoint (a WebSocket handshake; everything else there is refused).
inline constexpr const char* kRealtimePath = "/realtime/v1/websocket";

// Headers every answer carries.
web::Headers security_headers();

// The access checks' answer to a Realtime handshake (Host, then the key from ?apikey= or the header), or none
// when it may go on.
std::optional<web::Response> realtime_refusal(Context& context, const web::Request& req);

// Every route: access checks first, then the database API (functions and tables), auth, the edge function,
// the manifest and capture sink, the control API, and the dashboard at /.
void install_routes(web::Router& server, Context& context);

// The route groups, each in a file of its own.
void install_rpc_routes(web::Router& server, Context& context);
void install_rest_routes(web::Router& server, Context& context);
void install_auth_routes(web::Router& server, Context& context);
void install_control_routes(web::Router& server, Context& context);
void install_static_routes(web::Router& server, Context& context);

}  // namespace orvanta::devbackend
