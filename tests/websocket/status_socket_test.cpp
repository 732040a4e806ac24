// The status WebSocket against real clients on loopback: the first event, the address
// command, answers to the sender only, ignored non-text messages, bad input, a lagging
// client, and the window errors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <thread>

#include "asio/as_tuple.hpp"
#include "events/event_writer.hpp"
#include "relay/state_changes.hpp"
#include "socket_harness.hpp"
#include "websocket/status_socket.hpp"

namespace velkor::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::TestClient;

const std::string FIRST_EVENT_OFF =
    R"({"type":"proxy_status","version":1,"status":false,"ip":null})";
const std::string UNPROCESSABLE =
    R"({"type":"error","action":"raise","payload":{"error_code":"unprocessable-command","error_message":"Unprocessable command, please check your command and try again.","payload":null}})";
const std::string INVALID =
    R"({"type":"error","action":"raise","payload":{"error_code":"invalid-command","error_message":"Invalid command, please check your command and try again.","payload":null}})";
const std::string SET_LOOPBACK = R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})";
const std::string SET_NONE = R"({"type":"ip","action":"set","payload":{}})";
const std::string IP_NONE = R"({"type":"ip","action":"set","payload":{"ip":null}})";

const relay::SharedProxyState& proxy_state() {
  static const relay::SharedProxyState state = relay::make_proxy_state();
  return state;
}

// What the status route does: subscribe before the 101, then hand the socket on.
asio::awaitable<void> serve_status(beast::tcp_stream stream, testing::UpgradeRequest request) {
  auto events_tx = proxy_state()->lock()->events_tx;
  auto receiver = events_tx.subscribe();
  WebSocket socket(std::move(stream));
  auto [ec] = co_await socket.async_accept(request, AS_TUPLE);
  if (ec) co_return;
  co_await open_status_socket(proxy_state(), std::move(socket), std::move(receiver), events_tx,
                              testing::test_services());
}

std::uint16_t status_port() {
  static const testing::UpgradeServer server(serve_status);
  return server.port();
}

std::size_t open_status_sockets() {
  return proxy_state()->lock()->events_tx.receiver_count();
}

// Waits (bounded) until exactly `count` status sockets are open.
bool wait_for_open_sockets(std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (open_status_sockets() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StatusSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto state = proxy_state()->lock();
      state->active = false;
      state->robot_ip.reset();
    }
    ASSERT_TRUE(wait_for_open_sockets(0));
  }

  // A client that has read its first event.
  std::unique_ptr<TestClient> open_client() {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->connect(status_port(), "/proxy/status"));
    EXPECT_EQ(client->read_text(), FIRST_EVENT_OFF);
    return client;
  }
};

TEST_F(StatusSocket, AddressCommandIsStoredAndAnnouncedToEveryClient) {
  auto sender = open_client();
  auto other = open_client();
  auto relay_watch = proxy_state()->lock()->shutdown_tx.subscribe();
  auto window_from = testing::window().emitted().size();

  sender->send_text(SET_LOOPBACK);
  EXPECT_EQ(sender->read_text(), SET_LOOPBACK);
  EXPECT_EQ(other->read_text(), SET_LOOPBACK);
  EXPECT_EQ(proxy_state()->lock()->robot_ip, net::parse_ip("127.0.0.1"));
  EXPECT_TRUE(relay_watch.try_recv()) << "open relays are told to end";
  auto window = testing::window().named_since(window_from, "proxy/ip");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].payload, R"({"ip":"127.0.0.1"})");

  // Same address again: stored and announced again. Then no address at all.
  other->send_text(SET_LOOPBACK);
  EXPECT_EQ(sender->read_text(), SET_LOOPBACK);
  EXPECT_EQ(other->read_text(), SET_LOOPBACK);
  sender->send_text(SET_NONE);
  EXPECT_EQ(sender->read_text(), IP_NONE);
  EXPECT_EQ(other->read_text(), IP_NONE);
  EXPECT_FALSE(proxy_state()->lock()->robot_ip);
  EXPECT_EQ(testing::window().named_since(window_from, "proxy/ip").size(), 3u);
}

TEST_F(StatusSocket, OpeningShowsTheCurrentStateAndSwitchingReachesTheClient) {
  {
    auto state = proxy_state()->lock();
    state->active = true;
    state->robot_ip = net::parse_ip("::ffff:10.0.0.7");
  }
  TestClient client;
  ASSERT_TRUE(client.connect(status_port(), "/proxy/status"));
  EXPECT_EQ(client.read_text(),
            R"({"type":"proxy_status","version":1,"status":true,"ip":"::ffff:10.0.0.7"})");
  {
    auto state = proxy_state()->lock();
    relay::set_proxy_status(*state, false, testing::window());
  }
  EXPECT_EQ(client.read_text(), R"({"type":"status","action":"set","payload":{"status":false}})");
}

// Every refused or unaccepted message gets its answer on that socket alone; the address
// stays as it was. The other client's next message is the one after all of these.
TEST_F(StatusSocket, AnswersGoToTheSenderOnly) {
  auto sender = open_client();
  auto other = open_client();
  const std::string deep_128 = std::string(128, '[') + std::string(128, ']');
  const std::string deep_100k = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", UNPROCESSABLE},
      {R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"})", UNPROCESSABLE},
      {R"({"type":"IP","action":"set","payload":{"ip":"127.0.0.1"}})", UNPROCESSABLE},
      {R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.01"}})", UNPROCESSABLE},
      {SET_LOOPBACK + ",", UNPROCESSABLE},
      {deep_128, UNPROCESSABLE},
      {deep_100k, UNPROCESSABLE},
      {"", UNPROCESSABLE},
      {R"({"type":"ip","action":"raise","payload":{"ip":"127.0.0.1"}})", INVALID},
      {R"({"type":"status","action":"set","payload":{"status":true}})", INVALID},
      {R"({"type":"error","action":"raise","payload":{"error_code":"x","error_message":"y","payload":null}})",
       INVALID},
      {R"({"type":"proxy_status","version":1,"status":true,"ip":null})", INVALID},
  };
  for (const auto& [message, answer] : cases) {
    sender->send_text(message);
    EXPECT_EQ(sender->read_text(), answer) << message.substr(0, 80);
  }
  EXPECT_FALSE(proxy_state()->lock()->robot_ip);

  sender->send_text(R"(["ip","set",{"ip":"FE80::1"}])");
  const std::string announced = R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})";
  EXPECT_EQ(sender->read_text(), announced);
  EXPECT_EQ(other->read_text(), announced);
}

TEST_F(StatusSocket, BinaryAndControlFramesGetNoAnswer) {
  auto client = open_client();
  std::size_t pongs = 0;
  client->socket().control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) ++pongs;
  });
  client->send_binary(SET_LOOPBACK);
  client->ping();
  client->send_text("hello");
  EXPECT_EQ(client->read_text(), UNPROCESSABLE);
  EXPECT_EQ(pongs, 1u);
  EXPECT_FALSE(proxy_state()->lock()->robot_ip);
}

// A message beyond Beast's default limit of 16 MiB is read (and refused as JSON); a frame
// announcing more than 64 MiB ends that connection only.
TEST_F(StatusSocket, HugeMessagesUpToAndPastTheLimit) {
  auto client = open_client();
  auto bystander = open_client();
  client->send_text(std::string(17 * 1024 * 1024, ' '));
  EXPECT_EQ(client->read_text(), UNPROCESSABLE);
  client->send_raw(TestClient::text_frame_header(MAX_MESSAGE_BYTES + 1));
  EXPECT_TRUE(client->wait_for_end());
  ASSERT_TRUE(wait_for_open_sockets(1));

  bystander->send_text("hello");
  EXPECT_EQ(bystander->read_text(), UNPROCESSABLE);
}

// The client's close frame ends the connection: the layer answers it, and nothing of ours
// follows. A client that vanishes mid-message ends only its own connection.
TEST_F(StatusSocket, ClosedAndVanishedClientsEndOnlyTheirOwnConnection) {
  auto closing = open_client();
  auto vanishing = open_client();
  auto bystander = open_client();

  boost::system::error_code ec;
  closing->socket().close(beast::websocket::close_code::going_away, ec);
  EXPECT_FALSE(ec) << ec.message();

  // Half a message: a frame header announcing 100 bytes, then 10 of them.
  vanishing->send_raw(TestClient::text_frame_header(100) + std::string(10, 'x'));
  vanishing->drop();
  ASSERT_TRUE(wait_for_open_sockets(1));

  bystander->send_text(SET_LOOPBACK);
  EXPECT_EQ(bystander->read_text(), SET_LOOPBACK);
}

// A client whose transport takes no more data is cut off once it lags more than 16
// events behind; the client that keeps reading keeps its connection and every event.
TEST_F(StatusSocket, LaggingClientIsCutOffOthersKeepTheirs) {
  TestClient stalled;
  stalled.set_receive_buffer(4096);
  ASSERT_TRUE(stalled.connect(status_port(), "/proxy/status"));
  auto reader = open_client();
  ASSERT_TRUE(wait_for_open_sockets(2));

  auto events_tx = proxy_state()->lock()->events_tx;
  const std::string big(64 * 1024, 'x');
  int sent = 0;
  for (; sent < 2000 && open_status_sockets() == 2; ++sent) {
    events_tx.send(events::Event::error("big", big));
    auto got = reader->read_text();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"error_code\":\"big\""), std::string::npos);
  }
  EXPECT_TRUE(wait_for_open_sockets(1)) << "after " << sent << " events";
  EXPECT_TRUE(stalled.wait_for_end());
  EXPECT_FALSE(stalled.closed_by_frame());

  reader->send_text("hello");
  EXPECT_EQ(reader->read_text(), UNPROCESSABLE);
}

// A second WebSocket implementation: handshake, ping and pong, binary ignored, the close
// handshake started by the client.
TEST_F(StatusSocket, PythonWebsocketsClient) {
  auto command = std::string("timeout 60 /usr/bin/python3 ") + VELKOR_WS_SCRIPTS +
                 "/status_client.py " + std::to_string(status_port());
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A status client on a plain socket, past its handshake (the 101 head read, nothing more),
// so that it can leave at any moment in any way.
struct RawStatusClient {
  int fd = -1;

  // `receive_buffer` > 0 keeps the client's transport small, so that it soon takes no more.
  bool open(std::uint16_t port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    std::string request =
        "GET /proxy/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  bool read_switch() {
    std::string head;
    char byte;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      if (::recv(fd, &byte, 1, 0) != 1) return false;
      head += byte;
    }
    return head.starts_with("HTTP/1.1 101");
  }

  // One masked frame (mask of zeros: the payload goes as it is); false once the transport
  // takes no more.
  bool send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    frame.append(4, '\0');
    frame.append(payload);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(frame.size());
  }

  void close_with_fin() {
    ::close(fd);
    fd = -1;
  }
  void close_with_frame() {
    send_frame(0x8, "\x03\xe8");  // 1000, normal closure
    close_with_fin();
  }
  void reset() {
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close_with_fin();
  }
  ~RawStatusClient() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The window errors of a failed send or answer among `events`.
std::size_t send_failures_in(const std::vector<testing::EmittedEvent>& events) {
  std::size_t count = 0;
  for (const auto& event : events)
    count += count_of(event.payload, "ERR005") + count_of(event.payload, "ERR003");
  return count;
}

// Clients that leave right after their handshake, while their first event is being
// written: a write that their leaving aborts or breaks ends the connection without a line
// or a window error.
TEST_F(StatusSocket, ClientsLeavingRightAfterTheHandshakeAreNoFailedSend) {
  constexpr int CLIENTS = 100;
  for (bool by_frame : {false, true}) {
    SCOPED_TRACE(by_frame ? "close frame" : "FIN");
    auto window_from = testing::window().emitted().size();
    testing::StderrCapture captured;
    std::vector<RawStatusClient> clients(CLIENTS);
    for (auto& client : clients) ASSERT_TRUE(client.open(status_port()));
    for (auto& client : clients) {
      ASSERT_TRUE(client.read_switch());
      by_frame ? client.close_with_frame() : client.close_with_fin();
    }
    ASSERT_TRUE(wait_for_open_sockets(0));
    auto lines = captured.text();
    EXPECT_EQ(count_of(lines, "Error when sending event to quorvix client"), 0u) << lines;
    EXPECT_EQ(send_failures_in(testing::window().named_since(window_from, "proxy/errors")), 0u);
  }
}

// A client that floods commands without reading, so that its answers wait for room, and
// then resets: its connection ends with nothing reported, neither the waiting answer nor the
// broken write.
TEST_F(StatusSocket, FloodingClientThatResetsIsNoFailure) {
  constexpr int ROUNDS = 15;
  auto window_from = testing::window().emitted().size();
  testing::StderrCapture captured;
  for (int round = 0; round < ROUNDS; ++round) {
    RawStatusClient client;
    ASSERT_TRUE(client.open(status_port(), 4096));
    ASSERT_TRUE(client.read_switch());
    for (int sent = 0; sent < 20000 && client.send_frame(0x1, "hello"); ++sent) {
    }
    // Room for the flood's answers runs out on the relay's side before the client resets.
    std::this_thread::sleep_for(20ms);
    client.reset();
    ASSERT_TRUE(wait_for_open_sockets(0));
  }
  auto lines = captured.text();
  EXPECT_EQ(count_of(lines, "Error when adding error event"), 0u) << lines;
  EXPECT_EQ(count_of(lines, "Error when sending event to quorvix client"), 0u) << lines;
  EXPECT_EQ(send_failures_in(testing::window().named_since(window_from, "proxy/errors")), 0u);
}

// Which write failures are the client's own leaving; every other failure is reported.
TEST(StatusSocketWrite, DepartureOrFailedSend) {
  namespace error = asio::error;
  struct Case {
    boost::system::error_code ec;
    bool departure;
  };
  const Case cases[] = {
      {error::operation_aborted, true},
      {error::broken_pipe, true},
      {error::connection_reset, true},
      {error::eof, true},
      {beast::websocket::error::closed, true},
      {error::timed_out, false},
      {error::no_buffer_space, false},
      {error::host_unreachable, false},
      {error::network_down, false},
      {beast::error::timeout, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_client_departure(c.ec), c.departure) << c.ec.message();
}

TEST(SendFirstEvent, ClosedQueueReportsErr001) {
  auto window_from = testing::window().emitted().size();
  testing::StderrCapture captured;
  asio::io_context io;
  {
    auto [tx, rx] = make_send_channel<events::Event>(sync::CHANNEL_CAPACITY);
    auto gone = std::move(rx);
    asio::co_spawn(io, send_first_event(tx, false, std::nullopt, testing::test_services().notices),
                   asio::detached);
  }
  io.run();
  EXPECT_EQ(captured.text(), "Error when adding first event to send channel: channel closed\n");
  auto window = testing::window().named_since(window_from, "proxy/errors");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(
      window[0].payload,
      R"({"error_code":"ERR001","error_message":"Velkor failed to connect to Quorvix","payload":null})");
}

TEST(CommandText, AnnouncementWithoutAnyStatusSocketWritesItsLine) {
  auto state = relay::make_proxy_state();
  auto events_tx = state->lock()->events_tx;
  testing::StderrCapture captured;
  EXPECT_FALSE(handle_command_text(SET_LOOPBACK, state, events_tx, testing::window()));
  EXPECT_EQ(captured.text(),
            "Error while requesting to shutdown websockets. Probably no client is connected. "
            "Error: channel closed\n"
            "Error while sending event to ws. This should never happen because this function is "
            "only called when a quorvix client is connected. Event: Ip(EventContent { action: "
            "Set, payload: IpEvent { ip: Some(127.0.0.1) } }), Error: channel closed\n");
}

}  // namespace
}  // namespace velkor::websocket
