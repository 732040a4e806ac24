/*
 * Gathers every regular file under the folder with its bytes and URL path, sorted by path so the
 * generated table never depends on directory order.
 */
#include "page_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "concat.hpp"

namespace velkor::embed_assets {

namespace fs = std::filesystem;

std::expected<std::vector<PageFile>, std::string> read_page_files(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  if (error)
    return std::unexpected(concat({"cannot read ", folder.string(), ": ", error.message()}));

  std::vector<PageFile> files;
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Error flags without end of file mean the read failed, and that includes a file that could
    // not be opened.
    if (!in.good() && !in.eof())
      return std::unexpected(concat({"cannot read ", entry.path().string()}));
    // For folder "dist" and file "dist/js/app.js", the path is "/js/app.js", with '/' separators
    // on every platform.
    files.push_back({concat({"/", entry.path().lexically_relative(folder).generic_string()}),
                     std::move(bytes), entry.path()});
  }
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace velkor::embed_assets
