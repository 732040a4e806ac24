#include "http/forward.hpp"

#include "http/error_response.hpp"
#include "relay/proxy_gate.hpp"

namespace velkor::http {

std::string robot_request_url(const net::IpAddress& robot_ip, std::string_view path,
                              const server::QueryMap& query) {
  auto url = relay::robot_http_url(robot_ip, path);
  if (!query.empty()) {
    url += '?';
    url += server::encode_query_map(query);
  }
  return url;
}

boost::asio::awaitable<Response> forward_http_request(
    const SharedRobotClient& robot_client, const net::IpAddress& robot_ip, ForwardedRequest request,
    const sync::BroadcastSender<events::Event>& events_tx) {
  RobotRequest outgoing{.method = std::move(request.method),
                        .url = robot_request_url(robot_ip, request.path, request.query),
                        .headers = std::move(request.headers),
                        .body = std::move(request.body)};
  auto result = co_await robot_client->send(std::move(outgoing));
  if (result) co_return std::move(*result);

  const auto& failure = result.error();
  switch (failure.step) {
    case FailureStep::Build:
      co_return build_error_response(events_tx, 500, kBuildFailedMessage, failure.description,
                                     "http-request-build");
    case FailureStep::Execute:
      co_return build_error_response(events_tx, 503, kExecuteFailedMessage, failure.description,
                                     "http-request-execute");
    case FailureStep::BodyRead:
      break;
    case FailureStep::Abandoned:
      // The client has gone: nobody reads this reply, and nothing failed to report.
      co_return Response{.status = 503, .headers = {}, .body = {}};
  }
  co_return build_error_response(events_tx, 503, kBodyReadFailedMessage, failure.description,
                                 "http-body-read");
}

}  // namespace velkor::http
