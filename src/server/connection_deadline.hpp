#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace velkor::server {

// The idle and head time limits of a kept-alive HTTP/1.1 connection. Re-arming a timer for
// every request costs a system call whenever it is the shard's earliest timer (the
// reactor's timerfd), which on a busy connection is every request. This timer stays armed
// while the deadline only moves later: it fires early, finds the deadline moved and is
// armed again for it, once per limit's length at most. It is armed anew before a wait only
// when that wait needs an earlier deadline than the one armed. Past the deadline it cancels
// the socket's operations, so the wait ends as a failed read.
//
// Runs on the connection's shard only. The connection's socket must outlive it.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  // Before each wait for the client's bytes: makes sure the timer fires by the deadline.
  void cover_wait();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
  static void on_timer(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the timer's pending wait
};

}  // namespace velkor::server
