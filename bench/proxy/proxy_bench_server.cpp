// Starts one loopback proxy toward a plain-HTTP upstream and keeps it running until standard
// input closes. Prints the proxy URL as its first line. The proxy runs as in the desktop
// application: on `threads` workers, each an io_context served by one thread.
// usage: proxy_bench_server <upstream host:port> [threads]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/proxy/proxy.hpp"

namespace {

namespace asio = boost::asio;

struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kessimbar;
  if (argc < 2) {
    std::fprintf(stderr, "usage: proxy_bench_server <upstream host:port> [threads]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>());
    executors.emplace_back(workers.back()->io.get_executor());
  }
  for (auto& w : workers) w->thread = std::thread([io = &w->io] { io->run(); });
  auto stop = [&] {
    for (auto& w : workers) {
      w->guard.reset();
      w->io.stop();
    }
    for (auto& w : workers) w->thread.join();
  };
  auto fut = asio::co_spawn(
      executors.front(),
      desktop::proxy::start_proxy(std::string("http://") + argv[1], std::nullopt, std::nullopt, {},
                                  {}, {}, {}, {}, net::HttpClient::create({}), executors),
      asio::use_future);
  auto started = fut.get();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    stop();
    return 1;
  }
  std::printf("%s\n", started->url.c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  started->abort.abort();
  stop();
  return 0;
}
