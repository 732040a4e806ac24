#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velkor::embed_assets {

// Joins text pieces into one string. g++ 12 at -O3 warns falsely (-Wrestrict) about
// `"literal" + std::string`, so the generator builds its text this way instead.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

}  // namespace velkor::embed_assets
