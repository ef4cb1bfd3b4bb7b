/*
 * Accepts loopback connections, records the requests that arrive and sends back scripted answers.
 * One thread accepts and starts a worker per connection; the worker reads a request, has
 * answer_for choose the answer, sends it and loops. mutex_ guards the scripts, the recorded
 * requests, the worker list and the open sockets, while cv_ wakes both tests waiting for a request
 * and workers pausing before an answer. Shutting down sets stopping_, unblocks the threads through
 * their sockets and cv_, then joins them.
 */
#include "fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvanta::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A send may take only part of the data, so the offset advances until all is out. MSG_NOSIGNAL
// turns a vanished client into an error return; otherwise SIGPIPE could end the whole test
// process.
void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one request; false when the peer closed or sent something unreadable.
bool read_request(int fd, RecordedRequest& req) {
  std::string buf;
  char chunk[4096];
  size_t head_end;
  // The head may come in several pieces, and the last piece may already hold the start of the
  // body, which stays in buf for later.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path starts at 5 and has 7 - 4 - 1 =
  // 2 characters.
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  // A head without header lines has no line break, so pos starts at its end and the loop is
  // skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The last header has no line break left, because head was cut just before the blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (lower(name) == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = end + 2;
  }
  req.body = buf.substr(head_end + 4);
  // Body bytes that came with the head already count, so only the rest is awaited. Without a
  // Content-Length nothing more is read.
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> backend_headers(const RecordedRequest& r) {
  // Looping over the wanted names first gives the fixed order. Names are compared exactly, so a
  // header sent in another case is left out.
  std::vector<std::string> out;
  for (const char* name : {"apikey", "Authorization", "X-Device-Token", "Content-Type"})
    for (const auto& [k, v] : r.headers)
      if (k == name) out.push_back(k + ": " + v);
  return out;
}

// Ignores case and returns the first match; a missing header and an empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

FakeBackend::FakeBackend() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below. Several
  // backends can thus run side by side.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake backend: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBackend::~FakeBackend() {
  // Set before the shutdowns, so that a thread woken by them sees it and leaves.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // Workers delist and close their sockets under this same lock, so no descriptor here can have
    // been closed and reused. Notifying under it also means a worker about to pause cannot miss
    // the wake-up.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  acceptor_.join();
  // With the acceptor joined no worker can be added. The list is taken out under the lock but
  // joined without it, since each worker needs the lock to finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

void FakeBackend::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock: the destructor may already have gone through open_fds_, and a
    // connection added after that would leave its worker blocked in recv and the join waiting.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// HTTP/1.1 keep-alive, as a real backend: requests are answered on the connection until the client closes
// it, except after a raw answer, which may not have framed itself.
void FakeBackend::serve(int fd) {
  RecordedRequest req;
  while (!stopping_ && read_request(fd, req)) {
    FakeAnswer answer = answer_for(req);
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Recorded requests notify cv_ too; the predicate ignores those, so only the full delay or
      // stopping ends the pause.
      cv_.wait_for(lock, answer.delay, [&] { return stopping_.load(); });
    }
    std::string bytes = answer.raw ? *answer.raw
                                   : "HTTP/1.1 " + std::to_string(answer.status) +
                                         " Scripted\r\nContent-Type: application/json\r\n" +
                                         "Content-Length: " + std::to_string(answer.body.size()) +
                                         "\r\n\r\n" + answer.body;
    if (answer.drip.count() > 0) {
      for (char c : bytes) {
        std::unique_lock lock(mutex_);
        // True only when stopping. The pause applies to each byte: 100 bytes at 10 ms take about a
        // second.
        if (cv_.wait_for(lock, answer.drip, [&] { return stopping_.load(); })) break;
        lock.unlock();
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      }
    } else {
      send_all(fd, bytes);
    }
    if (answer.raw || answer.drip.count() > 0) break;
    // read_request appends to the headers, so a reused object would carry over those of the
    // previous request.
    req = RecordedRequest{};
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

FakeAnswer FakeBackend::answer_for(const RecordedRequest& req) {
  // The handler is copied and called after the lock is released, so it may itself call push or
  // requests, which take the same mutex.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen or delayed, so wait_for can return while the client is
    // still waiting.
    requests_.push_back(req);
    cv_.notify_all();
    if (auto q = queued_.find(req.path); q != queued_.end() && !q->second.empty()) {
      FakeAnswer a = q->second.front();
      q->second.pop_front();
      return a;
    }
    if (auto h = handlers_.find(req.path); h != handlers_.end()) handler = h->second;
    if (!handler) {
      if (auto d = defaults_.find(req.path); d != defaults_.end()) return d->second;
      return FakeAnswer{404, "no script for " + req.path};
    }
  }
  return handler(req);
}

void FakeBackend::push(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(answer));
}

void FakeBackend::set_default(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  defaults_[path] = std::move(answer);
}

void FakeBackend::set_handler(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeBackend::count(const std::string& path) const {
  return requests(path).size();
}

// Counts from the backend's start, not from this call: with two requests already recorded, n = 2
// returns at once, and waiting for another takes n = 3.
bool FakeBackend::wait_for(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : requests_) c += r.path == path;
    return c >= n;
  });
}

}  // namespace orvanta::testing
