// One command-poll cycle against a loopback backend: the fetch, parsing a 20-row batch, and for every row the
// journal insert, running and terminal marks and its write-back. The loop does this every 2 s while commands
// arrive; the per-row journal work alone is measured separately.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "commands/command_loop.h"
#include "fixture.h"

namespace {

// Used both to fill a batch and to compute the row rate, so the two cannot drift apart.
constexpr int kRowsPerBatch = 20;

// Answers fetch_commands with a fresh batch (new nonces every time) and acknowledges every write-back.
class LoopbackBackend {
 public:
  LoopbackBackend() {
    server_.Post("/rest/v1/rpc/fetch_commands", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(batch(), "application/json");
    });
    server_.Post("/rest/v1/rpc/complete_command", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/json");
    });
    // Binding happens on this thread, before the server thread starts, so port_ is set before
    // url() can be called. The wait below keeps the first request from arriving before the server
    // is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackBackend() {
    // stop() makes listen_after_bind return, so the join can finish; destroying a thread that is
    // still joinable would terminate the program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string batch() {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < kRowsPerBatch; ++i) {
      // The counter runs on across batches: the first holds nonce-0 to nonce-19, the second
      // nonce-20 to nonce-39. The far expiry keeps rows from lapsing during a run.
      std::string n = std::to_string(next_++);
      rows.push_back({{"id", "cmd-" + n},
                      {"action", "keep_awake_stop"},
                      {"payload", nlohmann::json::object()},
                      {"nonce", "nonce-" + n},
                      {"expires_at", "2099-01-01T00:00:00Z"}});
    }
    return rows.dump();
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because httplib runs handlers on its worker threads.
  std::atomic<uint64_t> next_{0};
};

// Discards log lines while it lives, so that writing them doesn't count towards the measured time.
struct QuietLog {
  QuietLog() {
    orvanta::set_log_sink([](std::string_view) {});
  }
  ~QuietLog() { orvanta::set_log_sink({}); }
};

void BM_PollCycle20Rows(benchmark::State& state) {
  // Declared first and so destroyed last, which keeps the log quiet while the backend and the
  // agent shut down.
  QuietLog quiet;
  LoopbackBackend backend;
  orvanta::testing::TestAgent agent;
  orvanta::commands::LoopContext ctx{agent.app,
                                     {backend.url(), "anon-key"},
                                     "device-token",
                                     orvanta::journal::Store::open(agent.app).value(),
                                     orvanta::commands::Timing{}};
  uint32_t failures = 0;
  for (auto _ : state) orvanta::commands::poll_cycle(ctx, failures);
  // Checked after the loop, so the check adds nothing to the timing.
  if (failures != 0) state.SkipWithError("poll failed");
  // kIsRate divides the total by the elapsed time: 50 cycles in one second are reported as 1000
  // rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRowsPerBatch),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PollCycle20Rows)->Unit(benchmark::kMillisecond);

// Takes one row through received, running and succeeded with no HTTP involved. Each iteration uses
// a new nonce, so the store grows during the run, and building the nonce string is part of the
// measured time.
void BM_JournalRow(benchmark::State& state) {
  orvanta::testing::TestAgent agent;
  auto store = orvanta::journal::Store::open(agent.app).value();
  uint64_t n = 0;
  for (auto _ : state) {
    std::string nonce = "nonce-" + std::to_string(n++);
    (void)store.record_received(nonce, "cmd", "keep_awake_stop");
    (void)store.mark_running(nonce);
    (void)store.mark_terminal(nonce, "succeeded", std::nullopt, std::nullopt);
  }
}
BENCHMARK(BM_JournalRow)->Unit(benchmark::kMicrosecond);

}  // namespace
