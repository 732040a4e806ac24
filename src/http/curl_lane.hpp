#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/robot_client.hpp"
#include "http/robot_exchange.hpp"

namespace velkor::http {

using RobotCompletion = boost::asio::any_completion_handler<void(RobotResult)>;
using ConnectCompletion = boost::asio::any_completion_handler<void(ConnectResult)>;

struct Transfer;
struct TransferTicket;
using TicketPtr = std::shared_ptr<TransferTicket>;

// A curl multi handle driven by Asio, with the sockets, timer and transfers that belong to
// it. Everything here runs on the lane's shard, whose single thread keeps it in order with no
// strand; what comes from another thread is posted there. libcurl's callbacks come from inside
// socket_action. What a request and its reply look like on the wire is the RobotExchange's.
class CurlLane : public std::enable_shared_from_this<CurlLane> {
 public:
  static std::expected<std::shared_ptr<CurlLane>, std::string> create(
      const boost::asio::any_io_executor& executor);
  ~CurlLane();
  CurlLane(const CurlLane&) = delete;
  CurlLane& operator=(const CurlLane&) = delete;

  // Sends the request and completes with its reply on `resume_on`; `history` holds the
  // redirects already followed on its way. Cancelling the completion (its cancellation
  // slot) abandons the transfer. From any thread.
  void send(RobotRequest request, RedirectHistory history, RobotCompletion completion,
            boost::asio::any_io_executor resume_on);
  // Connects towards `url` and completes with the socket, taken over from libcurl, on
  // `resume_on`. From any thread.
  void connect(std::string url, ConnectCompletion completion,
               boost::asio::any_io_executor resume_on);
  // Drops the ticket's request, if it still runs, and completes it as abandoned. From any
  // thread.
  void abandon(TicketPtr ticket);
  // Lets the ticket's paused transfer go on. From any thread.
  void resume(TicketPtr ticket);

 private:
  struct WatchedSocket {
    explicit WatchedSocket(const boost::asio::any_io_executor& shard) : socket(shard) {}
    boost::asio::ip::tcp::socket socket;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
    bool read_wait = false;
    bool write_wait = false;
    bool closed = false;
  };
  using SocketPtr = std::shared_ptr<WatchedSocket>;

  CurlLane(const boost::asio::any_io_executor& executor, CURLM* multi);

  static curl_socket_t open_socket(void* lane, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* lane, curl_socket_t fd);
  void forget_closed_socket(curl_socket_t fd);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* lane, void*);
  static int on_timer(CURLM*, long timeout_ms, void* lane);
  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* transfer);
  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* transfer);
  static std::size_t on_upload(char* buffer, std::size_t, std::size_t size, void* transfer);
  static std::size_t take_body(Transfer& transfer, std::string_view data);
  void start_stream(Transfer& transfer, std::string_view data);
  static std::size_t stream_body(Transfer& transfer, std::string_view data);
  void finish_stream(Transfer& transfer, CURLcode code);

  // A new transfer joins the lane's, and a finished one leaves them.
  Transfer& adopt(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> release(Transfer& transfer);
  CURL* take_easy();
  void begin(Transfer& transfer);
  bool configure_defaults(Transfer& transfer);
  bool configure_request(Transfer& transfer);
  bool configure_connect(Transfer& transfer);
  static void take_connected_socket(Transfer& transfer, CURLcode& code);
  void arm(const SocketPtr& watched, curl_socket_t fd);
  void wait_for(const SocketPtr& watched, curl_socket_t fd, bool readable);
  void act(curl_socket_t fd, int events);
  void finish_done_transfers();
  bool follow_redirect(Transfer& transfer, CURLcode& code);
  void finish(Transfer& transfer, CURLcode code);
  ConnectResult connected_socket(Transfer& transfer, CURLcode code) const;

  boost::asio::any_io_executor shard_;  // run by one thread
  CURLM* multi_;
  boost::asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, SocketPtr> sockets_;
  std::vector<CURL*> idle_easies_;
  // Every transfer from its start to its finish; libcurl's handle points back at it
  // (CURLOPT_PRIVATE).
  std::unordered_map<const Transfer*, std::unique_ptr<Transfer>> transfers_;
};

}  // namespace velkor::http
