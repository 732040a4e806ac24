/*
 * Forwards a client's request to the robot and adapts the outcome. The target is split into a path
 * and a decoded query, rebuilt into the robot's URL and sent through the robot client. A
 * successful reply loses its framing and connection headers, and a streamed remainder is wrapped
 * so that a later break still raises an event. A failed send is mapped by its step to a 500 or 503
 * error reply that raises an Error event; an abandoned one gives a bare 503.
 */
#include "http/forward.hpp"

#include "http/error_response.hpp"
#include "relay/proxy_gate.hpp"

namespace velkor::http {

namespace {

// Passes a streamed body on; a break raises the same "http-body-read" error event as a
// body that breaks off before the head went out (the reply itself can no longer change).
class ReportingBodyStream final : public BodyStream {
 public:
  ReportingBodyStream(std::shared_ptr<BodyStream> source,
                      sync::BroadcastSender<events::Event> events_tx)
      : source_(std::move(source)), events_tx_(std::move(events_tx)) {}

  boost::asio::awaitable<std::expected<std::string, BodyBreak>> next() override {
    auto piece = co_await source_->next();
    // A cancelled wait means the reader gave up, not that the body broke, so it raises no event.
    // Either way the piece or break is passed on unchanged. The reply built here is dropped; only
    // its event matters.
    if (!piece && !piece.error().cancelled)
      build_error_response(events_tx_, 503, BODY_READ_FAILED_MESSAGE, piece.error().description,
                           "http-body-read");
    co_return piece;
  }

 private:
  std::shared_ptr<BodyStream> source_;
  sync::BroadcastSender<events::Event> events_tx_;
};

bool is_hop_by_hop(std::string_view name) {
  for (std::string_view hop :
       {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"})
    if (iequals(name, hop)) return true;
  return false;
}

bool holds_line_break_or_nul(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void frame_robot_reply(Response& reply, bool is_head) {
  // A reply to HEAD describes a body it does not carry: its length stays, as the robot gave
  // it, except on statuses that never have a body.
  bool keep_length = is_head && !is_bodiless_status(reply.status);
  // The headers are moved out first so that the Connection check below can still scan every
  // original header while the kept ones are rebuilt in their order.
  auto robot_headers = std::move(reply.headers);
  reply.headers.clear();
  for (auto& header : robot_headers) {
    bool framing =
        iequals(header.name, "Content-Length") || iequals(header.name, "Transfer-Encoding");
    if (framing && !keep_length) continue;
    // Also drops each header that a Connection value names, e.g. "Connection: X-Foo" removes
    // X-Foo.
    if (is_hop_by_hop(header.name) || lists_token(robot_headers, "Connection", header.name))
      continue;
    if (holds_line_break_or_nul(header.name) || holds_line_break_or_nul(header.value)) continue;
    reply.headers.push_back(std::move(header));
  }
}

std::string robot_request_url(const net::IpAddress& robot_ip, std::string_view path,
                              const net::QueryMap& query) {
  auto url = relay::robot_http_url(robot_ip, path);
  if (!query.empty()) {
    url += '?';
    url += net::encode_query_map(query);
  }
  return url;
}

boost::asio::awaitable<Response> forward_http_request(
    const SharedRobotClient& robot_client, const net::IpAddress& robot_ip, Request request,
    const sync::BroadcastSender<events::Event>& events_tx) {
  RobotRequest outgoing{
      .method = std::move(request.method),
      .url = robot_request_url(robot_ip, net::path_of_target(request.target),
                               net::parse_query_map(net::query_of_target(request.target))),
      .headers = std::move(request.headers),
      .body = std::move(request.body),
      .body_stream = std::move(request.body_stream)};
  // Taken before the move: `outgoing`, its method included, is gone once send takes it.
  bool is_head = outgoing.method == "HEAD";
  auto result = co_await robot_client->send(std::move(outgoing));
  if (result) {
    frame_robot_reply(*result, is_head);
    if (result->rest)
      result->rest = std::make_shared<ReportingBodyStream>(std::move(result->rest), events_tx);
    co_return std::move(*result);
  }

  const auto& failure = result.error();
  switch (failure.step) {
    case FailureStep::Build:
      co_return build_error_response(events_tx, 500, BUILD_FAILED_MESSAGE, failure.description,
                                     "http-request-build");
    case FailureStep::Execute:
      co_return build_error_response(events_tx, 503, EXECUTE_FAILED_MESSAGE, failure.description,
                                     "http-request-execute");
    case FailureStep::BodyRead:
      // A body read failure falls through to the 503 below, with its own message and event code.
      break;
    case FailureStep::Abandoned:
      // The client has gone: nobody reads this reply, and nothing failed to report.
      co_return Response{.status = 503, .headers = {}, .body = {}};
  }
  co_return build_error_response(events_tx, 503, BODY_READ_FAILED_MESSAGE, failure.description,
                                 "http-body-read");
}

}  // namespace velkor::http
