/*
 * Runs the backend's HTTP and WebSocket server on a thread of its own, with a libsoup server bound
 * to loopback. Starting it opens the database, fills the shared context, installs the routes and
 * then waits for the thread to report its port or an error. On that thread each libsoup message is
 * turned into a plain request, handled by the router and copied back, while Realtime connections
 * go to their hub after the access checks. Stopping quits the loop and joins the thread, and only
 * then are the objects the callbacks point to released.
 */
#include "server.h"

#include <fmt/core.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdio>

#include "crypto.h"
#include "realtime.h"
#include "routes.h"

namespace orvanta::devbackend {
namespace {

// Used for the listening address, the public URL and the token issuer, so the three cannot drift
// apart.
constexpr const char* kHost = "127.0.0.1";
// Diagnostics bundles (at most 1 MiB) ride along with support tickets; nothing else comes near this.
constexpr size_t kMaxBodyBytes = 2 << 20;
constexpr auto kStartTimeout = std::chrono::seconds(5);

web::Request request_of(SoupServerMessage* msg) {
  web::Request req;
  req.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  // The server keeps paths as they came (raw-paths): decoded here once, as the routes expect.
  req.path = web::decode_url(g_uri_get_path(uri), false);
  // A request without "?" has a null query, and params then stays empty.
  if (const char* query = g_uri_get_query(uri)) req.params = web::parse_query(query);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace(name, value);
  // Flattening returns a reference of our own. The bytes are copied into req.body before it is
  // dropped, so the request does not depend on libsoup's buffer.
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  if (size > 0) req.body.assign(data, size);
  g_bytes_unref(body);
  return req;
}

void answer(SoupServerMessage* msg, const web::Response& res) {
  soup_server_message_set_status(msg, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : res.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // These two statuses carry no body, so neither a length nor content is set for them.
  if (res.status == 204 || res.status == 304) return;
  soup_message_headers_set_content_length(headers, static_cast<goffset>(res.body.size()));
  // The bytes are sent after this function returns, when res may be gone; SOUP_MEMORY_COPY gives
  // libsoup its own copy.
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, res.body.data(),
                           res.body.size());
}

// A body past the limit is refused as soon as its length is known, and its bytes are never read.
web::Response too_large(const std::string& path) {
  web::Response res;
  res.headers = security_headers();
  res.status = 413;
  // The ticket endpoint words its errors as error plus message, so its clients can read this one
  // like the others.
  Json body = path == "/functions/v1/submit-support-ticket"
                  ? Json{{"error", "invalid_request"}, {"message", "The body is too large."}}
                  : Json{{"message", "Payload too large"}};
  res.set_content(body.dump(), "application/json; charset=utf-8");
  res.set_header("Connection", "close");
  return res;
}

// Closing connections finishes in callbacks of its own; a context dropped before they ran would strand what
// they hold. Runs it a little longer, bounded.
void drain(GMainContext* context) {
  // The timer both bounds the wait and wakes the blocking iteration below, which could otherwise
  // sleep for good on a context with nothing left to do.
  constexpr guint kDrainMs = 50;
  bool done = false;
  GSource* timer = g_timeout_source_new(kDrainMs);
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  g_source_attach(timer, context);
  while (!done) g_main_context_iteration(context, TRUE);
  g_source_unref(timer);
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
}

// What the request callbacks need, as borrowed pointers. It lives on the stack of serve(), so the
// server has to be gone before that function returns.
struct Served {
  Context* context;
  const web::Router* router;
  Realtime* realtime;
};

void on_early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  // Only a declared length can be judged here: 2097152 bytes pass, 2097153 get the 413. Chunked
  // requests are left to on_chunk.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxBodyBytes))
    answer(msg, too_large(path));
}

// A chunked body has no length up front: its connection is cut once the limit is passed.
void on_chunk(SoupServerMessage* msg, GBytes*, gpointer) {
  if (soup_server_message_get_request_body(msg)->length <= static_cast<goffset>(kMaxBodyBytes)) return;
  // Both directions are shut down, so the client sees a broken connection and no 413.
  if (GSocket* socket = soup_server_message_get_socket(msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  // Connected as the request starts, before its body arrives, so that no chunk goes uncounted.
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_chunk), nullptr);
}

void count(Traffic& traffic, SoupServerMessage* msg, const std::string& path) {
  // Only calls to the database functions and the edge function count as agent traffic; dashboard
  // pages and table reads do not.
  if (!path.starts_with("/rest/v1/rpc/") && !path.starts_with("/functions/v1/")) return;
  ++traffic.agent_requests;
  GSocketAddress* peer = soup_server_message_get_remote_address(msg);
  if (!peer || !G_IS_INET_SOCKET_ADDRESS(peer)) return;
  auto* inet = G_INET_SOCKET_ADDRESS(peer);
  char* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  // The source port is part of the entry, so two connections from the same machine can be told
  // apart.
  traffic.agent_peers.emplace(host, g_inet_socket_address_get_port(inet));
  g_free(host);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* served = static_cast<Served*>(data);
  web::Request req = request_of(msg);
  count(served->context->traffic, msg, req.path);
  answer(msg, served->router->handle(req));
}

// The handshake's own checks come first; left without a status, the server completes the upgrade.
void on_realtime_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* served = static_cast<Served*>(data);
  web::Request req = request_of(msg);
  if (auto refusal = realtime_refusal(*served->context, req)) answer(msg, *refusal);
}

void on_websocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection,
                  gpointer data) {
  auto* served = static_cast<Served*>(data);
  ++served->context->traffic.websockets;
  served->realtime->accept(connection);
}

int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int64_t Context::now() const {
  // A clock given in the options replaces the system's, so code that takes its time from here
  // follows it.
  return options.clock ? options.clock() : system_now();
}

void Context::log(const std::string& line) const {
  if (options.log) return options.log(line);
  fmt::print(stderr, "devbackend: {}\n", line);
}

Signer Context::signer() const {
  return Signer{.secret = jwt_secret, .issuer = fmt::format("http://{}:{}/auth/v1", kHost, port.load())};
}

std::expected<std::unique_ptr<RunningBackend>, std::string> RunningBackend::start(Options options,
                                                                                  uint16_t port) {
  std::unique_ptr<RunningBackend> b(new RunningBackend());
  auto db = open_db(options.db_path);
  // Failures up to this point and below, before the thread starts, simply drop b; its stop() finds
  // no thread to join.
  if (!db) return std::unexpected(db.error());
  // A key per run: a page or program that learnt an earlier run's key cannot use it against this one.
  if (options.anon_key.empty()) options.anon_key = "orvanta-local-" + random_hex(16);
  if (options.dashboard_dir.empty()) options.dashboard_dir = DEVBACKEND_DASHBOARD_DIR;
  auto secret = jwt_secret(**db);
  if (!secret) return std::unexpected(secret.error());
  if (options.account) {
    const Account& a = *options.account;
    // The context has no options yet, so Context::now() would miss a clock given by the caller.
    int64_t now = options.clock ? options.clock() : system_now();
    if (auto made = ensure_account(**db, now, options.password_iterations, a.email, a.password); !made)
      return std::unexpected("account: " + made.error());
  }
  // From here on the local options are moved out; anything that reads them belongs above.
  b->context_.options = std::move(options);
  b->context_.db = std::move(*db);
  b->context_.jwt_secret = std::move(*secret);
  // The routes hold references into *b. It lives on the heap, so its address stays the same when
  // the unique_ptr is returned.
  install_routes(b->router_, b->context_);
  b->main_context_ = g_main_context_new();
  b->realtime_ = std::make_unique<Realtime>(
      b->main_context_, [ctx = &b->context_](const std::string& line) { ctx->log(line); });
  // The callback holds a bare pointer to the hub, which is why the destructor clears it before the
  // hub goes.
  b->context_.db->on_nudge = [hub = b->realtime_.get()](const Nudge& n) { hub->broadcast(n.topic, n.event); };
  // Shared with the thread: a start that timed out must not leave it a promise that is gone.
  auto started = std::make_shared<std::promise<std::expected<uint16_t, std::string>>>();
  auto ready = started->get_future();
  b->thread_ = std::thread([srv = b.get(), port, started] { srv->serve(port, *started); });
  if (ready.wait_for(kStartTimeout) != std::future_status::ready) {
    b->stop();
    return std::unexpected("listener did not start");
  }
  auto bound = ready.get();
  if (!bound) {
    b->stop();
    return std::unexpected(bound.error());
  }
  b->context_.port = *bound;
  return b;
}

void RunningBackend::serve(uint16_t port, std::promise<std::expected<uint16_t, std::string>>& started) {
  // libsoup attaches its sources to the thread's default context, so this has to come before the
  // server is created.
  g_main_context_push_thread_default(main_context_);
  server_ = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
  Served served{&context_, &router_, realtime_.get()};
  soup_server_add_early_handler(server_, nullptr, on_early, nullptr, nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), nullptr);
  soup_server_add_handler(server_, nullptr, on_request, &served, nullptr);
  // The more specific path wins over the catch-all handler above, so handshakes reach this check
  // and not the router.
  soup_server_add_handler(server_, kRealtimePath, on_realtime_request, &served, nullptr);
  soup_server_add_websocket_handler(server_, kRealtimePath, nullptr, nullptr, on_websocket, &served, nullptr);
  GInetAddress* loopback = g_inet_address_new_from_string(kHost);
  GSocketAddress* address = g_inet_socket_address_new(loopback, port);
  GError* error = nullptr;
  bool listening = soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listening) {
    g_clear_error(&error);
    started.set_value(std::unexpected(fmt::format("cannot listen on {}:{}", kHost, port)));
  } else {
    // Port 0 lets the system pick a free one, so the real number is read back from the listening
    // address.
    uint16_t bound = port;
    GSList* uris = soup_server_get_uris(server_);
    if (uris) bound = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Stored before the loop runs, because the Host check compares against it from the first
    // request on.
    context_.port = bound;
    // The loop exists before the promise is kept, so once start() has returned, stop() finds a
    // loop to quit.
    loop_ = g_main_loop_new(main_context_, FALSE);
    started.set_value(bound);
    g_main_loop_run(loop_);
  }
  // A failed listen comes through here as well. Connections are closed first, and the context is
  // drained while it is still this thread's default, so that their last callbacks can run.
  realtime_->close_all();
  soup_server_disconnect(server_);
  g_object_unref(server_);
  server_ = nullptr;
  drain(main_context_);
  g_main_context_pop_thread_default(main_context_);
}

// The order matters: the thread ends first, then the database lets go of the hub, and only then
// are the hub, the loop and the context released.
RunningBackend::~RunningBackend() {
  stop();
  // The database is null when start() failed before handing it over.
  if (context_.db) {
    std::lock_guard lock(context_.db->mutex);
    context_.db->on_nudge = nullptr;
  }
  realtime_.reset();
  if (loop_) g_main_loop_unref(loop_);
  if (main_context_) g_main_context_unref(main_context_);
}

std::string RunningBackend::url() const {
  return fmt::format("http://{}:{}", kHost, port());
}

// May be called more than once: after the join the thread is no longer joinable, and later calls
// return at once.
void RunningBackend::stop() {
  if (!thread_.joinable()) return;
  g_main_context_invoke(
      main_context_,
      [](gpointer self) -> gboolean {
        auto* b = static_cast<RunningBackend*>(self);
        // There is no loop when listening failed; serve() then ends by itself and only the join is
        // needed.
        if (b->loop_) g_main_loop_quit(b->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
}

}  // namespace orvanta::devbackend
