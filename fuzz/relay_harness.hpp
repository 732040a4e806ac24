#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::fuzz {

// The real local server inside this process, on a free loopback port, with the robot
// stand-in behind it and the relay enabled for 127.0.0.1: what the connection fuzzers feed.
// Started on first use and kept for the whole process.
class RelayHarness {
 public:
  static RelayHarness& instance();

  // Opens a connection, sends `bytes`, ends the sending side and reads until the server
  // closes or `deadline` passes. Gives every byte the server sent.
  std::string exchange(std::string_view bytes,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));

  unsigned short port() const { return port_; }
  unsigned short robot_port() const;
  // The raw bytes of every request the robot stand-in has received so far.
  std::vector<std::string> robot_requests() const;

 private:
  RelayHarness();
  unsigned short port_ = 0;
};

}  // namespace velkor::fuzz
