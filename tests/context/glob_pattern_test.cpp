/*
 * Tests GlobPattern. Compiled patterns must match the whole text, case-sensitively, with '*', '?',
 * bracket classes and backslash escapes. Patterns with unclosed classes must fail to compile.
 */
#include "context/glob_pattern.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace velkor::context {
namespace {

// One parameter row. A PrintTo overload in the same namespace gives gtest a readable name for it
// in failure output.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// The case as the test list shows it.
void PrintTo(const MatchCase& c, std::ostream* out) {
  *out << '"' << c.pattern << "\" against \"" << c.text << (c.matches ? "\" matches" : "\" fails");
}

class GlobPatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobPatternMatch, MatchesTheWholeTextCaseSensitively) {
  const auto& c = GetParam();
  auto pattern = GlobPattern::compile(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " against " << c.text;
}

// "[!m]" and "[^m]" both negate, and "[]]" takes a leading ']' as a member. '*' runs across '/'
// and '?'. A pattern of many stars must fail on a text with no 'b'.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobPatternMatch,
    ::testing::Values(MatchCase{"main", "main", true}, MatchCase{"main", "Main", false},
                      MatchCase{"main", "main2", false}, MatchCase{"main", "mai", false},
                      MatchCase{"main", "", false}, MatchCase{"*", "", true},
                      MatchCase{"m*", "main", true}, MatchCase{"*n", "main", true},
                      MatchCase{"ma?n", "main", true}, MatchCase{"ma?n", "man", false},
                      MatchCase{"[a-m]ain", "main", true}, MatchCase{"[!m]ain", "main", false},
                      MatchCase{"[^m]ain", "rain", true}, MatchCase{"[]]", "]", true},
                      MatchCase{"a\\*b", "a*b", true}, MatchCase{"a\\*b", "axb", false},
                      MatchCase{"https://*", "https://example.org/a/b?c", true},
                      MatchCase{"https://*", "http://example.org", false},
                      MatchCase{"https://*", "https:/x", false},
                      MatchCase{"mailto:*", "mailto:someone@example.org", true},
                      MatchCase{"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

TEST(GlobPattern, UnclosedClassDoesNotCompile) {
  // An opening bracket without a closing one is an error, but an escaped bracket is a literal and
  // compiles.
  EXPECT_FALSE(GlobPattern::compile("[abc"));
  EXPECT_FALSE(GlobPattern::compile("x[!"));
  EXPECT_TRUE(GlobPattern::compile("\\[abc"));
}

}  // namespace
}  // namespace velkor::context
