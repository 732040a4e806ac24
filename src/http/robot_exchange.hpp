#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/curl_options.hpp"
#include "http/message.hpp"
#include "http/robot_request.hpp"

namespace velkor::http {

// One request to the robot and the reply it draws, across the redirects followed on its way:
// the options that send it on an easy handle, the reply's head as it arrives, the redirect
// rules and the text of a failure. Sockets and the multi handle are the lane's. The direct
// client uses the same rules through the overloads that take no easy handle, so that both
// clients read replies, follow redirects and word failures alike.
class RobotExchange {
 public:
  explicit RobotExchange(RobotRequest request, RedirectHistory history = {})
      : request_(std::move(request)),
        redirected_(history.redirected),
        redirects_followed_(history.followed),
        first_url_(std::move(history.first_url)) {}
  ~RobotExchange();
  RobotExchange(const RobotExchange&) = delete;
  RobotExchange& operator=(const RobotExchange&) = delete;

  const RobotRequest& request() const { return request_; }
  RobotRequest take_request() { return std::move(request_); }

  // Sets the options that send the request as it now stands: method, body and header lines.
  // False when libcurl refuses one.
  bool configure(CURL* easy);

  // One line of a reply's head, line end included, as libcurl hands it over.
  void take_header_line(std::string_view line);
  // Called as body bytes arrive: false for those of a redirect that is followed, which are
  // nobody's. Once bytes are the reply's, its head is complete.
  bool accepts_body();
  // The reply so far, its body growing as it arrives.
  Response& reply() { return reply_; }
  // Hands the reply over with the status libcurl read on `easy`, or the one given.
  Response take_reply(CURL* easy);
  Response take_reply(unsigned status);
  // Whether the reply whose head has arrived is a redirect that is followed, and the status
  // of that head.
  bool head_is_followed_redirect() const;
  unsigned head_status() const { return head_status_; }
  // The address the finished reply redirects to, resolved against the request's as libcurl
  // resolves it; none when the reply has no Location.
  std::optional<std::string> redirect_url() const;

  // Turns the exchange into the request that the reply finished on `easy` redirects to.
  // False when that reply is final or the redirect fails (then `code` says why).
  bool follow_redirect(CURL* easy, CURLcode& code);
  // The same for a reply of `status` whose Location leads to `next_url` (null: none).
  bool follow_redirect(unsigned status, const char* next_url, CURLcode& code);
  // The redirects followed so far, for the libcurl client to go on from.
  RedirectHistory history() const;

  // The failure `code` stands for, where it happened and its one-line text. `easy` (may be
  // null) tells how far the request got and at which address.
  RobotFailure failure_of(CURL* easy, CURLcode code) const;
  // The same for a request sent (or not, `request_sent`) to `effective_url`.
  RobotFailure failure_of(CURLcode code, std::string_view effective_url, bool request_sent) const;

 private:
  void set_method_and_body(CurlOptions& set, bool chunked) const;
  void build_header_lines(bool chunked);

  RobotRequest request_;
  Response reply_;
  curl_slist* header_lines_ = nullptr;
  unsigned head_status_ = 0;
  bool head_has_location_ = false;
  bool head_complete_ = false;  // the final reply's head has arrived
  bool redirected_ = false;     // a redirect was taken
  int redirects_followed_ = 0;
  std::string first_url_;  // the address asked for before any redirect
};

}  // namespace velkor::http
