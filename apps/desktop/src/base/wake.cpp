#include "base/wake.h"

#include <condition_variable>
#include <mutex>

namespace orvanta::wake {

struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  size_t queued = 0;
  bool senders_gone = false;
  bool receiver_gone = false;
};

struct SenderCore {
  std::shared_ptr<Channel> ch;
  ~SenderCore() {
    if (!ch) return;
    std::lock_guard lock(ch->mutex);
    ch->senders_gone = true;
    ch->cv.notify_all();
  }
};

bool Sender::send() const {
  if (!core_) return false;
  Channel& ch = *core_->ch;
  std::lock_guard lock(ch.mutex);
  if (ch.receiver_gone) return false;
  ++ch.queued;
  ch.cv.notify_one();
  return true;
}

Receiver::~Receiver() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mutex);
  ch_->receiver_gone = true;
}

Recv Receiver::recv_timeout(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(ch_->mutex);
  ch_->cv.wait_for(lock, timeout, [&] { return ch_->queued > 0 || ch_->senders_gone; });
  if (ch_->queued > 0) {
    --ch_->queued;
    return Recv::Message;
  }
  return ch_->senders_gone ? Recv::Closed : Recv::Timeout;
}

Recv Receiver::try_recv() {
  return recv_timeout(std::chrono::steady_clock::duration::zero());
}

size_t Receiver::drain() {
  std::lock_guard lock(ch_->mutex);
  size_t n = ch_->queued;
  ch_->queued = 0;
  return n;
}

std::pair<Sender, Receiver> channel() {
  auto ch = std::make_shared<Channel>();
  Sender sender;
  sender.core_ = std::make_shared<SenderCore>();
  sender.core_->ch = ch;
  return {std::move(sender), Receiver(ch)};
}

}  // namespace orvanta::wake
