// embed_assets <page folder> <output.cpp> [<depfile>]
// Compresses every file of the page's build output and writes the C++ source of the asset
// table, with the script hashes that complete the page's content-security policy. The
// depfile names every file read, so that the build embeds again when any of them changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compress.hpp"
#include "concat.hpp"
#include "inline_scripts.hpp"
#include "page_files.hpp"
#include "perfect_hash_builder.hpp"
#include "script_hash.hpp"
#include "table_source.hpp"

namespace {

using namespace velkor::embed_assets;

std::vector<std::string> paths_of(const auto& records) {
  std::vector<std::string> paths;
  for (const auto& record : records) paths.push_back(record.path);
  return paths;
}

std::expected<TableContents, std::string> build_table(const std::vector<PageFile>& files) {
  TableContents table;
  for (const PageFile& file : files) {
    std::expected<std::vector<std::uint8_t>, std::string> stream = compress_brotli(file.bytes);
    if (!stream) return std::unexpected(concat({stream.error(), " for ", file.path}));
    table.assets.push_back({file.path, std::move(*stream)});

    if (file.path.ends_with(".js")) table.script_hashes.push_back(script_hash_source(file.bytes));
    if (file.path.ends_with(".html")) {
      PageHashes page{file.path, {}};
      for (std::string_view script : inline_scripts(file.bytes)) {
        page.hashes.push_back(script_hash_source(browser_script_text(script)));
      }
      if (!page.hashes.empty()) table.pages.push_back(std::move(page));
    }
  }

  auto asset_layout = build_perfect_hash(paths_of(table.assets));
  if (!asset_layout) return std::unexpected(asset_layout.error());
  table.asset_layout = std::move(*asset_layout);
  auto page_layout = build_perfect_hash(paths_of(table.pages));
  if (!page_layout) return std::unexpected(page_layout.error());
  table.page_layout = std::move(*page_layout);
  return table;
}

// Writes beside the target and renames, so that an interrupted build leaves no half file.
bool write_file(const std::filesystem::path& target, const std::string& text) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  return !error;
}

// Make-style dependency line; spaces and '#' in paths are escaped, '$' doubled for Ninja.
std::string depfile_text(const std::string& output, const std::vector<std::string>& inputs) {
  const auto escaped = [](const std::string& path) {
    std::string out;
    for (const char c : path) {
      if (c == ' ' || c == '#' || c == '\\') out += '\\';
      if (c == '$') out += '$';
      out += c;
    }
    return out;
  };
  std::string text = escaped(output);
  text += ':';
  for (const std::string& input : inputs) {
    text += " \\\n  ";
    text += escaped(input);
  }
  text += '\n';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: embed_assets <page folder> <output.cpp> [<depfile>]\n");
    return 2;
  }
  const std::expected<std::vector<PageFile>, std::string> files = read_page_files(argv[1]);
  if (!files) {
    std::fprintf(stderr, "embed_assets: %s\n", files.error().c_str());
    return 1;
  }
  const std::expected<TableContents, std::string> table = build_table(*files);
  if (!table) {
    std::fprintf(stderr, "embed_assets: %s\n", table.error().c_str());
    return 1;
  }
  if (!write_file(argv[2], table_source(*table))) {
    std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 4) {
    std::vector<std::string> inputs;
    for (const PageFile& file : *files) inputs.push_back(file.source.string());
    if (!write_file(argv[3], depfile_text(argv[2], inputs))) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  return 0;
}
