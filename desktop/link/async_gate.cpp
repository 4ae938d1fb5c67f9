#include "desktop/link/async_gate.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kessimbar::desktop::link {

namespace asio = boost::asio;

asio::awaitable<AsyncGate::Ticket> AsyncGate::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mu_);
    if (!busy_) {
      busy_ = true;
      co_return Ticket(this);
    }
    // Room for one message, so a hand-over that comes before we wait is kept.
    signal = std::make_shared<Signal>(executor, 1);
    waiters_.push_back(signal);
  }
  // release() hands the gate over through the signal; busy_ stays set for us.
  boost::system::error_code ec;
  co_await signal->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return Ticket(this);
}

void AsyncGate::release() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->try_send(boost::system::error_code{});
}

}  // namespace kessimbar::desktop::link
