#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "server/h2_connection.hpp"
#include "server/http1_connection.hpp"
#include "server/time_limits.hpp"

namespace velkor::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view seen_bytes(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RouteContext context) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The first request head, or the HTTP/2 preface, must come within the head limit; each
  // protocol lifts or renews the deadline from there.
  stream.expires_after(http_time_limits().request_head);
  // Read until the bytes either hold the whole preface or depart from it.
  while (buffer.size() < H2_PREFACE.size()) {
    auto seen = seen_bytes(buffer);
    if (seen != H2_PREFACE.substr(0, seen.size())) break;
    auto [ec, size] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.commit(size);
  }
  if (seen_bytes(buffer).starts_with(H2_PREFACE))
    co_await serve_h2(std::move(stream), std::move(buffer), std::move(context));
  else
    co_await serve_http1(std::move(stream), std::move(buffer), std::move(context));
}

}  // namespace velkor::server
