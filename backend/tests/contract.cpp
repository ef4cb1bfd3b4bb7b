/*
 * Plays the scenarios of the contract's JSON file against one backend and turns the first mismatch
 * into a test failure. The file is parsed once and kept, and a scenario is run by a fresh Runner
 * that signs up the default owner, then takes the steps in order. Steps share a map of named
 * values: an early step binds an id, token or nonce, and later ones write it as "$name", so
 * reordering steps breaks them. Outgoing values have their references filled in first, and answers
 * are compared with what the step expects. A mismatch comes back as text, an empty Problem means
 * the step passed, and a malformed step throws and is caught around that step.
 */
#include "contract.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <stdexcept>

#include "crypto.h"
#include "timefmt.h"

namespace orvanta::backend::testing {
namespace {

using devbackend::parse_rfc3339;
using devbackend::rfc3339;
using Vars = std::map<std::string, std::string>;
using Problem = std::optional<std::string>;

// The dollar sign is reserved: a plain text such as "$5" counts as a reference to the name "5",
// not as a literal.
bool is_reference(const Json& v) {
  return v.is_string() && v.get<std::string>().starts_with("$");
}

// Arguments with their references and generators replaced by values.
std::expected<Json, std::string> resolve(const Json& v, const Vars& vars) {
  if (is_reference(v)) {
    auto it = vars.find(v.get<std::string>().substr(1));
    // Returned rather than thrown, so the caller decides: text_of turns it into an exception,
    // other steps report it as their problem.
    if (it == vars.end()) return std::unexpected(fmt::format("{} is not bound", v.get<std::string>()));
    return Json(it->second);
  }
  // The whole object gives way to the hash. The text is hashed as written, so a "$name" inside it
  // is not looked up.
  if (v.is_object() && v.contains("$sha256"))
    return Json(devbackend::sha256_hex(v["$sha256"].get<std::string>()));
  if (v.is_object() && v.contains("$repeat")) {
    // {"$repeat": "ab", "times": 3} becomes "ababab"; with times 0 the result is an empty text.
    std::string out;
    for (int i = 0; i < v.at("times").get<int>(); ++i) out += v["$repeat"].get<std::string>();
    return Json(out);
  }
  // Numbers, booleans, null and plain strings pass through unchanged, which also ends the
  // recursion.
  if (!v.is_structured()) return v;
  // The container is created with its type, so an empty [] or {} stays one instead of turning into
  // null.
  Json out = v.is_array() ? Json::array() : Json::object();
  // For an array, items() yields the indexes as keys; they are not needed, since appending keeps
  // the order.
  for (const auto& [key, item] : v.items()) {
    auto r = resolve(item, vars);
    if (!r) return r;
    if (v.is_array())
      out.push_back(*r);
    else
      out[key] = *r;
  }
  return out;
}

// Whether `actual` is what `expected` describes; binds what it asks to bind.
Problem match(const Json& expected, const Json& actual, Vars& vars, const std::string& where = "body") {
  auto differs = [&] {
    return fmt::format("{}: expected {}, got {}", where, expected.dump(), actual.dump());
  };
  // Has to come before the general object case, which would look for a member called "$bind" in
  // the answer.
  if (expected.is_object() && expected.contains("$bind")) {
    if (!actual.is_string()) return differs();
    const std::string text = actual.get<std::string>();
    // The pattern must cover the whole text: "[0-9]+" accepts "12" but not "12a". Nothing is bound
    // when it fails.
    if (expected.contains("$pattern") &&
        !std::regex_match(text, std::regex(expected["$pattern"].get<std::string>())))
      return differs();
    // Binding a name a second time replaces its earlier value.
    vars[expected["$bind"].get<std::string>()] = text;
    return std::nullopt;
  }
  if (is_reference(expected)) {
    auto it = vars.find(expected.get<std::string>().substr(1));
    if (it == vars.end()) return fmt::format("{}: {} is not bound", where, expected.dump());
    // Bound values are strings, so an answer with the number 7 does not equal a bound "7".
    return actual == Json(it->second) ? Problem() : differs();
  }
  if (expected.is_object()) {
    // Equal sizes together with the key check below rule out extra members: {"id": 1} does not
    // match {"id": 1, "x": 2}.
    if (!actual.is_object() || actual.size() != expected.size()) return differs();
    for (const auto& [key, item] : expected.items()) {
      if (!actual.contains(key)) return differs();
      if (auto p = match(item, actual[key], vars, where + "." + key)) return p;
    }
    return std::nullopt;
  }
  if (expected.is_array()) {
    // Arrays are compared position by position, so the order of rows counts.
    if (!actual.is_array() || actual.size() != expected.size()) return differs();
    for (size_t i = 0; i < expected.size(); ++i)
      if (auto p = match(expected[i], actual[i], vars, fmt::format("{}[{}]", where, i))) return p;
    return std::nullopt;
  }
  return expected == actual ? Problem() : differs();
}

// The same instant written the same way, whichever backend wrote it.
Json normalized_time(const Json& v) {
  // A null time stays null and so equals just another null; text that does not parse as a time is
  // compared as it stands.
  if (!v.is_string()) return v;
  auto ms = parse_rfc3339(v.get<std::string>());
  return ms ? Json(rfc3339(*ms)) : v;
}

// Compares only the members the step names; times as instants.
Problem match_members(const Json& expected, const Json& actual, const std::string& what) {
  // Unlike match, this ignores extra members and knows no "$bind" or references; state() resolves
  // references before calling it.
  for (const auto& [key, want] : expected.items()) {
    if (!actual.contains(key)) return fmt::format("{} has no {}: {}", what, key, actual.dump());
    // Times are recognised by the member's name, not its value, so a new time member with another
    // ending would be compared as plain text.
    bool time = key.ends_with("_at") || key == "keep_awake_until";
    Json got = time ? normalized_time(actual[key]) : actual[key];
    Json wanted = time ? normalized_time(want) : want;
    if (got != wanted) return fmt::format("{}.{}: expected {}, got {}", what, key, wanted.dump(), got.dump());
  }
  return std::nullopt;
}

// Throws instead of returning a Problem because callers use the result in the middle of an
// expression; run_scenario reports it as a malformed step.
std::string text_of(const Json& step, const char* key, const Vars& vars) {
  auto v = resolve(step.at(key), vars);
  if (!v || !v->is_string()) throw std::runtime_error(fmt::format("{}: not a bound string", key));
  return v->get<std::string>();
}

// "$name" anywhere in a text replaced by its bound value ("devices?id=eq.$mac").
std::string interpolated(const std::string& text, const Vars& vars) {
  // A name runs on through letters, digits and underscores: "$mac&x" refers to "mac", but
  // "$mac_token" refers to "mac_token".
  static const std::regex reference(R"(\$([A-Za-z0-9_]+))");
  std::string out;
  // Marks where the text not yet copied begins. In "devices?id=eq.$mac" the match is at position
  // 14 with length 4: the first 14 characters are copied, the value follows, and this moves to 18,
  // the end.
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    auto bound = vars.find((*it)[1].str());
    if (bound == vars.end()) throw std::runtime_error(fmt::format("{} is not bound", it->str()));
    out += bound->second;
    last = text.cbegin() + it->position() + it->length();
  }
  // Copies what follows the last reference, or the whole text when there was none.
  return out.append(last, text.cend());
}

// The owner a step acts as: "by", or the scenario's first owner.
constexpr const char* kOwner = "owner";

// Holds the state of one scenario. A new one per run keeps names bound in one scenario from
// leaking into the next.
class Runner {
 public:
  explicit Runner(ContractBackend& backend) : b_(backend) {}

  // A step's kind is the first of these keys it contains; if it has two of them, the earlier check
  // wins and the other is not run.
  Problem step(const Json& s) {
    if (s.contains("sign_up")) return sign_up(s.at("sign_up"));
    if (s.contains("pair"))
      return pair(s.at("pair").get<std::string>(), s.at("as").get<std::string>(), by(s));
    if (s.contains("rpc")) return rpc(s);
    if (s.contains("get") || s.contains("delete")) return rest(s);
    if (s.contains("claim")) return claim(s);
    if (s.contains("claim_wrong")) return claim_wrong(s);
    if (s.contains("queue")) return queue(s);
    if (s.contains("queue_many")) return queue_many(s);
    if (s.contains("rename")) return rename(s);
    if (s.contains("owner_cancel")) return owner_cancel(s);
    if (s.contains("ticket")) return ticket(s);
    if (s.contains("command"))
      return state(
          s, one_row("commands?select=status,error,hand_outs&id=eq." + text_of(s, "command", vars_), by(s)),
          "command");
    if (s.contains("device"))
      return state(s, one_row("owner_devices?select=*&id=eq." + text_of(s, "device", vars_), by(s)),
                   "device");
    if (s.contains("advance_ms")) {
      b_.advance(s["advance_ms"].get<int64_t>());
      return std::nullopt;
    }
    return "unknown step";
  }

  // Has to run before the steps, since those without "by" act as this owner.
  Problem start() { return sign_up(kOwner); }

 private:
  static std::string by(const Json& s) { return s.value("by", kOwner); }

  Problem sign_up(const Json& who) {
    // Takes one name or an array of names; a single one is wrapped so that both go through the
    // same loop.
    for (const Json& name : who.is_array() ? who : Json::array({who})) b_.sign_up(name.get<std::string>());
    return std::nullopt;
  }

  // The owner function's answer when it is one (200), else its error's message.
  std::expected<Json, std::string> owner_call(const std::string& who, const std::string& function,
                                              const Json& args) {
    Reply r = b_.rpc(who, function, args);
    // A 200 means the function answered, not that it agreed: claim_pairing_code can put its
    // refusal in a 200 body, so claimants also check device_id. Other statuses, 204 included,
    // become errors, with the raw body as text when it has no "message".
    if (r.status != 200) {
      Json body = r.json();
      return std::unexpected(body.is_object() ? body.value("message", r.body) : r.body);
    }
    return r.json();
  }

  // Whether a refusal is the one the step expects: "refused": true for any, or its message.
  static Problem refusal_matches(const Json& s, const std::string& got) {
    const Json& want = s.at("refused");
    if (want.is_boolean()) return std::nullopt;
    return got == want.get<std::string>() ? Problem()
                                          : fmt::format("refused with {}, expected {}", got, want.dump());
  }

  // The whole pairing as the agent and an owner make it.
  Problem pair(const std::string& name, const std::string& as, const std::string& owner) {
    // Derived from the name, so "Mac" hashes "Mac-claim". The start and the check must send the
    // same hash, as it ties the agent's two calls together.
    const std::string hash = devbackend::sha256_hex(name + "-claim");
    Reply code = b_.rpc("", "start_pairing",
                        {{"p_claim_token_hash", hash}, {"p_device_name", name}, {"p_platform", "macos"}});
    if (code.status != 200 || !code.json().is_string()) return "start_pairing: " + code.body;
    auto claimed = owner_call(owner, "claim_pairing_code", {{"p_code", code.json()}});
    if (!claimed || !claimed->at("device_id").is_string())
      return "claim: " + (claimed ? claimed->dump() : claimed.error());
    const std::string device = claimed->at("device_id");
    Reply rows = b_.rpc("", "check_pairing", {{"p_claim_token_hash", hash}, {"p_code", code.json()}});
    Json row = rows.json();
    // Exactly one row is required here; an empty array means the agent received no device.
    if (rows.status != 200 || !row.is_array() || row.size() != 1) return "check_pairing: " + rows.body;
    if (row[0].value("device_id", "") != device) return "check_pairing names another device: " + rows.body;
    // Bound after the checks have passed. With "as": "mac", later steps can use $mac for the
    // device id and $mac_token for its token.
    vars_[as] = device;
    vars_[as + "_token"] = row[0].value("device_token", "");
    return std::nullopt;
  }

  // An answer against what the step expects: status, and body or count or first and last ids when given.
  Problem answer(const Json& s, const Reply& r) {
    if (r.status != s.at("status").get<int>())
      return fmt::format("status: expected {}, got {} ({})", s["status"].get<int>(), r.status, r.body);
    // A 204 is settled here by its empty body, so "body", "count" and the id members are not
    // consulted.
    if (r.status == 204) return r.body.empty() ? Problem() : "a 204 with a body: " + r.body;
    Json body = r.json();
    // Text that is not JSON arrives as a discarded value, which has to be caught before the
    // comparisons below.
    if (body.is_discarded()) return "not JSON: " + r.body;
    if (s.contains("body"))
      if (auto p = match(s["body"], body, vars_)) return p;
    if (s.contains("count") && (!body.is_array() || body.size() != s["count"].get<size_t>()))
      return fmt::format("expected {} rows, got {}", s["count"].get<size_t>(), body.dump());
    // The index just tells front from back: 0 takes the first row, -1 the last. The id goes
    // through match, so it may be a reference or a "$bind"; a row without an id is compared as
    // null.
    for (const auto& [key, index] : {std::pair{"first_id", 0}, std::pair{"last_id", -1}}) {
      if (!s.contains(key)) continue;
      if (!body.is_array() || body.empty()) return fmt::format("{}: no rows", key);
      const Json& row = index == 0 ? body.front() : body.back();
      if (auto p = match(s[key], row.value("id", Json()), vars_, key)) return p;
    }
    return std::nullopt;
  }

  // Without "by" the caller is "", the agent, whereas the other steps fall back to the default
  // owner.
  Problem rpc(const Json& s) {
    auto args = resolve(s.at("args"), vars_);
    if (!args) return args.error();
    return answer(s, b_.rpc(s.value("by", ""), s["rpc"].get<std::string>(), *args));
  }

  Problem rest(const Json& s) {
    const bool get = s.contains("get");
    const std::string target = interpolated((get ? s["get"] : s["delete"]).get<std::string>(), vars_);
    return answer(s, b_.rest(by(s), get ? "GET" : "DELETE", target, s.value("representation", false)));
  }

  Problem claim(const Json& s) {
    // A claim can be refused in two ways, by a status other than 200 or by a 200 without a device
    // id, and both are held against "refused".
    auto answer = owner_call(by(s), "claim_pairing_code", {{"p_code", interpolated(s.at("claim"), vars_)}});
    if (!answer)
      return s.contains("refused") ? refusal_matches(s, answer.error()) : "refused: " + answer.error();
    const Json& device = answer->at("device_id");
    if (s.contains("refused")) {
      if (device.is_string()) return "claimed, but expected the refusal " + s["refused"].dump();
      return refusal_matches(s, answer->at("error").get<std::string>());
    }
    if (!device.is_string()) return "refused: " + answer->dump();
    // Binds the device id alone. No token is collected here, unlike in pair.
    vars_[s.at("as").get<std::string>()] = device.get<std::string>();
    return std::nullopt;
  }

  // Claims of codes no pairing has, each refused as unknown.
  Problem claim_wrong(const Json& s) {
    for (int i = 0; i < s.at("claim_wrong").get<int>(); ++i) {
      auto answer = owner_call(by(s), "claim_pairing_code", {{"p_code", fmt::format("no-such-code-{}", i)}});
      // Another refusal, such as one for too many attempts, fails the step, so the count must stay
      // within what the backend still answers as unknown.
      if (!answer || answer->at("error") != "unknown_code")
        return fmt::format("wrong claim {}: {}", i, answer ? answer->dump() : answer.error());
    }
    return std::nullopt;
  }

  // The command is passed apart from its step so that queue_many can reuse it; the step still
  // supplies the owner, "refused" and "expires_at".
  Problem queue_one(const Json& command, const std::string& as, const Json& s) {
    auto c = resolve(command, vars_);
    if (!c) return c.error();
    Json args{{"p_device_id", c->at("device")}, {"p_action", c->at("action")}};
    // Members the command lacks are left out of the arguments rather than sent as null.
    for (const auto& [member, param] :
         {std::pair{"payload", "p_payload"}, std::pair{"expires_in_secs", "p_expires_in_secs"}})
      if (c->contains(member)) args[param] = (*c)[member];
    auto queued = owner_call(by(s), "queue_command", args);
    if (s.contains("refused"))
      return queued ? "queued, but expected a refusal" : refusal_matches(s, queued.error());
    if (!queued) return "refused: " + queued.error();
    // With "as": "c" this binds $c to the id and $c_nonce to the nonce. A refused command returns
    // above and binds nothing.
    vars_[as] = queued->value("id", "");
    vars_[as + "_nonce"] = queued->value("nonce", "");
    if (s.contains("expires_at")) return match_members({{"expires_at", s["expires_at"]}}, *queued, "queue");
    return std::nullopt;
  }

  Problem queue(const Json& s) { return queue_one(s.at("queue"), s.value("as", ""), s); }

  Problem queue_many(const Json& s) {
    // Numbers start at 1: "as": "c" with count 3 binds c1, c2 and c3, and their nonces as c1_nonce
    // and so on.
    for (int i = 1; i <= s.at("count").get<int>(); ++i)
      if (auto p = queue_one(s.at("queue_many"), fmt::format("{}{}", s.at("as").get<std::string>(), i), s))
        return p;
    return std::nullopt;
  }

  Problem rename(const Json& s) {
    // Resolved as a general value, not through text_of, so the name may also be null or a
    // generated text.
    auto name = resolve(s.at("display_name"), vars_);
    if (!name) return name.error();
    auto done = owner_call(by(s), "rename_device",
                           {{"p_device_id", text_of(s, "rename", vars_)}, {"p_display_name", *name}});
    if (s.contains("refused"))
      return done ? "renamed, but expected a refusal" : refusal_matches(s, done.error());
    return done ? Problem() : "refused: " + done.error();
  }

  // The dashboard's Cancel: "cancelled" is true for an outcome "cancelled", false for "already_final".
  Problem owner_cancel(const Json& s) {
    auto answer =
        owner_call(by(s), "withdraw_command", {{"p_command_id", text_of(s, "owner_cancel", vars_)}});
    if (!answer) return "refused: " + answer.error();
    const std::string outcome = answer->at("outcome");
    // Checked first because it would otherwise pass as merely "not cancelled" when the step
    // expects false.
    if (outcome == "sent_to_device") return "sent to the device: " + answer->dump();
    bool want = s.at("cancelled").get<bool>();
    return (outcome == "cancelled") == want ? Problem()
                                            : fmt::format("expected cancelled {}, got {}", want, outcome);
  }

  Problem ticket(const Json& s) {
    // A complete ticket, so a step lists under "with" just the members it changes; a null given
    // there replaces the default.
    Json t{{"app_version", "0.1.7"}, {"category", "bug"},   {"subject", "Help"},
           {"message", "It broke"},  {"platform", "macos"}, {"diagnostics", nullptr}};
    auto given = resolve(s.value("with", Json::object()), vars_);
    if (!given) return given.error();
    for (const auto& [key, value] : given->items()) t[key] = value;
    auto id = b_.ticket(text_of(s, "ticket", vars_), t);
    if (s.contains("refused")) return id ? "stored, but expected a refusal" : refusal_matches(s, id.error());
    if (!id) return "refused: " + id.error();
    if (s.contains("as")) vars_[s["as"].get<std::string>()] = *id;
    return std::nullopt;
  }

  std::expected<Json, std::string> one_row(const std::string& target, const std::string& who) {
    Reply r = b_.rest(who, "GET", target, false);
    Json rows = r.json();
    if (r.status != 200 || !rows.is_array()) return std::unexpected(r.body);
    // No row is an error here as much as several are, so a state step cannot pass on a missing
    // record.
    if (rows.size() != 1) return std::unexpected(fmt::format("{} rows for {}", rows.size(), target));
    return rows[0];
  }

  Problem state(const Json& s, const std::expected<Json, std::string>& seen, const char* what) {
    // The lookup ran before this call, so its failure is passed in and reported under the name of
    // what was looked up.
    if (!seen) return std::string(what) + ": " + seen.error();
    auto expected = resolve(s.at("expect"), vars_);
    if (!expected) return expected.error();
    return match_members(*expected, *seen, what);
  }

  // Borrowed, so the backend must outlive the runner.
  ContractBackend& b_;
  // Keys are stored without the dollar sign.
  Vars vars_;
};

Contract load() {
  Contract c;
  Json file = Json::parse(read_text(backend_dir() / "contract" / "cases.json"));
  c.start = file.at("start").get<std::string>();
  auto start = parse_rfc3339(c.start);
  // Checked at load so that a bad start time stops the run before a scenario uses it.
  if (!start) throw std::runtime_error("cases.json: start is not an RFC 3339 time");
  c.start_ms = *start;
  for (const Json& s : file.at("scenarios")) c.scenarios.push_back(s);
  return c;
}

}  // namespace

const Contract& contract() {
  // Parsed on the first call and kept until the program ends, so references handed out by
  // scenario() stay valid. If loading throws, the next call tries again.
  static const Contract c = load();
  return c;
}

std::vector<std::string> scenario_names() {
  std::vector<std::string> names;
  for (const Json& s : contract().scenarios) names.push_back(s.at("name").get<std::string>());
  return names;
}

const Json& scenario(const std::string& name) {
  // If two scenarios share a name, the first in the file is returned.
  for (const Json& s : contract().scenarios)
    if (s.at("name") == name) return s;
  throw std::runtime_error("no scenario " + name);
}

void run_scenario(ContractBackend& backend, const Json& scenario) {
  Runner runner(backend);
  try {
    if (auto p = runner.start()) {
      ADD_FAILURE() << "sign-up: " << *p;
      return;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "sign-up: " << e.what();
    return;
  }
  const Json& steps = scenario.at("steps");
  for (size_t i = 0; i < steps.size(); ++i) {
    Problem p;
    // Caught per step so that the failure can show the step. Exceptions thrown by the backend
    // during the step are labelled malformed too.
    try {
      p = runner.step(steps[i]);
    } catch (const std::exception& e) {
      p = std::string("malformed step: ") + e.what();
    }
    if (p) {
      // ADD_FAILURE does not leave the function, hence the return after it. Steps are counted from
      // 1 in the message.
      ADD_FAILURE() << "step " << i + 1 << " " << steps[i].dump() << "\n  " << *p;
      return;  // later steps stand on this one
    }
  }
}

}  // namespace orvanta::backend::testing
