/*
 * Runs the contract's calls against a devbackend started in this process, over real HTTP on
 * 127.0.0.1. A signed-in call goes through send and keyed to access_token, which takes the session
 * stored by sign_up and refreshes it near its expiry, so sign_up has to come first for that user.
 * The backend reads its time from now_, the same value the expiry check uses, so advance moves
 * both together. Transport failures come back as a Reply too, with status -1.
 */
#include <httplib.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "server.h"
#include "sides.h"

namespace orvanta::backend::testing {
namespace {

constexpr const char* kKey = "contract-key";
constexpr const char* kPassword = "contract password";
// Refreshed this long before the hour is out, as supabase-js does.
constexpr int64_t kRefreshMarginSecs = 90;

class Devbackend : public ContractBackend {
 public:
  explicit Devbackend(int64_t start_ms) : now_(start_ms) {
    devbackend::Options options{.anon_key = kKey,
                                .password_iterations = 1000,
                                .clock = [this] { return now_.load(); },
                                .log = [](const std::string&) {}};
    // Port 0 lets the system pick a free port, which client() then reads from port().
    auto started = devbackend::RunningBackend::start(std::move(options), 0);
    if (!started) throw std::runtime_error("devbackend: " + started.error());
    backend_ = std::move(*started);
  }

  void sign_up(const std::string& who) override {
    Reply r =
        send("POST", "/auth/v1/signup", Json{{"email", who + "@example.test"}, {"password", kPassword}}, "");
    if (r.status != 200) throw std::runtime_error("sign-up of " + who + ": " + r.body);
    sessions_[who] = r.json();
  }

  Reply rpc(const std::string& who, const std::string& function, const Json& args) override {
    return send("POST", "/rest/v1/rpc/" + function, args, who);
  }

  Reply rest(const std::string& who, const std::string& method, const std::string& target,
             bool representation) override {
    return send(method, "/rest/v1/" + target, nullptr, who, representation);
  }

  std::expected<std::string, std::string> ticket(const std::string& token, const Json& ticket) override {
    httplib::Headers headers = keyed("");
    headers.emplace("X-Device-Token", token);
    Reply r = to_reply(
        client().Post("/functions/v1/submit-support-ticket", headers, ticket.dump(), "application/json"));
    Json body = r.json();
    if (r.status == 200) return body.value("ticket_id", "");
    // value() throws on JSON that is not an object, so such a body is returned as it came.
    return std::unexpected(body.is_object() ? body.value("message", r.body) : r.body);
  }

  void advance(int64_t ms) override { now_ += ms; }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", backend_->port());
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  static Reply to_reply(const httplib::Result& r) {
    if (!r) return Reply{-1, httplib::to_string(r.error())};
    return Reply{r->status, r->body};
  }

  // The owner's access token, refreshed first when its hour is nearly out.
  std::string access_token(const std::string& who) {
    Json& s = sessions_.at(who);
    // now_ is in milliseconds, expires_at in seconds. With expires_at 4000 the refresh starts at
    // second 3910; 3909999 ms is cut to 3909 and still uses the old token.
    if (now_.load() / 1000 >= s.at("expires_at").get<int64_t>() - kRefreshMarginSecs) {
      // keyed("") sends the anon key. keyed(who) would call access_token again and never end.
      Reply r =
          to_reply(client().Post("/auth/v1/token?grant_type=refresh_token", keyed(""),
                                 Json{{"refresh_token", s.at("refresh_token")}}.dump(), "application/json"));
      if (r.status != 200) throw std::runtime_error("refresh of " + who + ": " + r.body);
      // s refers to the entry in sessions_, so this also keeps the new refresh token for the next
      // refresh.
      s = r.json();
    }
    return s.at("access_token").get<std::string>();
  }

  httplib::Headers keyed(const std::string& who) {
    return {{"apikey", kKey},
            {"Authorization", "Bearer " + (who.empty() ? std::string(kKey) : access_token(who))}};
  }

  Reply send(const std::string& method, const std::string& path, const Json& body, const std::string& who,
             bool representation = false) {
    httplib::Headers headers = keyed(who);
    if (representation) headers.emplace("Prefer", "return=representation");
    if (method == "GET") return to_reply(client().Get(path, headers));
    if (method == "DELETE") return to_reply(client().Delete(path, headers));
    return to_reply(client().Post(path, headers, body.dump(), "application/json"));
  }

  // Declared before backend_ and so destroyed after it: the clock lambda reads this through the
  // captured this for as long as the backend runs.
  std::atomic<int64_t> now_;
  std::map<std::string, Json> sessions_;
  std::unique_ptr<devbackend::RunningBackend> backend_;
};

}  // namespace

std::unique_ptr<ContractBackend> make_devbackend(int64_t start_ms) {
  return std::make_unique<Devbackend>(start_ms);
}

}  // namespace orvanta::backend::testing
