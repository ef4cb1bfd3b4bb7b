/*
 * Runs the devbackend inside the test process and drives it over real HTTP on the loopback
 * interface. Agent functions go to the /rest/v1/rpc/ paths and owner operations to /control/
 * paths, with replies reduced to the results ContractBackend promises. The server reads its time
 * from a counter held here, which advance() moves, so scenarios pass hours without waiting.
 */
#include <httplib.h>

#include <atomic>
#include <stdexcept>

#include "server.h"
#include "sides.h"

namespace orvanta::backend::testing {
namespace {

// Given to the server as its anon key and sent back in the headers of each request, so the two
// sides can't disagree.
constexpr const char* kKey = "contract-key";

class Devbackend : public ContractBackend {
 public:
  // The clock captures `this`, so the object must stay where it was built; it is created on the
  // heap and handed out by pointer.
  explicit Devbackend(int64_t start_ms) : now_(start_ms) {
    devbackend::Options options{
        .anon_key = kKey, .clock = [this] { return now_.load(); }, .log = [](const std::string&) {}};
    // Port 0 lets the system pick a free one, so parallel test processes don't collide; client()
    // asks the backend which it got.
    auto started = devbackend::RunningBackend::start(std::move(options), 0);
    if (!started) throw std::runtime_error("devbackend: " + started.error());
    backend_ = std::move(*started);
  }

  Reply rpc(const std::string& function, const Json& args) override {
    return post("/rest/v1/rpc/" + function, args);
  }

  std::expected<std::string, std::string> claim(const std::string& code) override {
    Reply r = post("/control/claim", {{"code", code}});
    if (r.status != 200) return std::unexpected(error_of(r));
    return r.json().at("device_id").get<std::string>();
  }

  std::expected<Json, std::string> queue(const Json& c) override {
    Reply r = post("/control/commands", {{"device_id", c.at("device")},
                                         {"action", c.at("action")},
                                         {"payload", c.at("payload")},
                                         {"expires_in_secs", c.at("expires_in_secs")}});
    // Creating a command answers 201, unlike the other control calls here, which answer 200.
    if (r.status != 201) return std::unexpected(error_of(r));
    return r.json();
  }

  std::expected<void, std::string> rename(const std::string& device, const Json& display_name) override {
    Reply r = post("/control/devices/" + device + "/rename", {{"display_name", display_name}});
    if (r.status != 200) return std::unexpected(error_of(r));
    return {};
  }

  std::expected<bool, std::string> cancel(const std::string& command) override {
    Reply r = post("/control/commands/" + command + "/cancel", Json::object());
    if (r.status != 200) return std::unexpected(error_of(r));
    return r.json().at("cancelled").get<bool>();
  }

  std::expected<Json, std::string> command(const std::string& id) override {
    // Looks through the full list for the id and keeps the three members the interface names.
    for (const Json& c : get("/control/commands").json())
      if (c.at("id") == id)
        return Json{{"status", c.at("status")}, {"error", c.at("error")}, {"hand_outs", c.at("hand_outs")}};
    return std::unexpected("no command " + id);
  }

  std::expected<Json, std::string> device(const std::string& id) override {
    // Returns the whole object; extra members do no harm, since the comparison covers those a step
    // names.
    for (const Json& d : get("/control/devices").json())
      if (d.at("id") == id) return d;
    return std::unexpected("no device " + id);
  }

  void advance(int64_t ms) override { now_ += ms; }

 private:
  // Falls back to the raw body, which for a failed connection holds the transport error's text.
  static std::string error_of(const Reply& r) {
    Json body = r.json();
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r.body;
  }

  httplib::Client client() {
    // A new client per request keeps no connection state between steps, and the timeouts turn a
    // hung server into a failed step.
    httplib::Client c("127.0.0.1", backend_->port());
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  static httplib::Headers keyed() {
    return {{"apikey", kKey}, {"Authorization", std::string("Bearer ") + kKey}};
  }

  static Reply to_reply(const httplib::Result& r) {
    // -1 is no HTTP status, so a transport failure can't be mistaken for an expected reply.
    if (!r) return Reply{-1, httplib::to_string(r.error())};
    return Reply{r->status, r->body};
  }

  Reply post(const std::string& path, const Json& body) {
    return to_reply(client().Post(path, keyed(), body.dump(), "application/json"));
  }
  Reply get(const std::string& path) { return to_reply(client().Get(path, keyed())); }

  // Atomic because the test thread advances it while the server may read it. Declared before
  // backend_, so the server is destroyed first and its clock never reads a dead counter.
  std::atomic<int64_t> now_;
  std::unique_ptr<devbackend::RunningBackend> backend_;
};

}  // namespace

std::unique_ptr<ContractBackend> make_devbackend(int64_t start_ms) {
  return std::make_unique<Devbackend>(start_ms);
}

}  // namespace orvanta::backend::testing
