#include "cloud/http.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <string_view>

#include "sys/gobject_ptr.h"

namespace orvanta::http {
namespace {

// A connection that has waited this long is closed (a poll every 2 s or 60 s, a heartbeat every 15 s and a name
// sync every 2 or 10 min all stay on theirs).
constexpr unsigned kIdleConnectionSecs = 900;
constexpr gsize kReadChunk = 16 * 1024;

using platform::GErrorPtr;
using platform::GObjectPtr;

// The first non-empty variable of the pair, as proxies are named in the environment.
const char* env_either(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (!name) continue;
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

GProxyResolver* environment_proxies() {
  const char* http = env_either("http_proxy", nullptr);  // never HTTP_PROXY: a CGI-set variable
  const char* https = env_either("https_proxy", "HTTPS_PROXY");
  const char* all = env_either("all_proxy", "ALL_PROXY");
  const char* none = env_either("no_proxy", "NO_PROXY");
  if (!http && !https && !all) return nullptr;
  if (none && std::string_view(none) == "*") return nullptr;
  gchar** ignore = none ? g_strsplit(none, ",", -1) : nullptr;
  for (gchar** host = ignore; host && *host; ++host) g_strstrip(*host);
  GProxyResolver* resolver = g_simple_proxy_resolver_new(all, ignore);
  g_strfreev(ignore);
  auto* simple = G_SIMPLE_PROXY_RESOLVER(resolver);
  if (http) g_simple_proxy_resolver_set_uri_proxy(simple, "http", http);
  if (https) g_simple_proxy_resolver_set_uri_proxy(simple, "https", https);
  return resolver;
}

namespace {

// Makes the client's context the thread's default for one scope: the session answers only there.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// Runs what the context has ready now, without waiting: the session's own bookkeeping after a step.
void run_ready(GMainContext* context) {
  constexpr int kMaxRounds = 64;
  for (int i = 0; i < kMaxRounds && g_main_context_pending(context); ++i)
    g_main_context_iteration(context, FALSE);
}

// One client per thread, kept between requests: its session keeps the connection (and TLS session) for the
// worker's next request instead of opening one each time; a connection that broke is replaced on the next.
struct Client {
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;

  Client() {
    ContextScope scope(context);
    session = soup_session_new_with_options("idle-timeout", kIdleConnectionSecs, "timeout", 0u, nullptr);
    GProxyResolver* proxies = environment_proxies();
    soup_session_set_proxy_resolver(session, proxies);
    if (proxies) g_object_unref(proxies);
  }
  ~Client() {
    {
      ContextScope scope(context);
      g_object_unref(session);
      run_ready(context);
    }
    g_main_context_unref(context);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

Client& thread_client() {
  thread_local Client client;
  return client;
}

// One request in flight: its deadline cancels whatever step is running when it passes.
struct Exchange {
  GMainContext* context;
  std::chrono::milliseconds timeout;
  GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  GSource* deadline = nullptr;
  bool timed_out = false;

  Exchange(GMainContext* c, std::chrono::milliseconds t) : context(c), timeout(t) {
    deadline = g_timeout_source_new(static_cast<guint>(std::max<long long>(t.count(), 0)));
    g_source_set_callback(deadline, &Exchange::expire, this, nullptr);
    g_source_attach(deadline, context);
  }
  ~Exchange() {
    g_source_destroy(deadline);
    g_source_unref(deadline);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  static gboolean expire(gpointer self) {
    auto* x = static_cast<Exchange*>(self);
    x->timed_out = true;
    g_cancellable_cancel(x->cancel.get());
    return G_SOURCE_REMOVE;
  }

  // Runs the context until the step started before it reports.
  GAsyncResult* wait(GObjectPtr<GAsyncResult>& slot) {
    while (!slot) g_main_context_iteration(context, TRUE);
    return slot.get();
  }

  std::string why(const GError* error) const {
    if (timed_out) return "timed out after " + std::to_string(timeout.count()) + " ms";
    return error ? error->message : "unknown error";
  }
};

void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
  static_cast<GObjectPtr<GAsyncResult>*>(slot)->reset(G_ASYNC_RESULT(g_object_ref(result)));
}

void add_headers(SoupMessage* message, const std::vector<std::string>& headers) {
  SoupMessageHeaders* out = soup_message_get_request_headers(message);
  for (const auto& line : headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.find_first_not_of(' ', colon + 1);
    soup_message_headers_append(out, line.substr(0, colon).c_str(),
                                value == std::string::npos ? "" : line.c_str() + value);
  }
}

GObjectPtr<SoupMessage> make_message(const Request& request) {
  GObjectPtr<SoupMessage> message(soup_message_new(request.method.c_str(), request.url.c_str()));
  if (!message) return message;
  // Idempotent: a POST may go on the worker's kept connection (without the flag each one opens a new one),
  // and is sent again on a fresh connection only when the kept one turns out closed before any answer.
  soup_message_add_flags(message.get(),
                         static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT | SOUP_MESSAGE_IDEMPOTENT));
  add_headers(message.get(), request.headers);
  if (request.method == "POST") {
    GBytes* body = g_bytes_new(request.body.data(), request.body.size());
    soup_message_set_request_body_from_bytes(message.get(), nullptr, body);
    g_bytes_unref(body);
  }
  return message;
}

// Reads the body to its end, at most max bytes; the text of what went wrong, or empty.
std::string read_body(Exchange& x, GInputStream* stream, size_t max, std::string& body) {
  for (;;) {
    GObjectPtr<GAsyncResult> done;
    g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, x.cancel.get(), keep_result,
                                    &done);
    GError* raw = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(stream, x.wait(done), &raw);
    GErrorPtr error(raw);
    if (!chunk) return x.why(error.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    bool too_large = body.size() + size > max;
    if (!too_large) body.append(data, size);
    g_bytes_unref(chunk);
    if (too_large) return "response body exceeds " + std::to_string(max) + " bytes";
    if (size == 0) return "";
  }
}

// Closing hands a connection read to its end back to the session; a body left unread closes it.
void close_stream(Exchange& x, GInputStream* stream, bool complete) {
  if (!complete) g_cancellable_cancel(x.cancel.get());
  GObjectPtr<GAsyncResult> done;
  g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, keep_result, &done);
  (void)g_input_stream_close_finish(stream, x.wait(done), nullptr);
  // The session files the connection as idle in callbacks of its own; run them now, or the next request
  // would find it still busy and open another.
  run_ready(x.context);
}

}  // namespace

std::expected<Response, std::string> perform(const Request& request) {
  Client& client = thread_client();
  ContextScope scope(client.context);
  GObjectPtr<SoupMessage> message = make_message(request);
  if (!message) return std::unexpected("invalid URL: " + request.url);
  // The context runs only during requests, so a kept connection's idle time-out that passed meanwhile is due
  // now: let it close that connection before this request is given it (taken first, the request would wait on
  // a connection being closed under it, past its own deadline).
  run_ready(client.context);
  Exchange x(client.context, request.timeout);
  GObjectPtr<GAsyncResult> sent;
  soup_session_send_async(client.session, message.get(), G_PRIORITY_DEFAULT, x.cancel.get(), keep_result,
                          &sent);
  GError* raw = nullptr;
  GObjectPtr<GInputStream> stream(soup_session_send_finish(client.session, x.wait(sent), &raw));
  GErrorPtr error(raw);
  long status = soup_message_get_status(message.get());
  if (!stream) {
    if (status == SOUP_STATUS_NONE || !error) return std::unexpected(x.why(error.get()));
    return Response{status, "", x.why(error.get())};
  }
  Response response{status, "", ""};
  response.body_error = read_body(x, stream.get(), request.max_body, response.body);
  close_stream(x, stream.get(), response.body_error.empty());
  return response;
}

}  // namespace orvanta::http
