/*
 * Implements ConnectionDeadline with a State shared by the object and the timer's pending wait.
 * expires_after and expires_never only store the deadline. cover_wait arms the timer when it would
 * fire too late. on_timer re-reads the stored deadline when the timer fires and either arms again
 * or cancels the socket. The destructor clears the socket pointer, so a wait still pending finds
 * nothing to cancel.
 */
#include "server/connection_deadline.hpp"

namespace velkor::server {

namespace {
using Clock = std::chrono::steady_clock;
// An unarmed timer holds this maximum, which lies past any real deadline, so cover_wait arms it.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();
}  // namespace

struct ConnectionDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

  boost::asio::ip::tcp::socket* socket;  // null once the connection is done with it
  boost::asio::steady_timer timer;
  Clock::time_point deadline = NO_DEADLINE;
  Clock::time_point armed_for = NO_DEADLINE;  // when the timer fires; none when not armed
};

void ConnectionDeadline::on_timer(const std::shared_ptr<State>& state) {
  state->armed_for = NO_DEADLINE;
  // With the connection gone or no deadline, the timer stays unarmed until the next cover_wait.
  if (!state->socket || state->deadline == NO_DEADLINE) return;
  // Take a 30 s limit armed for t=30 when a request at t=10 moves the deadline to 40: at 30 the
  // timer fires early and is armed for 40.
  if (Clock::now() < state->deadline) {
    arm(state, state->deadline);
    return;
  }
  boost::system::error_code ignored;
  // Cancelling makes pending reads finish with operation_aborted; any error from cancel itself is
  // ignored.
  state->socket->cancel(ignored);
}

void ConnectionDeadline::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->armed_for = at;
  // Re-arming cancels the wait before; its handler sees operation_aborted and does nothing.
  state->timer.expires_at(at);
  // The lambda holds its own shared_ptr, so State and its timer live until this wait completes,
  // even after the ConnectionDeadline is destroyed.
  state->timer.async_wait([state](boost::system::error_code error) {
    if (!error && state->armed_for != NO_DEADLINE) on_timer(state);
  });
}

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  state_->socket = nullptr;
  state_->deadline = NO_DEADLINE;
  // The pending wait then completes with an error, and its handler does nothing.
  state_->timer.cancel();
}

void ConnectionDeadline::expires_after(Clock::duration limit) {
  // Only the value is stored, with no timer call; the armed timer catches up when it fires or at
  // the next cover_wait.
  state_->deadline = Clock::now() + limit;
}

void ConnectionDeadline::expires_never() {
  state_->deadline = NO_DEADLINE;
}

void ConnectionDeadline::cover_wait() {
  // A timer armed for the deadline or earlier is left alone, because on_timer arms it again when
  // it fires early. Armed for 40 with the deadline now 25, it is armed anew for 25.
  if (state_->deadline == NO_DEADLINE || state_->armed_for <= state_->deadline) return;
  arm(state_, state_->deadline);
}

}  // namespace velkor::server
