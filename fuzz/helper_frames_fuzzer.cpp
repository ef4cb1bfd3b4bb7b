// The helper daemon's read side: a connection's bytes split into newline-terminated frames of at most
// kMaxFrameBytes, each decoded lossily, blank frames skipped, the rest parsed as a request and answered.
// The splitting follows the daemon's frame loop, which cannot run here without a socket, a peer check and
// pmset; the bytes come through the real FrameReader from a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "protocol.h"
#include "stream.h"

namespace {

using namespace orvanta::helperd;
using orvanta::fuzz::require;
using orvanta::fuzz::valid_utf8;

// Every frame is parsed alike and independently, so only the first ones are parsed and answered; the rest are
// only split and decoded, which keeps long inputs fast.
constexpr int kAnsweredFrames = 1;

int connection_fd() {
  static const int fd = ::memfd_create("helper_frames", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create");
  return fd;
}

void refill(int fd, const std::uint8_t* data, std::size_t size) {
  require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "rewind the memory file");
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    require(n > 0, "write the memory file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  require(::lseek(fd, 0, SEEK_SET) == 0, "rewind the memory file");
}

RequestOp op_named(const std::string& name) {
  if (name == "enable") return RequestOp::enable;
  if (name == "disable") return RequestOp::disable;
  require(name == "ping", "an accepted op is enable, ping or disable");
  return RequestOp::ping;
}

void check_reply(const Response& response) {
  const std::string reply = encode_reply(response);
  require(reply.find('\n') == reply.size() - 1, "a reply is exactly one line");
  const auto decoded = nlohmann::json::parse(reply, nullptr, false);
  require(decoded.is_object() && decoded.value("ok", !response.ok) == response.ok, "a reply decodes");
  if (response.error && valid_utf8(*response.error)) {
    require(decoded.value("error", std::string()) == *response.error, "a reply carries the error text");
  }
}

void answer(std::string_view text) {
  const auto request = parse_request(text);
  if (request) {
    // Only a lone "op" naming an operation gets through.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    require(value.is_object() && value.size() == 1, "an accepted frame is an object with one member");
    const auto op = value.find("op");
    require(op != value.end() && op->is_string(), "an accepted frame has a text `op`");
    require(op_named(op->get<std::string>()) == request->op, "the parsed op is the one named");
    check_reply(Response::success());
  } else {
    require(!request.error().empty(), "a refusal says why");
    check_reply(Response::failure("bad request: " + request.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connection_fd();
  refill(fd, data, size);
  FrameReader reader(fd);
  reader.set_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1), "no request in time");
  std::string frame;
  std::size_t consumed = 0;
  int answered = 0;
  for (;;) {
    const auto byte = reader.next();
    require(byte.has_value(), "reading a memory file never fails");
    const bool end = *byte == FrameReader::kEnd;
    require(end == (consumed == size), "the reader ends exactly after the last byte");
    if (!end) require(*byte == data[consumed++], "the reader returns the bytes in order");
    if (end && frame.empty()) return 0;
    if (!end && *byte != '\n') {
      frame.push_back(static_cast<char>(*byte));
      if (frame.size() > kMaxFrameBytes) return 0;  // the daemon drops the connection here
      continue;
    }
    const std::string text = orvanta::text::utf8_lossy(frame);
    require(valid_utf8(text), "lossy decoding yields UTF-8");
    require(!valid_utf8(frame) || text == frame, "lossy decoding keeps valid UTF-8 as it is");
    frame.clear();
    if (!is_blank(text)) {
      reader.clear_deadline();
      if (answered++ < kAnsweredFrames) answer(text);
    }
    if (end) return 0;
  }
}
