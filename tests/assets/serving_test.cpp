// The serving rules over the test page, whose files are known here.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/embedded_asset_table.hpp"
#include "assets/serving.hpp"
#include "page_folder.hpp"

namespace velkor::assets {
namespace {

using testing::as_text;
using testing::read_page_folder;
using testing::sha256_source;

// Base policy passed to serve_asset. It has no script-src, so the served policy adds one.
constexpr std::string_view POLICY = "default-src 'self'";

// request is what the window asks for, served_file is the key in files_ whose bytes must come
// back, and content_type is the expected header.
struct Case {
  std::string request;
  std::string served_file;
  std::string content_type;
  std::optional<std::string> policy_of;  // the HTML asset whose policy comes with it
};

// The embedded table of this build beside the same files read from VELKOR_ASSET_DIR, so each
// answer can be compared with what is on disk.
class Serving : public ::testing::Test {
 protected:
  // The expected completed policy for an HTML asset: POLICY plus a script-src of 'self' followed
  // by that asset's hashes in table order.
  std::string policy_for(const std::string& html_file) const {
    std::string policy = "default-src 'self'; script-src 'self'";
    for (const CspHash& hash : table_.policy_hashes_for(html_file)) {
      policy += ' ';
      policy += hash.text;
    }
    return policy;
  }

  EmbeddedAssetTable table_ = embedded_asset_table();
  std::map<std::string, std::string> files_ = read_page_folder(VELKOR_ASSET_DIR);
};

TEST_F(Serving, AnswersEveryRequestPathByTheRules) {
  // Unknown paths such as "/Index.html", "/settings" and "/missing.js" fall back to the shell.
  // "/about" is served from "/about.html" and "/docs" from its index. "/%2e/valid.svg" decodes to
  // a "." component, which is dropped.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", "/index.html"},
      {"/index.html", "/index.html", "text/html", "/index.html"},
      {"/valid.svg", "/valid.svg", "image/svg+xml", std::nullopt},
      {"/valid.svg/", "/valid.svg", "image/svg+xml", std::nullopt},
      {"/valid%2Esvg", "/valid.svg", "image/svg+xml", std::nullopt},
      {"/Index.html", "/index.html", "text/html", "/index.html"},
      {"/settings", "/index.html", "text/html", "/index.html"},
      {"/missing.js", "/index.html", "text/html", "/index.html"},
      {"/_app/version.json", "/_app/version.json", "application/json", std::nullopt},
      {"/_app/env.js", "/_app/env.js", "text/javascript", std::nullopt},
      {"/_app/immutable/assets/2.Fx5.css", "/_app/immutable/assets/2.Fx5.css", "text/css",
       std::nullopt},
      {"/favicon.png", "/favicon.png", "image/png", std::nullopt},
      {"/robots.txt", "/robots.txt", "text/plain", std::nullopt},
      {"/about", "/about.html", "text/html", "/about.html"},
      {"/docs", "/docs/index.html", "text/html", "/docs/index.html"},
      {"/docs/", "/docs/index.html", "text/html", "/docs/index.html"},
      {"/%2e/valid.svg", "/valid.svg", "image/svg+xml", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ServedAsset> served = serve_asset(table_, c.request, POLICY);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(as_text(served->bytes), files_.at(c.served_file)) << c.request;
    EXPECT_EQ(served->content_type, c.content_type) << c.request;
    // Only HTML answers carry a policy; every other type must come without one.
    if (c.policy_of) {
      EXPECT_EQ(served->content_security_policy, policy_for(*c.policy_of)) << c.request;
    } else {
      EXPECT_FALSE(served->content_security_policy) << c.request;
    }
  }
}

TEST_F(Serving, EachHtmlAssetsPolicyListsTheModulesAndOnlyItsOwnInlineScripts) {
  const std::size_t modules = table_.script_hashes().size();
  // The test page has five modules, and each HTML policy starts with their hashes. The shell and
  // about add one inline script hash each, while docs adds none.
  ASSERT_EQ(modules, 5u);
  const std::vector<CspHash> shell = table_.policy_hashes_for("/index.html");
  const std::vector<CspHash> about = table_.policy_hashes_for("/about.html");
  const std::vector<CspHash> docs = table_.policy_hashes_for("/docs/index.html");
  ASSERT_EQ(shell.size(), modules + 1);
  ASSERT_EQ(about.size(), modules + 1);
  EXPECT_EQ(docs.size(), modules);
  EXPECT_EQ(about.back().text, sha256_source("document.title = \"about\";"));
  // Page hashes belong to each page, so the shell's inline script hash differs from about's.
  EXPECT_NE(shell.back().text, about.back().text);
}

TEST_F(Serving, InlineScriptOfAPageWithWindowsLineEndsIsHashedAsTheBrowserReadsIt) {
  const std::vector<CspHash> hashes = table_.policy_hashes_for("/crlf.html");
  ASSERT_EQ(hashes.size(), table_.script_hashes().size() + 1);
  // The expected hash is of LF-only text, so page hashes are taken after line ends are rewritten,
  // not over the raw bytes on disk.
  EXPECT_EQ(hashes.back().text, sha256_source("\n\t\t\tdocument.title = \"crlf\";\n\t\t"));
}

}  // namespace
}  // namespace velkor::assets
