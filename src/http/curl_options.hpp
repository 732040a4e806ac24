#pragma once

#include <curl/curl.h>

namespace velkor::http {

// Sets options on an easy handle one after the other; `ok` stays false once one is refused.
struct CurlOptions {
  CURL* easy;
  bool ok = true;
  template <class Value>
  void operator()(CURLoption option, Value value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  }
};

}  // namespace velkor::http
