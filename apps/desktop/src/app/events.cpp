/*
 * Keeps a log of actions as JSON lines and closes the ones left open. An event goes through
 * to_line into a single write at the end of the file, and parse_line turns such a line back into
 * an event or rejects it. reconcile_pending joins the two directions: it reads the whole log,
 * finds starts whose id has no completion, and appends one for each through append. The file is
 * the only state, so nothing is remembered between calls.
 */
#include "app/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace orvanta::events {

using nlohmann::ordered_json;

std::expected<std::filesystem::path, std::string> log_path(const AppHandle& app) {
  return data_file(app, "events.log");
}

std::string to_line(const Event& e) {
  ordered_json j;
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["action"] = e.action;
  j["phase"] = e.phase == Phase::Started ? "started" : "completed";
  if (e.via) j["via"] = *e.via;
  // Indent -1 keeps the object on one line, and line feeds inside strings come out escaped, so one
  // event is one line. Invalid UTF-8 is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool read_string(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

using text::trim;

}  // namespace

std::optional<Event> parse_line(std::string_view line) {
  // With exceptions off, malformed text gives a discarded value, which the next line turns into
  // nullopt.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Event e;
  std::string phase;
  if (!read_string(j, "id", e.id) || !read_string(j, "ts", e.ts) || !read_string(j, "action", e.action) ||
      !read_string(j, "phase", phase))
    return std::nullopt;
  if (phase == "started") {
    e.phase = Phase::Started;
  } else if (phase == "completed") {
    e.phase = Phase::Completed;
  } else {
    return std::nullopt;
  }
  // A missing or null via means none; any other non-string rejects the whole line.
  if (auto it = j.find("via"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.via = it->get<std::string>();
  }
  return e;
}

void append(const AppHandle& app, const Event& event) {
  auto path = log_path(app);
  if (!path) {
    logf("events: cannot resolve log path: {}", path.error());
    return;
  }
  // What the machine did and when is the user's own business: the log is theirs alone.
  auto opened = files::open_append(*path, kLogFileMode);
  if (!opened) {
    logf("events: cannot open {}: {}", path->string(), opened.error());
    return;
  }
  int fd = *opened;
  std::string text = to_line(event);
  text.push_back('\n');
  // One write keeps the line whole against concurrent appenders.
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) {
    logf("events: write failed: {}", files::os_error(errno));
  } else if (static_cast<size_t>(n) != text.size()) {
    logf("events: write failed: {}", "short write");
  }
  ::close(fd);
}

size_t reconcile_pending(const AppHandle& app, const std::string& via) {
  auto path = log_path(app);
  if (!path) {
    logf("events: cannot resolve log path: {}", path.error());
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return 0;
  std::ifstream in(*path);
  if (!in) {
    logf("events: cannot read {}: {}", path->string(), files::os_error(errno));
    return 0;
  }
  // Completions are gathered from the whole file before any start is judged, so their order does
  // not matter. With A started, B started and A completed, only B gets a completion and the result
  // is 1.
  std::unordered_set<std::string> completed;
  std::vector<Event> started;
  std::string line;
  while (std::getline(in, line)) {
    auto t = trim(line);
    if (t.empty()) continue;
    auto e = parse_line(t);
    if (!e) continue;
    if (e->phase == Phase::Completed) {
      completed.insert(e->id);
    } else {
      started.push_back(std::move(*e));
    }
  }
  size_t count = 0;
  for (const auto& s : started) {
    if (completed.contains(s.id)) continue;
    // The start's id is reused: that is what lets the next run see the action as closed.
    append(app, Event{s.id, timefmt::rfc3339_millis(app->clock().wall()), s.action, Phase::Completed, via});
    ++count;
  }
  return count;
}

}  // namespace orvanta::events
