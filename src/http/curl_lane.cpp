#include "http/curl_lane.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "http/curl_options.hpp"
#include "http/robot_exchange.hpp"

namespace velkor::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// libcurl's global state (and OpenSSL's under it), set up while the program starts and is
// still single-threaded, as libcurl asks: set up later on a worker thread, it could race
// with the process's exit handlers.
const bool CURL_READY = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Idle robot connections each lane keeps for reuse; a lane needs as many as it has requests
// at once at its busiest.
constexpr long POOLED_CONNECTIONS_PER_LANE = 64;

// At most this much of a streamed body waits for its reader before the robot is paused.
std::size_t stream_buffer_limit() {
  return std::min<std::size_t>(whole_body_limit(), 1024 * 1024);
}

using PieceResult = std::expected<std::string, BodyBreak>;
using PieceCompletion = asio::any_completion_handler<void(PieceResult)>;

// What the lane and the reader of a streamed body share. The lane appends and ends it on
// its shard; the reader takes from any thread.
struct StreamState {
  std::mutex mutex;
  std::string buffered;
  bool ended = false;
  std::optional<std::string> failure;
  bool paused = false;  // the transfer waits for the reader to take `buffered`
  PieceCompletion waiter;
  asio::any_io_executor waiter_executor;

  bool has_result() const { return !buffered.empty() || ended || failure; }
  // Under the lock, with has_result(): the bytes first, then the end or the break.
  PieceResult take_result() {
    if (!buffered.empty()) return std::exchange(buffered, std::string());
    if (failure) return std::unexpected(BodyBreak{*failure, false});
    return std::string();
  }
};
using StatePtr = std::shared_ptr<StreamState>;

template <class Result>
void complete_on(const asio::any_io_executor& executor,
                 asio::any_completion_handler<void(Result)> completion, Result result) {
  asio::post(executor, [completion = std::move(completion), result = std::move(result)]() mutable {
    std::move(completion)(std::move(result));
  });
}

// Hands the waiting reader its piece, if one waits and there is something to give.
void wake_reader(StreamState& state) {
  std::unique_lock lock(state.mutex);
  if (!state.waiter || !state.has_result()) return;
  auto result = state.take_result();
  auto waiter = std::move(state.waiter);
  auto executor = std::move(state.waiter_executor);
  lock.unlock();
  complete_on(executor, std::move(waiter), std::move(result));
}

}  // namespace

// The caller's hold on one request, through which a cancellation finds it. Used on the
// lane's shard only.
struct TransferTicket {
  Transfer* transfer = nullptr;  // while it runs
  bool abandoned = false;
};

// One request or connection in flight, owned by its lane from start to finish.
// The completions come in through the constructors: Boost 1.81's move assignment of an
// any_completion_handler copies the handler into a new one instead of moving it, which
// recurses without end.
struct Transfer {
  Transfer(RobotRequest request, RedirectHistory history, TicketPtr ticket,
           RobotCompletion completion, asio::any_io_executor resume_on)
      : exchange(std::move(request), std::move(history)),
        ticket(std::move(ticket)),
        completion(std::move(completion)),
        completion_executor(std::move(resume_on)) {}
  Transfer(RobotRequest request, ConnectCompletion completion, asio::any_io_executor resume_on)
      : exchange(std::move(request)),
        connect_completion(std::move(completion)),
        completion_executor(std::move(resume_on)) {}

  RobotExchange exchange;
  CurlLane* lane = nullptr;
  TicketPtr ticket;  // requests only, not connections
  CURL* easy = nullptr;
  StatePtr stream;  // once the body went past the whole-body limit
  RobotCompletion completion;
  // A connection only (CONNECT_ONLY): completed with the connected socket instead.
  ConnectCompletion connect_completion;
  int taken_fd = -1;  // our own duplicate of the connected socket, taken before removal
  asio::any_io_executor completion_executor;  // where the caller resumes
};

namespace {

// The reply, or the failure that ended the request.
RobotResult result_of(Transfer& transfer, CURLcode code) {
  if (transfer.ticket->abandoned)
    return std::unexpected(RobotFailure{FailureStep::Abandoned, "request abandoned"});
  if (code != CURLE_OK) return std::unexpected(transfer.exchange.failure_of(transfer.easy, code));
  return transfer.exchange.take_reply(transfer.easy);
}

// The reader's side of a streamed body. Dropping it drops the transfer.
class RobotBodyStream final : public BodyStream {
 public:
  RobotBodyStream(StatePtr state, std::shared_ptr<CurlLane> lane, TicketPtr ticket)
      : state_(std::move(state)), lane_(std::move(lane)), ticket_(std::move(ticket)) {}
  ~RobotBodyStream() override { lane_->abandon(ticket_); }
  RobotBodyStream(const RobotBodyStream&) = delete;
  RobotBodyStream& operator=(const RobotBodyStream&) = delete;

  asio::awaitable<PieceResult> next() override;

 private:
  StatePtr state_;
  std::shared_ptr<CurlLane> lane_;
  TicketPtr ticket_;
};

asio::awaitable<PieceResult> RobotBodyStream::next() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PieceResult)>(
      [this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        PieceCompletion completion(std::move(handler));
        std::unique_lock lock(state_->mutex);
        if (!state_->has_result()) {
          // The erased handler carries the caller's cancellation on its own slot.
          auto slot = completion.get_cancellation_slot();
          state_->waiter.swap(completion);  // not assigned: see Transfer
          state_->waiter_executor = executor;
          if (slot.is_connected()) {
            slot.assign([state = state_](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              std::unique_lock lock(state->mutex);
              if (!state->waiter) return;
              auto waiter = std::move(state->waiter);
              auto executor = std::move(state->waiter_executor);
              lock.unlock();
              complete_on<PieceResult>(executor, std::move(waiter),
                                       std::unexpected(BodyBreak{"request abandoned", true}));
            });
          }
          return;
        }
        auto result = state_->take_result();
        bool resume = std::exchange(state_->paused, false);
        lock.unlock();
        if (resume) lane_->resume(ticket_);
        complete_on(executor, std::move(completion), std::move(result));
      },
      asio::use_awaitable);
}

}  // namespace

std::expected<std::shared_ptr<CurlLane>, std::string> CurlLane::create(
    const asio::any_io_executor& executor) {
  if (!CURL_READY) return std::unexpected("libcurl could not be initialised");
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected("libcurl multi handle could not be created");
  auto lane = std::shared_ptr<CurlLane>(new CurlLane(executor, multi));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlLane::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, lane.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlLane::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, lane.get());
  // libcurl's default cache holds four connections per transfer running at that moment, so
  // it shrinks as transfers finish and closes robot connections that are reused a moment
  // later. A fixed size keeps every connection a busy lane needs.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, POOLED_CONNECTIONS_PER_LANE);
  return lane;
}

CurlLane::CurlLane(const asio::any_io_executor& executor, CURLM* multi)
    : shard_(executor), multi_(multi), timer_(shard_) {}

CurlLane::~CurlLane() {
  // Transfers that still run as the lane goes: their handles leave the multi handle first.
  for (const auto& [key, transfer] : transfers_) {
    if (!transfer->easy) continue;
    curl_multi_remove_handle(multi_, transfer->easy);
    curl_easy_cleanup(transfer->easy);
  }
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

void CurlLane::send(RobotRequest request, RedirectHistory history, RobotCompletion completion,
                    asio::any_io_executor resume_on) {
  // The erased handler carries the caller's cancellation on its own slot.
  auto slot = completion.get_cancellation_slot();
  auto ticket = std::make_shared<TransferTicket>();
  // Dispatched: from the lane's own shard, with nothing queued before it, the transfer
  // starts at once instead of one round of the shard's queue later.
  asio::dispatch(shard_, [self = shared_from_this(), request = std::move(request),
                          history = std::move(history), ticket, completion = std::move(completion),
                          resume_on = std::move(resume_on)]() mutable {
    auto& transfer =
        self->adopt(std::make_unique<Transfer>(std::move(request), std::move(history), ticket,
                                               std::move(completion), std::move(resume_on)));
    ticket->transfer = &transfer;
    self->begin(transfer);
  });
  // Queued on the shard before any abandon can be, so an abandon always finds it.
  if (slot.is_connected()) {
    slot.assign([self = shared_from_this(), ticket](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) self->abandon(ticket);
    });
  }
}

void CurlLane::connect(std::string url, ConnectCompletion completion,
                       asio::any_io_executor resume_on) {
  RobotRequest request;
  request.method = "GET";
  request.url = std::move(url);
  asio::dispatch(shard_,
                 [self = shared_from_this(), request = std::move(request),
                  completion = std::move(completion), resume_on = std::move(resume_on)]() mutable {
                   self->begin(self->adopt(std::make_unique<Transfer>(
                       std::move(request), std::move(completion), std::move(resume_on))));
                 });
}

void CurlLane::abandon(TicketPtr ticket) {
  asio::post(shard_, [self = shared_from_this(), ticket = std::move(ticket)] {
    Transfer* transfer = ticket->transfer;
    if (!transfer || ticket->abandoned) return;  // already finished
    ticket->abandoned = true;
    // Removing the handle mid-transfer makes libcurl close its connection to the robot.
    curl_multi_remove_handle(self->multi_, transfer->easy);
    self->finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
  });
}

void CurlLane::resume(TicketPtr ticket) {
  asio::post(shard_, [self = shared_from_this(), ticket = std::move(ticket)] {
    Transfer* transfer = ticket->transfer;
    if (!transfer || ticket->abandoned) return;
    // libcurl hands over the paused bytes from inside this call.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    self->finish_done_transfers();
  });
}

Transfer& CurlLane::adopt(std::unique_ptr<Transfer> transfer) {
  transfer->lane = this;
  auto& adopted = *transfer;
  transfers_.emplace(&adopted, std::move(transfer));
  return adopted;
}

std::unique_ptr<Transfer> CurlLane::release(Transfer& transfer) {
  auto node = transfers_.extract(&transfer);
  return std::move(node.mapped());
}

// Also after a followed redirect, on the same transfer.
void CurlLane::begin(Transfer& transfer) {
  transfer.easy = take_easy();
  bool configured =
      transfer.easy && configure_defaults(transfer) &&
      (transfer.connect_completion ? configure_connect(transfer) : configure_request(transfer));
  if (!configured) {
    finish(transfer, CURLE_FAILED_INIT);
    return;
  }
  if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) finish(transfer, CURLE_FAILED_INIT);
}

CURL* CurlLane::take_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

// What every transfer of the lane gets, requests and connections alike.
bool CurlLane::configure_defaults(Transfer& transfer) {
  CurlOptions set{transfer.easy};
  set(CURLOPT_URL, transfer.exchange.request().url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_NOSIGNAL, 1L);
  // Only web addresses, also where a redirect leads: never ftp, file or the like.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_OPENSOCKETFUNCTION, &CurlLane::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLane::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  return set.ok;
}

bool CurlLane::configure_connect(Transfer& transfer) {
  CurlOptions set{transfer.easy};
  set(CURLOPT_CONNECT_ONLY, 1L);
  // Through an HTTP proxy the connection must reach the host itself: a CONNECT tunnel.
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  // The caller speaks plain bytes on the socket it takes over, so TLS to a proxy
  // (an https:// proxy) cannot work: refuse it before any byte goes out.
  set(CURLOPT_PROXY_SSL_CIPHER_LIST, "no-tls-to-proxy-for-taken-over-sockets");
  return set.ok;
}

// The request as the exchange sends it, with the callbacks that take its reply and, for a
// streamed body, give libcurl the client's body as it comes.
bool CurlLane::configure_request(Transfer& transfer) {
  if (!transfer.exchange.configure(transfer.easy)) return false;
  CurlOptions set{transfer.easy};
  set(CURLOPT_HEADERFUNCTION, &CurlLane::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &CurlLane::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (const auto& body_stream = transfer.exchange.request().body_stream) {
    set(CURLOPT_READFUNCTION, &CurlLane::on_upload);
    set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    body_stream->set_on_ready(
        [lane = weak_from_this(), ticket = std::weak_ptr<TransferTicket>(transfer.ticket)] {
          auto live_lane = lane.lock();
          auto live_ticket = ticket.lock();
          if (live_lane && live_ticket) live_lane->resume(std::move(live_ticket));
        });
  }
  return set.ok;
}

curl_socket_t CurlLane::open_socket(void* lane_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
      (address->family != AF_INET && address->family != AF_INET6))
    return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return CURL_SOCKET_BAD;
  lane->forget_closed_socket(fd);
  auto watched = std::make_shared<WatchedSocket>(lane->shard_);
  boost::system::error_code ec;
  watched->socket.assign(address->family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  lane->sockets_[fd] = std::move(watched);
  return fd;
}

// libcurl closes some sockets without its close callback (one dropped with its transfer
// while it connects or while it is paused, for one), so a number the system hands out may
// still stand for such a socket here. Right now the number is ours and not yet watched, so
// the stale object can let go of it: release() cancels its waits and withdraws a
// registration that no longer exists, and nothing closes the new socket behind its back.
void CurlLane::forget_closed_socket(curl_socket_t fd) {
  auto stale = sockets_.find(fd);
  if (stale == sockets_.end()) return;
  stale->second->closed = true;
  boost::system::error_code ignored;
  stale->second->socket.release(ignored);
  sockets_.erase(stale);
}

int CurlLane::close_socket(void* lane_ptr, curl_socket_t fd) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  auto found = lane->sockets_.find(fd);
  if (found == lane->sockets_.end()) return ::close(fd);
  found->second->closed = true;
  // Asio's close() leaves the epoll registration to the kernel, which drops it only with
  // the last descriptor of the open file; a socket taken over for a WebSocket lives on in
  // a duplicate, so the registration must be removed explicitly (release()) before closing.
  boost::system::error_code ec;
  int released = found->second->socket.release(ec);
  lane->sockets_.erase(found);
  return ec ? 0 : ::close(released);
}

int CurlLane::on_socket(CURL*, curl_socket_t fd, int what, void* lane_ptr, void*) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  auto found = lane->sockets_.find(fd);
  if (found == lane->sockets_.end()) return 0;
  found->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  lane->arm(found->second, fd);
  return 0;
}

void CurlLane::arm(const SocketPtr& watched, curl_socket_t fd) {
  if ((watched->wanted & CURL_POLL_IN) && !watched->read_wait) wait_for(watched, fd, true);
  if ((watched->wanted & CURL_POLL_OUT) && !watched->write_wait) wait_for(watched, fd, false);
}

void CurlLane::wait_for(const SocketPtr& watched, curl_socket_t fd, bool readable) {
  (readable ? watched->read_wait : watched->write_wait) = true;
  watched->socket.async_wait(readable ? tcp::socket::wait_read : tcp::socket::wait_write,
                             asio::bind_executor(shard_, [self = shared_from_this(), watched, fd,
                                                          readable](boost::system::error_code ec) {
                               (readable ? watched->read_wait : watched->write_wait) = false;
                               if (ec || watched->closed) return;
                               int mask = readable ? CURL_POLL_IN : CURL_POLL_OUT;
                               if (watched->wanted & mask)
                                 self->act(fd, readable ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                               if (!watched->closed) self->arm(watched, fd);
                             }));
  // No readiness probe is needed here: queuing a wait re-arms the descriptor in epoll
  // (EPOLL_CTL_MOD), which reports readiness that came before the wait as well.
}

int CurlLane::on_timer(CURLM*, long timeout_ms, void* lane_ptr) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (timeout_ms < 0) {
    lane->timer_.cancel();
    return 0;
  }
  // Never act from inside libcurl's callback: the posted step or the timer's handler runs
  // later. "Now" skips the timer, which would cost two timerfd updates per request.
  if (timeout_ms == 0) {
    lane->timer_.cancel();
    asio::post(lane->shard_,
               [self = lane->shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  lane->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  lane->timer_.async_wait([self = lane->shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlLane::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  finish_done_transfers();
}

void CurlLane::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode code = message->data.result;
    // Removing a connection-only transfer closes its connection: take it over first.
    if (transfer->connect_completion) take_connected_socket(*transfer, code);
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (!transfer->connect_completion && code == CURLE_OK && follow_redirect(*transfer, code))
      continue;
    finish(*transfer, code);
  }
}

// Sends the request that the finished reply redirects to, on the same transfer and handle;
// false when the reply is final or the redirect fails (then `code` says why).
bool CurlLane::follow_redirect(Transfer& transfer, CURLcode& code) {
  if (!transfer.exchange.follow_redirect(transfer.easy, code)) return false;
  idle_easies_.push_back(std::exchange(transfer.easy, nullptr));
  begin(transfer);  // takes the same handle back, with its connection to the robot
  return true;
}

void CurlLane::take_connected_socket(Transfer& transfer, CURLcode& code) {
  if (code != CURLE_OK) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    code = CURLE_COULDNT_CONNECT;
    return;
  }
  transfer.taken_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (transfer.taken_fd < 0) code = CURLE_COULDNT_CONNECT;
}

std::size_t CurlLane::on_header(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  // No exception may cross libcurl: a failed allocation fails this transfer alone.
  try {
    static_cast<Transfer*>(transfer_ptr)->exchange.take_header_line(std::string_view(data, size));
    return size;
  } catch (...) {
    return 0;
  }
}

std::size_t CurlLane::on_body(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  // No exception may cross libcurl: a failed allocation fails this transfer alone.
  try {
    return take_body(*static_cast<Transfer*>(transfer_ptr), std::string_view(data, size));
  } catch (...) {
    return 0;
  }
}

std::size_t CurlLane::take_body(Transfer& transfer, std::string_view data) {
  if (!transfer.exchange.accepts_body()) return data.size();
  if (transfer.stream) return stream_body(transfer, data);
  auto& body = transfer.exchange.reply().body;
  if (body.size() + data.size() > whole_body_limit()) {
    transfer.lane->start_stream(transfer, data);
    return data.size();
  }
  body.append(data);
  return data.size();
}

// The body outgrew the limit: the caller gets the head and what came so far now, the rest
// as it arrives.
void CurlLane::start_stream(Transfer& transfer, std::string_view data) {
  auto state = std::make_shared<StreamState>();
  state->buffered.assign(data);
  auto reply = transfer.exchange.take_reply(transfer.easy);
  reply.rest = std::make_shared<RobotBodyStream>(state, shared_from_this(), transfer.ticket);
  transfer.stream = std::move(state);
  complete_on<RobotResult>(transfer.completion_executor, std::move(transfer.completion),
                           std::move(reply));
}

std::size_t CurlLane::stream_body(Transfer& transfer, std::string_view data) {
  auto& state = *transfer.stream;
  {
    std::lock_guard lock(state.mutex);
    if (state.buffered.size() >= stream_buffer_limit()) {
      // The reader lags: libcurl keeps these bytes and stops reading the robot.
      state.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    state.buffered.append(data);
  }
  wake_reader(state);
  return data.size();
}

void CurlLane::finish_stream(Transfer& transfer, CURLcode code) {
  auto& state = *transfer.stream;
  {
    std::lock_guard lock(state.mutex);
    if (transfer.ticket->abandoned)
      state.failure = "request abandoned";
    else if (code == CURLE_OK)
      state.ended = true;
    else
      state.failure = transfer.exchange.failure_of(transfer.easy, code).description;
  }
  wake_reader(state);
}

std::size_t CurlLane::on_upload(char* buffer, std::size_t, std::size_t size, void* transfer_ptr) {
  auto& transfer = *static_cast<Transfer*>(transfer_ptr);
  try {
    BodyPipe::ReadState state;
    auto taken = transfer.exchange.request().body_stream->read(buffer, size, state);
    switch (state) {
      case BodyPipe::ReadState::data:
        return taken;
      case BodyPipe::ReadState::ended:
        return 0;
      case BodyPipe::ReadState::empty:
        // The client has not sent more yet: the pipe resumes the transfer when it has.
        return CURL_READFUNC_PAUSE;
      case BodyPipe::ReadState::failed:
        break;
    }
  } catch (...) {
  }
  // The client's body broke off: the robot must not get it as whole.
  return CURL_READFUNC_ABORT;
}

// The taken-over duplicate as a socket of the caller's executor; libcurl has closed its own.
ConnectResult CurlLane::connected_socket(Transfer& transfer, CURLcode code) const {
  if (code != CURLE_OK) return std::unexpected(transfer.exchange.failure_of(transfer.easy, code));
  int fd = std::exchange(transfer.taken_fd, -1);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  boost::system::error_code ec;
  tcp::socket socket(transfer.completion_executor);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  else
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (ec) {
    ::close(fd);
    return std::unexpected(transfer.exchange.failure_of(transfer.easy, CURLE_COULDNT_CONNECT));
  }
  return socket;
}

void CurlLane::finish(Transfer& transfer, CURLcode code) {
  // The lane lets go of the transfer: it ends with this call, its handle kept for the next.
  auto finished = release(transfer);
  if (transfer.connect_completion) {
    auto result = connected_socket(transfer, code);
    if (transfer.taken_fd >= 0) ::close(transfer.taken_fd);
    complete_on(transfer.completion_executor, std::move(transfer.connect_completion),
                std::move(result));
  } else {
    transfer.ticket->transfer = nullptr;
    if (const auto& body_stream = transfer.exchange.request().body_stream)
      body_stream->close_reader();
    if (transfer.stream)
      finish_stream(transfer, code);
    else
      complete_on(transfer.completion_executor, std::move(transfer.completion),
                  result_of(transfer, code));
  }
  if (transfer.easy) idle_easies_.push_back(transfer.easy);
}

}  // namespace velkor::http
