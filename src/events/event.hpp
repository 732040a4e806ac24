#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "net/ip_address.hpp"

namespace velkor::events {

enum class EventAction : std::uint8_t {
  Set,    // a state that now holds, or a client's request to set it
  Raise,  // an error report
};

template <class P>
struct EventContent {
  EventAction action;
  P payload;

  bool operator==(const EventContent&) const = default;
};

// Its JSON form always carries "payload": null beside the two texts.
struct ErrorMessage {
  std::string error_code;
  std::string error_message;

  bool operator==(const ErrorMessage&) const = default;
};

struct StatusEvent {
  bool status;

  bool operator==(const StatusEvent&) const = default;
};

struct IpEvent {
  std::optional<net::IpAddress> ip;

  bool operator==(const IpEvent&) const = default;
};

struct ProxyStatusEvent {
  std::uint8_t version;
  bool status;
  std::optional<net::IpAddress> ip;

  bool operator==(const ProxyStatusEvent&) const = default;
};

using ErrorContent = EventContent<ErrorMessage>;
using StatusContent = EventContent<StatusEvent>;
using IpContent = EventContent<IpEvent>;

// The message of the status WebSocket: one of four variants, a plain value that owns its
// texts and is copied whenever it must go two ways.
class Event {
 public:
  enum class Kind : std::uint8_t { Error, Status, Ip, ProxyStatus };
  using Variant = std::variant<ErrorContent, StatusContent, IpContent, ProxyStatusEvent>;

  Event(ErrorContent content) : value_(std::move(content)) {}
  Event(StatusContent content) : value_(std::move(content)) {}
  Event(IpContent content) : value_(std::move(content)) {}
  Event(ProxyStatusEvent content) : value_(std::move(content)) {}

  // The events the program itself sends.
  static Event error(std::string error_code, std::string error_message);           // action Raise
  static Event status(bool active);                                                // action Set
  static Event ip(std::optional<net::IpAddress> robot_ip);                         // action Set
  static Event proxy_status(bool active, std::optional<net::IpAddress> robot_ip);  // version 1

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The content when the event holds that variant, else nullptr.
  template <class Content>
  const Content* get_if() const {
    return std::get_if<Content>(&value_);
  }

  const Variant& value() const { return value_; }

  bool operator==(const Event&) const = default;

 private:
  Variant value_;
};

}  // namespace velkor::events
