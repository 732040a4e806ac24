#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::embed_assets {

// One file of the page's build output, under the URL path it is served at.
struct PageFile {
  std::string path;  // "/" followed by the file's path inside the folder, '/'-separated
  std::string bytes;
  std::filesystem::path source;  // where it was read from
};

// Every regular file under `folder`, sorted by path.
std::expected<std::vector<PageFile>, std::string> read_page_files(
    const std::filesystem::path& folder);

}  // namespace velkor::embed_assets
