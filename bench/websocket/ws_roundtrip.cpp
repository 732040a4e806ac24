// WebSocket round trips of small text messages on loopback.
//   ws_roundtrip echo SECONDS [THREADS]       the robot stand-in's echo on THREADS threads
//                                             (default 1); prints "port N"
//   ws_roundtrip client PORT CLIENTS SECONDS  prints the round trips per second through
//                                             PORT, then their number
// Both end by themselves after SECONDS.
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ws_standin.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

int run_echo(int seconds, unsigned threads) {
  velkor::testing::WsStandin echo(threads);
  std::printf("port %u\n", echo.port());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

// One client: write, read the echo, again, until the deadline. Returns the round trips.
std::uint64_t run_one_client(std::uint16_t port, std::chrono::steady_clock::time_point until) {
  try {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> socket(io);
    socket.next_layer().connect({asio::ip::address_v4::loopback(), port});
    socket.next_layer().set_option(tcp::no_delay(true));
    socket.handshake("127.0.0.1", "/bench");
    socket.text(true);
    const std::string message = "{\"type\":\"motion\",\"speed\":0.5}";
    beast::flat_buffer buffer;
    std::uint64_t trips = 0;
    while (std::chrono::steady_clock::now() < until) {
      socket.write(asio::buffer(message));
      buffer.clear();
      socket.read(buffer);
      ++trips;
    }
    boost::system::error_code ignored;
    socket.next_layer().close(ignored);
    return trips;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "client: %s\n", failure.what());
    return 0;
  }
}

int run_clients(std::uint16_t port, int clients, int seconds) {
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(seconds);
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] { total += run_one_client(port, until); });
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f %llu\n", static_cast<double>(total.load()) / elapsed,
              static_cast<unsigned long long>(total.load()));
  return total.load() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && (argc == 3 || argc == 4))
    return run_echo(std::atoi(argv[2]), argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 1);
  if (mode == "client" && argc == 5)
    return run_clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                       std::atoi(argv[4]));
  std::fprintf(
      stderr,
      "usage: ws_roundtrip echo SECONDS [THREADS] | ws_roundtrip client PORT CLIENTS SECONDS\n");
  return 2;
}
