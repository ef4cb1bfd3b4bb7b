#pragma once
// Wake channels: an unbounded queue of empty messages. Any number of senders, one receiver;
// when the last sender is dropped the channel is closed.
#include <chrono>
#include <memory>
#include <utility>

namespace orvanta::wake {

struct Channel;
struct SenderCore;

class Sender {
 public:
  // False when the receiver is gone.
  bool send() const;

 private:
  friend std::pair<Sender, class Receiver> channel();
  std::shared_ptr<SenderCore> core_;
};

enum class Recv { Message, Timeout, Closed };

class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  Recv recv_timeout(std::chrono::steady_clock::duration timeout);
  Recv try_recv();
  // Takes every queued message; returns how many there were.
  size_t drain();

 private:
  friend std::pair<Sender, Receiver> channel();
  explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Channel> ch_;
};

std::pair<Sender, Receiver> channel();

}  // namespace orvanta::wake
