/*
 * Checks that this build's generated table serves the page's /index.html.
 */
#include "assets/embedded_asset_table.hpp"

#include <gtest/gtest.h>

TEST(EmbeddedAssetTable, Smoke) {
  const auto table = velkor::assets::embedded_asset_table();
  EXPECT_TRUE(table.get_asset("/index.html"));
}
