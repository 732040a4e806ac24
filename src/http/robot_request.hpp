#pragma once

#include <memory>
#include <string>

#include "http/body_pipe.hpp"
#include "http/message.hpp"

namespace velkor::http {

// One request to the robot, already in its final form.
struct RobotRequest {
  std::string method;
  std::string url;  // "http://host:port/path" plus "?query" when there is one
  Headers headers;  // sent as they are; the client adds Accept and Host when absent, and
                    // the body's framing when none is given
  std::string body;
  // Set for a body past the whole-body limit, which then comes from here instead of `body`:
  // framed as its headers say, with the client's Content-Length or chunked.
  std::shared_ptr<BodyPipe> body_stream = nullptr;
};

// The redirects a request has followed so far, handed on when the libcurl client takes over
// from the direct one.
struct RedirectHistory {
  int followed = 0;
  bool redirected = false;  // a redirect was taken, or refused for its address
  std::string first_url;    // the address asked for before any redirect
};

// Where a request failed: building it, before the reply's head arrived, or in its body;
// or it was abandoned because the caller cancelled it (its client gave up).
enum class FailureStep { Build, Execute, BodyRead, Abandoned };

struct RobotFailure {
  FailureStep step;
  // One line: the kind, then " for url (...)" when the failure is tied to an address.
  std::string description;
};

}  // namespace velkor::http
