// orvanta: the command-line companion of the Orvanta agent. It reads the configuration the agent writes at
// pairing (~/.orvanta/config) and talks to the same backend as this device.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "cloud/backend.h"

namespace {

// Turns one subcommand, status, into printed lines and an exit code. status() needs a config with
// a non-empty device_token, prints the local label, then asks the backend's device_self about that
// token. Exit code 0 means an object came back, 1 that a step failed, and 2 bad arguments or no
// HOME.
constexpr const char* kUsage =
    "usage: orvanta status\n"
    "  status   show the paired device and whether the backend still knows it\n";

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // Some non-blank character exists here, so the second search cannot fail: "  Desk \n" gives b =
  // 2, last = 5, length 4.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a non-string value both read as empty, so callers test only for empty.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The display name when one is set, else the device name.
std::string label(const nlohmann::json& j, const char* name_key, const char* override_key) {
  std::string over = trim(text_member(j, override_key));
  // A whitespace-only override counts as unset; the fallback name is returned untrimmed.
  return over.empty() ? text_member(j, name_key) : over;
}

int status() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    std::fputs("orvanta: HOME is not set\n", stderr);
    return 2;
  }
  std::string path = std::string(home) + "/.orvanta/config";
  auto text = orvanta::files::read_all(path);
  if (!text) {
    std::fprintf(stderr, "orvanta: this Mac is not paired (cannot read %s: %s). Open Orvanta to pair it.\n",
                 path.c_str(), text.error().c_str());
    return 1;
  }
  // With exceptions off, malformed text yields a discarded value, which fails is_object() and ends
  // in the empty-token branch.
  auto config = nlohmann::json::parse(*text, nullptr, false);
  std::string token = config.is_object() ? text_member(config, "device_token") : "";
  if (token.empty()) {
    std::fprintf(stderr, "orvanta: %s is not a valid configuration. Pair this Mac again from Orvanta.\n",
                 path.c_str());
    return 1;
  }
  // Printed before the request, so the local name still shows when the backend is unreachable.
  std::printf("Device: %s\n", label(config, "device_name", "device_display_name").c_str());
  orvanta::backend::SupabaseConfig backend{text_member(config, "supabase_url"),
                                           text_member(config, "supabase_anon_key")};
  auto answer = orvanta::backend::rpc(backend, "device_self", {{"p_device_token", token}});
  if (!answer) {
    std::fprintf(stderr, "orvanta: backend unreachable: %s\n", answer.error().c_str());
    return 1;
  }
  auto self = orvanta::backend::parse_json("parse device_self result", *answer);
  if (!self) {
    std::fprintf(stderr, "orvanta: %s\n", self.error().c_str());
    return 1;
  }
  // Valid JSON that is not an object, such as null, means no device matched the token.
  if (!self->is_object()) {
    std::puts("Backend: this device is not known (it may have been removed from the dashboard)");
    return 1;
  }
  std::printf("Backend: known as %s\n", label(*self, "name", "display_name").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "status") return status();
  // Bare "orvanta" prints help to stdout and succeeds; other unmatched arguments go to stderr with
  // 2.
  std::fputs(kUsage, argc == 1 ? stdout : stderr);
  return argc == 1 ? 0 : 2;
}
