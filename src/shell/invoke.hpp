#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace velkor::shell {

// One call of a command by the page.
struct InvokeMessage {
  std::string command;
  std::string args_json = "{}";  // a JSON object
  std::string window_label;      // the window whose page made the call
  std::string origin;            // the page's origin as the web view reports it
};

// Answers one call exactly once, from any thread; later answers are ignored.
class InvokeResolver {
 public:
  // ok: the answer is a JSON value; !ok: the call is refused with a JSON value.
  using Respond = std::function<void(bool ok, std::string json)>;

  explicit InvokeResolver(Respond respond) : state_(std::make_shared<State>(std::move(respond))) {}

  void resolve(std::string json) const { answer(true, std::move(json)); }
  void reject(std::string json) const { answer(false, std::move(json)); }

 private:
  struct State {
    explicit State(Respond r) : respond(std::move(r)) {}
    Respond respond;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, std::string json) const {
    if (state_->answered.exchange(true)) return;
    state_->respond(ok, std::move(json));
  }

  std::shared_ptr<State> state_;
};

struct Invoke {
  InvokeMessage message;
  InvokeResolver resolver;
};

}  // namespace velkor::shell
