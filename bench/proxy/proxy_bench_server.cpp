// Starts one loopback proxy toward a plain-HTTP upstream and keeps it running until standard
// input closes. Prints the proxy URL as its first line.
// usage: proxy_bench_server <upstream host:port> [threads]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "view/shell-core/proxy.hpp"

int main(int argc, char** argv) {
  using namespace kessimbar;
  if (argc < 2) {
    std::fprintf(stderr, "usage: proxy_bench_server <upstream host:port> [threads]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  auto fut = boost::asio::co_spawn(
      ioc,
      view::start_proxy(std::string("http://") + argv[1], std::nullopt, std::nullopt, {}, {}, {},
                        {}, {}, net::HttpClient::create({})),
      boost::asio::use_future);
  auto started = fut.get();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    guard.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    return 1;
  }
  std::printf("%s\n", started->url.c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  started->abort.abort();
  guard.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  return 0;
}
