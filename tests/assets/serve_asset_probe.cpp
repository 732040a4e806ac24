// serve_asset_probe <request path>
// Prints what the window receives for the path from the table of this build: the content
// type, the Content-Security-Policy (an empty line for none), then the body. The browser
// test serves the page through it.
#include <cstdio>

#include "assets/embedded_asset_table.hpp"
#include "assets/serving.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto served = velkor::assets::serve_asset(velkor::assets::embedded_asset_table(), argv[1],
                                                  "default-src 'self'");
  if (!served) return 1;
  std::printf("%s\n%s\n", served->content_type.c_str(),
              served->content_security_policy.value_or("").c_str());
  std::fwrite(served->bytes.data(), 1, served->bytes.size(), stdout);
  return 0;
}
