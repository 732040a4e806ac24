/*
 * Tests the two helpers behind inline script hashing. inline_scripts finds the exact text between
 * script tags. browser_script_text rewrites line ends the way the test names say the browser reads
 * them.
 */
#include "inline_scripts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::embed_assets {
namespace {

// One table row: name labels a failure, html is the input, and scripts holds the expected texts in
// document order.
struct Case {
  const char* name;
  std::string html;
  std::vector<std::string> scripts;
};

TEST(InlineScripts, FindsTheExactTextOfEveryInlineScript) {
  // A src attribute counts only as an attribute name, not inside a value. Comments and lookalike
  // tag names are skipped, and an unclosed script yields nothing.
  const std::vector<Case> cases = {
      {"kept verbatim, line breaks and tabs included",
       "<body>\n\t<script>\n\t\tstart();\n\t</script>\n</body>",
       {"\n\t\tstart();\n\t"}},
      {"attributes", "<script type=\"module\" nonce=x>a()</script>", {"a()"}},
      {"a script with src is not inline",
       "<script src=\"/a.js\"></script><script>b()</script>",
       {"b()"}},
      {"src inside another attribute's value", "<script data-x=\"src\">c()</script>", {"c()"}},
      {"'>' inside a quoted attribute", "<script data-x='a>b'>d()</script>", {"d()"}},
      {"tag names in any case", "<SCRIPT>e()</Script >", {"e()"}},
      {"two scripts", "<script>1</script><p></p><script>2</script>", {"1", "2"}},
      {"empty script", "<script></script>", {""}},
      {"commented out", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"other tags that start alike", "<scripts>x</scripts><noscript>y</noscript>", {}},
      {"a closing tag in text ends the script",
       "<script>let s = '</script>';</script>",
       {"let s = '"}},
      {"unterminated", "<script>never()", {}},
  };
  for (const Case& c : cases) {
    // The results are views, so they are copied into strings to compare with the expected list.
    const std::vector<std::string_view> found = inline_scripts(c.html);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.scripts) << c.name;
  }
}

// Both CRLF and a lone CR become one LF, so the tail "\n\r\n" turns into "\n\n". Text that has
// only LFs comes back unchanged.
TEST(BrowserScriptText, TurnsEveryLineEndIntoLf) {
  EXPECT_EQ(browser_script_text("\r\n\t\ta();\r\n\tb();\rc();\n\r\n"),
            "\n\t\ta();\n\tb();\nc();\n\n");
  EXPECT_EQ(browser_script_text("\n\tstart();\n"), "\n\tstart();\n");
}

}  // namespace
}  // namespace velkor::embed_assets
