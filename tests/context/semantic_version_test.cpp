/*
 * Checks parse_semantic_version both ways. Accepted texts must give the three numbers, the part
 * after '-' and the part after '+', and text() must give the input back. Each refused text must
 * give an empty result.
 */
#include "context/semantic_version.hpp"

#include <gtest/gtest.h>

namespace velkor::context {
namespace {

TEST(SemanticVersion, ReadsTheThreeNumbersAndTheOptionalParts) {
  EXPECT_EQ(parse_semantic_version("1.0.0"), (SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(parse_semantic_version("10.20.30-rc.1+build.5"),
            (SemanticVersion{10, 20, 30, "rc.1", "build.5"}));
  EXPECT_EQ(parse_semantic_version("1.2.3+meta-data"), (SemanticVersion{1, 2, 3, "", "meta-data"}));
  EXPECT_EQ(parse_semantic_version("1.0.0").value().text(), "1.0.0");
  EXPECT_EQ(parse_semantic_version("1.2.3-alpha+b1").value().text(), "1.2.3-alpha+b1");
}

TEST(SemanticVersion, RefusesTextsThatAreNotVersions) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "a.b.c", "1.0.0-",
                           "1.0.0+", "1.0.0-a..b", "1..0", " 1.0.0", "1.0.0 ", "-1.0.0"}) {
    // The quoted text streamed after the check shows which input was wrongly accepted.
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace velkor::context
