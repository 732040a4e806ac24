#include "websocket/client_upgrade.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>

#include "asio/as_tuple.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A request Beast accepts without question. Beast has no way to open a server stream on a
// reply written by someone else: it is handed this request, and its reply is dropped by the
// transport, since ours has gone out already.
UpgradeRequest stand_in_request() {
  UpgradeRequest request{http::verb::get, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  return request;
}

}  // namespace

std::string accept_value_for(std::string_view key) {
  // Base64 of the SHA-1 of the key and this GUID (RFC 6455, section 4.2.2); Beast's own
  // helper takes keys of 24 characters only.
  constexpr std::string_view WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context context;
  beast::detail::init(context);
  beast::detail::update(context, key.data(), key.size());
  beast::detail::update(context, WEBSOCKET_GUID.data(), WEBSOCKET_GUID.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(context, digest);
  std::string accept(beast::detail::base64::encoded_size(sizeof(digest)), '\0');
  accept.resize(beast::detail::base64::encode(accept.data(), digest, sizeof(digest)));
  return accept;
}

beast::websocket::response_type switching_protocols_reply(const UpgradeRequest& request) {
  beast::websocket::response_type reply{http::status::switching_protocols, 11};
  reply.set(http::field::upgrade, "websocket");
  reply.set(http::field::connection, "upgrade");
  reply.set(http::field::sec_websocket_accept,
            accept_value_for(request[http::field::sec_websocket_key]));
  return reply;
}

asio::awaitable<bool> write_switching_protocols(const UpgradeRequest& request,
                                                beast::tcp_stream& stream) {
  auto reply = switching_protocols_reply(request);
  auto [write_ec, written] = co_await http::async_write(stream, reply, AS_TUPLE);
  (void)written;
  co_return !write_ec;
}

asio::awaitable<std::optional<WebSocket>> accept_client_upgrade(const UpgradeRequest& request,
                                                                beast::tcp_stream stream) {
  if (!co_await write_switching_protocols(request, stream)) co_return std::nullopt;

  WebSocket socket(std::move(stream));
  auto& frames = *socket.next_layer().frames();
  frames.discarding = true;
  auto [accept_ec] = co_await socket.async_accept(stand_in_request(), AS_TUPLE);
  frames.discarding = false;
  if (accept_ec) co_return std::nullopt;
  co_return std::optional<WebSocket>(std::move(socket));
}

}  // namespace velkor::websocket
