#pragma once

#include <memory>
#include <string>

#include "http/body_pipe.hpp"
#include "http/message.hpp"

namespace velkor::http {

// A client's request as the routes and the forwarding take it, from either protocol.
struct Request {
  std::string method;
  std::string target;  // origin form: the path, then "?" and the query when there is one
  Headers headers;
  std::string body;
  // A body past the whole-body limit, still arriving: it comes from here, not `body`.
  std::shared_ptr<BodyPipe> body_stream = nullptr;
};

}  // namespace velkor::http
