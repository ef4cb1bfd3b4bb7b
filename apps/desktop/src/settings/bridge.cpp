/*
 * Serves the settings page's assets and commands over HTTP on a loopback port, using libmicrohttpd
 * (MHD). A new connection passes on_accept; each request then enters Impl::handle, where screen()
 * judges the headers before any body is stored, and goes on to a built-in asset or to a command. A
 * command is dispatched to another thread while its connection is suspended; the answer, from
 * whichever thread, resumes it and MHD calls handle again to send the result. A second thread
 * shuts connections whose headers are overdue. Waiting connections, the launch token and socket
 * tracking each have their own mutex, and stop() must resume suspended connections before stopping
 * MHD.
 */
#include "settings/bridge.h"

#include <brotli/decode.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/ids.h"
#include "base/log.h"
#include "sys/process.h"

namespace orvanta::platform {
namespace {

// Any program of the agent's account can reach the port before it knows the token (other accounts are
// refused as they connect, where the system tells whose a connection is): every resource a client can make
// the bridge hold is bounded. A request line and headers past 8 KiB, a body past 64 KiB, a connection silent
// for a few seconds, headers not complete by kHeaderDeadline each end the request; one epoll thread serves
// thousands of waiting connections.
constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024;
// The memory pool MHD gives one connection. It is larger than kMaxHeaderBytes, so headers of, say,
// 10 KiB still reach screen() and get its answer.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kMaxConnections = 4096;
// MHD counts inactivity here, so a client sending a byte now and then keeps resetting it;
// enforce_header_deadline() bounds that case. Suspended connections do not time out, so a slow
// command is not cut off.
constexpr unsigned kIdleTimeoutSecs = 5;
// Enough descriptors for kMaxConnections and the agent's own.
constexpr rlim_t kWantedDescriptors = kMaxConnections + 1024;

// Inline scripts and styles are refused under this policy, so the page must load both from its own
// origin; only images may also come from data: URLs.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
// The trailing space belongs to the prefix: cutting its 7 characters off "Bearer abc" leaves
// exactly "abc".
constexpr const char* kBearer = "Bearer ";
constexpr const char* kSpentToken =
    "This settings address has been used already. Open Settings from the Orvanta menu again.";

// Walks the comma-separated Accept-Encoding list and strips leading spaces from each item. "gzip,
// br;q=0.5" skips "gzip", then reads 0.5 after "q=" and returns true; "br;q=0" returns false. A
// null header or a list without br gives false, and the caller then sends the asset decompressed.
bool accepts_brotli(const char* header) {
  std::string enc = header ? header : "";
  size_t pos = 0;
  while (pos <= enc.size()) {
    size_t end = enc.find(',', pos);
    if (end == std::string::npos) end = enc.size();
    std::string item = enc.substr(pos, end - pos);
    item.erase(0, item.find_first_not_of(' '));
    if (item == "br") return true;
    if (item.starts_with("br;")) {
      size_t q = item.find("q=");
      return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0.0;
    }
    pos = end + 1;
  }
  return false;
}

// What one response carries besides its body.
struct ResponseMeta {
  unsigned status = 200;
  std::string content_type = kTextPlain;
  // States that the body is already brotli-compressed; send() only adds the header and compresses
  // nothing.
  bool brotli = false;
  bool no_store = false;
};

// Every response of the bridge goes out through here, which is what puts the security headers on
// errors as well as on pages. It takes over the caller's reference to response: MHD holds its own
// once the response is queued, so destroying it here does not cut the sending short. A null
// response gives MHD_NO, on which MHD closes the connection.
MHD_Result send(MHD_Connection* c, const ResponseMeta& r, MHD_Response* response) {
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", r.content_type.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", kCsp);
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (r.brotli) MHD_add_response_header(response, "Content-Encoding", "br");
  if (r.no_store) MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_Result queued = MHD_queue_response(c, r.status, response);
  MHD_destroy_response(response);
  return queued;
}

// The text is copied because callers pass temporaries, such as the result of a dump(), that are
// gone before MHD sends the body.
MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& text, ResponseMeta r = {}) {
  r.status = status;
  return send(
      c, r,
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY));
}

MHD_Result count_header(void* total, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<size_t*>(total) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  return MHD_YES;
}

size_t header_bytes(MHD_Connection* c, const char* url) {
  size_t total = std::strlen(url);
  MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &total);
  return total;
}

// A missing header and an empty one both come back as an empty string; origin_allowed() must tell
// them apart and so asks MHD directly.
std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

// A command's answer arrives on whatever thread finished it; the connection waits suspended meanwhile.
struct Pending {
  // Guards result, which the answering thread writes and finish_command() reads on MHD's thread.
  std::mutex mutex;
  std::optional<CommandResult> result;
  bool resumed = false;
};

// One request's state, from its headers to its completion.
struct Exchange {
  std::string body;
  bool admitted = false;
  // Set once the command has been started, which is how handle() recognises the call after the
  // resume. Shared with the Answer, so a late answer still has a place to go after this exchange
  // is deleted.
  std::shared_ptr<Pending> pending;
};

}  // namespace

struct CommandBridge::Impl {
  BridgeConfig config;
  // Atomic because start_bridge() stores it when MHD's thread is already running and may read it.
  std::atomic<uint16_t> port = 0;
  MHD_Daemon* daemon = nullptr;
  // Connections waiting for a command, so that stopping can answer them first.
  std::mutex waiting_mutex;
  // Being in this set is the right to be resumed: whoever removes a connection under
  // waiting_mutex, resume() or stop(), resumes it, so it happens once.
  std::set<MHD_Connection*> waiting;
  // The one-time token for the page's address, until a page trades it.
  mutable std::mutex token_mutex;
  // Empty both before the first current_launch_token() call and after a trade; the next call then
  // makes a new token, so reopening the settings works.
  mutable std::optional<std::string> launch_token;
  std::atomic<bool> refused_logged = false;

  // Every open connection's socket, and since when it has been waiting for a request's headers (none while
  // a request is handled). MHD tells a connection's end before it closes the socket, so a socket found here
  // is still the connection's.
  struct Tracked {
    // -1 when MHD could not tell the socket; the deadline loop skips such a connection.
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> awaiting_since;
  };
  std::mutex tracked_mutex;
  std::condition_variable tracked_cv;
  std::map<MHD_Connection*, Tracked> tracked;
  bool stopping = false;
  std::thread deadline_thread;

  // Repeated calls return the same token until exchange() spends it.
  std::string current_launch_token() const {
    std::lock_guard lock(token_mutex);
    if (!launch_token) {
      launch_token = ids::random_hex(32);
      register_secret(*launch_token);
    }
    return *launch_token;
  }

  // Trades the one-time token for the bearer token once; the token is then spent.
  MHD_Result exchange(MHD_Connection* c) {
    std::string offered = header(c, "Authorization");
    bool traded = false;
    if (offered.starts_with(kBearer)) {
      // Comparing and resetting under one lock lets only one of two simultaneous offers succeed.
      std::lock_guard lock(token_mutex);
      if (launch_token &&
          constant_time_equal(std::string_view(offered).substr(std::strlen(kBearer)), *launch_token)) {
        launch_token.reset();
        traded = true;
      }
    }
    // A missing, a wrong and a spent token all get this same answer.
    if (!traded) return send_text(c, MHD_HTTP_UNAUTHORIZED, kSpentToken, {.no_store = true});
    nlohmann::json answer = {{"token", config.token}};
    return send_text(c, MHD_HTTP_OK, answer.dump(), {.content_type = "application/json", .no_store = true});
  }

  // Other accounts' programs have no business with the settings page: refused as they connect.
  bool peer_allowed(const sockaddr* addr, socklen_t len) {
    // Only IPv4 peers can be looked up below; any other address is let through to the checks each
    // request faces.
    if (!addr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) return true;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port.load());
    auto uid = loopback_peer_uid(*reinterpret_cast<const sockaddr_in*>(addr), local);
    // An owner the system cannot tell counts as allowed; commands still need the bearer token.
    if (!uid || *uid == ::geteuid()) return true;
    if (!refused_logged.exchange(true))
      logf("settings: refusing a connection from another account (uid {}); further ones are refused silently",
           *uid);
    return false;
  }

  void connection_started(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lock(tracked_mutex);
    // The wait begins at the connection's opening, so a client that connects and sends nothing is
    // timed too.
    tracked[c] = Tracked{info ? info->connect_fd : -1, std::chrono::steady_clock::now()};
    tracked_cv.notify_one();
  }
  void connection_closed(MHD_Connection* c) {
    std::lock_guard lock(tracked_mutex);
    tracked.erase(c);
  }
  // A request's headers are complete; its answer going out starts the wait for the next one's.
  void headers_arrived(MHD_Connection* c) {
    std::lock_guard lock(tracked_mutex);
    // No notify is needed: ending a wait can only move the earliest deadline later, and a thread
    // that wakes too early just scans again.
    if (auto it = tracked.find(c); it != tracked.end()) it->second.awaiting_since.reset();
  }
  void request_done(MHD_Connection* c) {
    std::lock_guard lock(tracked_mutex);
    // Looked up rather than indexed, so that a connection already forgotten is not entered again
    // with no socket.
    if (auto it = tracked.find(c); it != tracked.end())
      it->second.awaiting_since = std::chrono::steady_clock::now();
    tracked_cv.notify_one();
  }

  // Shuts down the socket of every connection whose headers are overdue; MHD then reads its end and closes
  // it. It sleeps until the earliest deadline, or until a connection starts waiting: an idle agent's bridge
  // wakes nobody.
  void enforce_header_deadline() {
    // Held through the whole scan, shutdown included, and given up only while waiting.
    // connection_closed() therefore blocks until the scan is over, and MHD cannot close a socket,
    // whose number might be reused, just before it is shut down here.
    std::unique_lock lock(tracked_mutex);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [connection, t] : tracked) {
        if (!t.awaiting_since || t.fd < 0) continue;
        // With a deadline of 10 s, a connection waiting since second 3 is due at 13: a scan at 12
        // keeps 13 as a candidate for the next wake-up, a scan at 13 shuts it down.
        auto due = *t.awaiting_since + config.header_deadline;
        if (due <= now) {
          ::shutdown(t.fd, SHUT_RDWR);
          t.awaiting_since.reset();  // once is enough
          continue;
        }
        if (!next || due < *next) next = due;
      }
      if (next)
        tracked_cv.wait_until(lock, *next);
      else
        tracked_cv.wait(lock);
    }
  }

  // The port must be there and match: with port 5000, "localhost:5000" passes, while "localhost"
  // or another domain name that resolves to loopback does not.
  bool host_allowed(MHD_Connection* c) const {
    std::string host = header(c, "Host");
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool origin_allowed(MHD_Connection* c) const {
    const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
    // Browsers leave Origin out of a plain page load, so its absence is no refusal. If sent, it
    // must be the bridge's own; "null" is refused.
    if (!origin) return true;
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // Checks the lasting bearer token from exchange(), not the launch token in the page's address.
  // An empty offer fails, since start_bridge() never leaves config.token empty.
  bool authorized(MHD_Connection* c) const {
    std::string auth = header(c, "Authorization");
    if (!auth.starts_with(kBearer)) return false;
    return constant_time_equal(std::string_view(auth).substr(std::strlen(kBearer)), config.token);
  }

  // The checks made before anything of the body is read; nullopt lets the request in.
  std::optional<MHD_Result> screen(MHD_Connection* c, const std::string& method, const char* url) {
    // Size comes first, then host and origin, then the token, so a request from elsewhere is
    // turned away before its token is looked at.
    if (header_bytes(c, url) > kMaxHeaderBytes)
      return send_text(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request header fields too large");
    if (!host_allowed(c) || !origin_allowed(c)) return send_text(c, MHD_HTTP_FORBIDDEN, "forbidden");
    bool ipc = std::string_view(url).starts_with("/ipc/");
    if (ipc && !authorized(c)) return send_text(c, MHD_HTTP_UNAUTHORIZED, "unauthorized");
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    // Only a declared length can be judged here; a chunked body has none and is counted in
    // handle() as it arrives.
    if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes)
      return send_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
    bool session = std::string_view(url) == kTokenExchangePath;
    if (session) return method == "POST" ? exchange(c) : send_text(c, MHD_HTTP_NOT_FOUND, "not found");
    // Two combinations get through: GET outside /ipc/ and POST under it. Anything else, HEAD
    // included, is not found.
    if (!(method == "GET" && !ipc) && !(method == "POST" && ipc))
      return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
    return std::nullopt;
  }

  MHD_Result serve_asset(MHD_Connection* c, std::string path) const {
    if (path == "/") path = "/index.html";
    // The path is only compared with the built-in list and never reaches the file system.
    for (const auto& asset : config.assets) {
      if (asset.path != path) continue;
      ResponseMeta r{.content_type = asset.content_type};
      if (accepts_brotli(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding"))) {
        r.brotli = true;
        // MHD_RESPMEM_PERSISTENT makes MHD read the asset's bytes in place, so config.assets must
        // not change while the daemon runs.
        return send(
            c, r,
            MHD_create_response_from_buffer(asset.brotli.size(), const_cast<uint8_t*>(asset.brotli.data()),
                                            MHD_RESPMEM_PERSISTENT));
      }
      // Assets are stored only compressed; this copy is local, so the response below has to copy
      // it.
      auto body = brotli_decompress(asset.brotli);
      if (!body) return send_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "asset unreadable");
      return send(c, r, MHD_create_response_from_buffer(body->size(), body->data(), MHD_RESPMEM_MUST_COPY));
    }
    return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
  }

  static bool valid_command_name(std::string_view name) {
    if (name.empty()) return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char above
    // 127 may have.
    for (char ch : name)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
    return true;
  }

  // Hands the command to the main thread and suspends the connection until its answer arrives.
  MHD_Result start_command(MHD_Connection* c, Exchange& ex, const std::string& command) {
    // An empty body means no arguments. The third argument turns parse exceptions off, so bad JSON
    // comes back as discarded and is refused next, as is valid JSON that is not an object, such as
    // [1].
    nlohmann::json args =
        ex.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(ex.body, nullptr, false);
    if (args.is_discarded() || !args.is_object())
      return send_text(c, MHD_HTTP_BAD_REQUEST, "arguments must be a JSON object", {.no_store = true});
    ex.pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(waiting_mutex);
      // Entering the set and suspending must both come before the dispatch: the answer may arrive
      // on another thread at once, and resume() would ignore a connection not yet in the set.
      waiting.insert(c);
    }
    MHD_suspend_connection(c);
    // The queued task and the reply share this object. If both are dropped without a reply, its
    // destructor answers, so the connection does not stay suspended.
    auto answer = std::make_shared<Answer>(this, c, ex.pending);
    config.dispatch([answer, handler = config.handler, command, args] {
      try {
        handler(command, args, [answer](CommandResult r) { answer->set(std::move(r)); });
      } catch (const std::exception& e) {
        // If the handler replied before throwing, this answer is ignored, because the first one
        // counts.
        answer->set(std::unexpected(std::string("command failed: ") + e.what()));
      }
    });
    return MHD_YES;
  }

  MHD_Result finish_command(MHD_Connection* c, Exchange& ex) {
    // Stays the result when stop() resumed the connection before any answer came.
    CommandResult result = std::unexpected("command ended without an answer");
    {
      std::lock_guard lock(ex.pending->mutex);
      if (ex.pending->result) result = std::move(*ex.pending->result);
    }
    if (!result) return send_text(c, MHD_HTTP_BAD_REQUEST, result.error(), {.no_store = true});
    // With the default error handler, dump() throws on text that is not valid UTF-8; replace puts
    // a substitute character there instead.
    std::string body = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return send_text(c, MHD_HTTP_OK, body, {.content_type = "application/json", .no_store = true});
  }

  // Sets a command's answer once and wakes its connection; an answer that never comes still answers.
  struct Answer {
    Impl* impl;
    MHD_Connection* connection;
    std::shared_ptr<Pending> pending;
    std::once_flag once;
    Answer(Impl* i, MHD_Connection* c, std::shared_ptr<Pending> p)
        : impl(i), connection(c), pending(std::move(p)) {}
    ~Answer() { set(std::unexpected("command ended without an answer")); }
    void set(CommandResult r) {
      // The first caller wins. A second reply, or the destructor after a normal reply, does
      // nothing.
      std::call_once(once, [&] {
        {
          std::lock_guard lock(pending->mutex);
          pending->result = std::move(r);
        }
        // The result is stored before the wake-up, as finish_command() may run as soon as the
        // connection resumes.
        impl->resume(connection, *pending);
      });
    }
  };

  void resume(MHD_Connection* c, Pending& p) {
    std::lock_guard lock(waiting_mutex);
    // The pointer serves only as a key until it is found here, so an answer arriving after stop()
    // has emptied the set does not touch the connection.
    if (!waiting.erase(c)) return;  // stopping answered it already
    p.resumed = true;
    // Called with waiting_mutex held: stop() needs that mutex first, so it cannot stop the daemon
    // between the erase and this resume.
    MHD_resume_connection(c);
  }

  // MHD calls this several times per request: with a null state when the headers are complete,
  // once for each piece of body, once with no upload left, and again after a command's connection
  // resumes.
  MHD_Result handle(MHD_Connection* c, const char* url, const char* method, const char* upload,
                    size_t* upload_size, void** state) {
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) {
      headers_arrived(c);
      auto fresh = std::make_unique<Exchange>();
      // A refusal leaves the state null and frees the fresh exchange; on_completed() then deletes
      // a null pointer, which is harmless.
      if (auto refused = screen(c, method, url)) return *refused;
      fresh->admitted = true;
      *state = fresh.release();
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // With 60,000 bytes held, a piece of 6,000 would make 66,000, above 65,536. MHD_NO closes
      // the connection without a response.
      if (ex->body.size() + *upload_size > kMaxBodyBytes) return MHD_NO;  // a chunked body past the limit
      ex->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    // Must come before the routing below, or the call after the resume would start the same
    // command again.
    if (ex->pending) return finish_command(c, *ex);
    std::string path(url);
    if (!path.starts_with("/ipc/")) return serve_asset(c, path);
    // Drops the 5 characters of "/ipc/", so "/ipc/save_name" gives "save_name".
    std::string command = path.substr(5);
    if (!valid_command_name(command)) return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
    return start_command(c, *ex, command);
  }
};

namespace {

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** state) {
  return static_cast<CommandBridge::Impl*>(cls)->handle(c, url, method, upload, upload_size, state);
}

// Runs when a request ends, whether answered, refused or broken off, and is where an admitted
// exchange is freed.
void on_completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
  static_cast<CommandBridge::Impl*>(cls)->request_done(c);
}

void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<CommandBridge::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->connection_started(c);
  } else {
    impl->connection_closed(c);
  }
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t len) {
  return static_cast<CommandBridge::Impl*>(cls)->peer_allowed(addr, len) ? MHD_YES : MHD_NO;
}

// The default soft limit (often 1024 descriptors) would let held connections starve the page.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kWantedDescriptors) return;
  // Raises the soft limit as far as the hard one allows: from 1024 to 5120 (4096 + 1024) with an
  // unlimited hard limit, to 4096 with a hard limit of 4096. A failure is ignored and the old
  // limit stays.
  lim.rlim_cur =
      lim.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(lim.rlim_max, kWantedDescriptors);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

CommandBridge::~CommandBridge() {
  stop();
}

void CommandBridge::stop() {
  // Makes a second call do nothing, so the destructor may follow an explicit stop().
  if (!impl_ || !impl_->daemon) return;
  {
    // A suspended connection must be resumed before the server stops.
    std::lock_guard lock(impl_->waiting_mutex);
    for (auto* c : impl_->waiting) MHD_resume_connection(c);
    impl_->waiting.clear();
  }
  // The deadline thread is joined only after this, since connections closing here still report to
  // connection_closed() and use the tracking state.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  {
    std::lock_guard lock(impl_->tracked_mutex);
    // Set under the mutex the deadline thread holds between its check and its wait; otherwise the
    // notify could fall in between and the join would hang.
    impl_->stopping = true;
  }
  impl_->tracked_cv.notify_all();
  if (impl_->deadline_thread.joinable()) impl_->deadline_thread.join();
}

// Gives the one-time launch token for the page's address, not the bearer token that commands need.
std::string CommandBridge::token() const {
  return impl_->current_launch_token();
}

std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config) {
  if (config.token.empty()) config.token = ids::random_hex(32);
  register_secret(config.token);
  raise_descriptor_limit();
  std::unique_ptr<CommandBridge> bridge(new CommandBridge());
  bridge->impl_ = std::make_unique<CommandBridge::Impl>();
  auto& impl = *bridge->impl_;
  // Must precede the daemon's start: its callbacks read config without a lock.
  impl.config = std::move(config);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which is read back from MHD below.
  addr.sin_port = 0;
  // The callbacks keep &impl. Impl lives on the heap, so its address stays valid when the returned
  // unique_ptr is moved.
  impl.daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, on_accept, &impl, on_request, &impl,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSecs,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, &impl, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &impl,
      MHD_OPTION_END);
  if (!impl.daemon) return std::unexpected("cannot bind 127.0.0.1");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT);
  // From here on, an error return destroys bridge, whose destructor stops the daemon already
  // running.
  if (!info || info->port == 0) return std::unexpected("cannot learn the bridge's port");
  impl.port = info->port;
  bridge->port_ = info->port;
  try {
    impl.deadline_thread = std::thread([&impl] {
      // Signals are the shell's to handle, whenever this thread was started.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      impl.enforce_header_deadline();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the header deadline: ") + e.what());
  }
  return bridge;
}

// Decompresses in rounds of up to 16 KiB. The decoder advances next_in and avail_in itself, so
// they carry over, while the output buffer starts afresh each round.
std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("brotli: out of memory");
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  uint8_t buf[16384];
  while (true) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what was left unused: 4,384 left of 16,384 means 12,000 bytes to append.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // Wanting more input when none is left means the data was cut short; empty input ends here
    // too. Needing more output just goes round again.
    if (r == BROTLI_DECODER_RESULT_ERROR || (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0))
      return std::unexpected("brotli: corrupt data");
  }
}

// Goes through the longer of the two lengths without stopping at a difference, so the time taken
// does not tell how many leading characters matched. "abc" against "abd" leaves 0x63 ^ 0x64 = 7 in
// diff, hence false. Two empty strings are equal, so callers must not compare against an empty
// token.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths count as a difference from the start; otherwise a string padded with zero
  // bytes would equal the shorter one, since missing characters are read as 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace orvanta::platform
