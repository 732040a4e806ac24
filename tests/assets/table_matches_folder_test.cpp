// Checks that hold for any generated table against the folder it was made from; built once
// for the page of this build and once for the test page.
#include <set>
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

// The generated table under test and the folder it was made from, read from VELKOR_ASSET_DIR.
class TableMatchesFolder : public ::testing::Test {
 protected:
  EmbeddedAssetTable table_ = embedded_asset_table();
  std::map<std::string, std::string> files_ = read_page_folder(VELKOR_ASSET_DIR);
};

TEST_F(TableMatchesFolder, LookupAnswersExactlyTheFilesOfTheFolder) {
  std::set<std::string> listed;
  for (const AssetEntry& entry : table_.list_assets()) {
    listed.insert(std::string(entry.path));
    // Each listed entry must be found by its own path at its own address in the map, not at a copy
    // or another entry.
    EXPECT_EQ(table_.asset_map().find(entry.path), &entry) << entry.path;
  }
  std::set<std::string> on_disk;
  for (const auto& [path, bytes] : files_) on_disk.insert(path);
  EXPECT_EQ(listed, on_disk);
  // The set drops duplicates, so a size below the list's means a path appears twice.
  EXPECT_EQ(listed.size(), table_.list_assets().size()) << "a path is listed twice";
}

TEST_F(TableMatchesFolder, PathThatHashesIntoAnotherEntrysSlotIsNotFound) {
  const AssetMap& map = table_.asset_map();
  // The table is full, so every other path lands in the slot of some entry.
  for (int i = 0; i < 50; ++i) {
    const std::string path = std::string("/not-here-").append(std::to_string(i));
    // Computes the slot from the path hashes with the map's key and displacements, so a failure
    // message can name the entry whose slot was hit.
    const std::size_t slot =
        slot_of(path_hashes(path, map.key), map.displacements, map.entries.size());
    ASSERT_LT(slot, map.entries.size());
    EXPECT_EQ(map.find(path), nullptr)
        << path << " found in the slot of " << map.entries[slot].path;
    EXPECT_FALSE(table_.get_asset(path)) << path;
  }
  // Near misses of a real key land in real slots, too.
  for (const AssetEntry& entry : table_.list_assets()) {
    const std::string path(entry.path);
    // The near misses are a trailing slash, no leading slash, an appended NUL and a dropped last
    // character. std::string(1, '\0') is needed because a "\0" literal would append nothing.
    // get_asset misses even the trailing slash that asset_key_for would strip.
    for (const std::string& near : {path + "/", path.substr(1), path + std::string(1, '\0'),
                                    path.substr(0, path.size() - 1)}) {
      EXPECT_FALSE(table_.get_asset(near)) << near;
    }
  }
}

TEST_F(TableMatchesFolder, EveryStreamDecodesToTheFileOnDisk) {
  for (const auto& [path, bytes] : files_) {
    // Decodes every stream and compares its bytes with the file, which catches a stream stored
    // under the wrong path.
    const std::optional<std::vector<std::uint8_t>> plain = table_.get_asset(path);
    ASSERT_TRUE(plain) << path;
    EXPECT_EQ(as_text(*plain), bytes) << path;
  }
}

TEST_F(TableMatchesFolder, EveryStreamDeclaresA22BitWindow) {
  // The first stream bits: WBITS is 17 + n for the bit 1 followed by the three bits n.
  for (const AssetEntry& entry : table_.list_assets()) {
    ASSERT_FALSE(entry.compressed.empty()) << entry.path;
    // 0x0b has low bits 1011: the first bit is 1, then n = 101 = 5, so WBITS = 17 + 5 = 22.
    EXPECT_EQ(entry.compressed[0] & 0x0f, 0x0b) << entry.path;
  }
}

TEST_F(TableMatchesFolder, ScriptHashesAreThoseOfTheModules) {
  std::multiset<std::string> expected;
  for (const auto& [path, bytes] : files_) {
    // A multiset, since two identical .js files would give the same hash twice.
    if (path.ends_with(".js")) expected.insert(sha256_source(bytes));
  }
  std::multiset<std::string> actual;
  for (const CspHash& hash : table_.script_hashes()) {
    EXPECT_EQ(hash.kind, CspHashKind::script);
    // 53 characters: "'sha256-" (8), plus the 44 base64 characters of the 32-byte digest, plus the
    // closing quote.
    EXPECT_EQ(hash.text.size(), 53u) << hash.text;
    actual.insert(std::string(hash.text));
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(TableMatchesFolder, PageShellHashesItsBootstrapScript) {
  const std::string& shell = files_.at("/index.html");
  const std::size_t open = shell.find("<script>");
  ASSERT_NE(open, std::string::npos);
  // 8 is the length of "<script>", and the search for it matches only a tag without attributes.
  // The bootstrap is the text up to the next closing tag.
  const std::size_t start = open + 8;
  const std::string bootstrap = shell.substr(start, shell.find("</script>", start) - start);

  const PageHashesEntry* page = table_.page_script_hashes().find("/index.html");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->hashes.size(), 1u);
  EXPECT_EQ(page->hashes[0].text, sha256_source(bootstrap));

  const std::vector<CspHash> policy = table_.policy_hashes_for("/index.html");
  // The policy lists the module hashes first, in table order, and the page's own hash last.
  ASSERT_EQ(policy.size(), table_.script_hashes().size() + 1);
  for (std::size_t i = 0; i < table_.script_hashes().size(); ++i) {
    EXPECT_EQ(policy[i].text, table_.script_hashes()[i].text) << i;
  }
  EXPECT_EQ(policy.back().text, page->hashes[0].text);
}

TEST_F(TableMatchesFolder, RootIsServedAsThePageShellUnderItsPolicy) {
  const std::optional<ServedAsset> served = serve_asset(table_, "/", "default-src 'self'");
  ASSERT_TRUE(served);
  EXPECT_EQ(as_text(served->bytes), files_.at("/index.html"));
  EXPECT_EQ(served->content_type, "text/html");
  // Root must get the shell's bytes and the same completed policy that policy_hashes_for predicts.
  std::string expected = "default-src 'self'; script-src 'self'";
  for (const CspHash& hash : table_.policy_hashes_for("/index.html")) {
    expected += ' ';
    expected += hash.text;
  }
  EXPECT_EQ(served->content_security_policy, expected);
}

}  // namespace
}  // namespace velkor::assets
