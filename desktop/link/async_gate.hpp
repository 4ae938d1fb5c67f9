// A gate that lets one asynchronous task through at a time: acquire() waits (without blocking
// a thread) until the gate is free and returns a ticket that frees it when dropped. Waiters go
// through in arrival order.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace kessimbar::desktop::link {

class AsyncGate {
 public:
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(AsyncGate* gate) : gate_(gate) {}
    Ticket(Ticket&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    AsyncGate* gate_ = nullptr;
  };

  boost::asio::awaitable<Ticket> acquire();

 private:
  void release();
  std::mutex mu_;
  bool busy_ = false;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::deque<std::shared_ptr<Signal>> waiters_;
};

}  // namespace kessimbar::desktop::link
