/*
 * Parses JSON text into a JsonNode tree with Boost.JSON's event-driven basic_parser. TreeBuilder
 * receives each token as a callback and assembles nodes on its own stack of open containers,
 * attaching each finished value to the innermost one or making it the root. Object keys are stored
 * as members before their values arrive, and every key is kept, duplicates included.
 * parse_json_tree feeds the parser the whole text at once and turns parser errors, leftover input
 * and allocation failures into failure strings.
 */
#include "events/json_tree.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <new>
#include <stdexcept>
#include <utility>

namespace velkor::events {
namespace {

namespace json = boost::json;

JsonNode node_of(JsonNode::Kind kind) {
  JsonNode node;
  node.kind = kind;
  return node;
}

// Handler of Boost.JSON's event parser: builds the tree bottom-up on an explicit stack, so
// the only recursion is the parser's own, which the depth limit bounds.
class TreeBuilder {
 public:
  // Set to the largest std::size_t so that these caps never refuse input; nesting depth, set in
  // the parse options, is the only limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) { return open(JsonNode::Kind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(JsonNode::Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  // Long strings may arrive in parts; pending_ collects them until on_string delivers the last
  // one.
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    JsonNode node = node_of(JsonNode::Kind::String);
    // Leaves pending_ empty for the next string or key.
    node.text = std::exchange(pending_, {});
    return add(std::move(node));
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    // The member goes in with a null value, which add replaces once the value is read; this relies
    // on the parser delivering each key before its value.
    open_.back().members.push_back({std::exchange(pending_, {}), {}});
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    JsonNode node = node_of(JsonNode::Kind::Number);
    // Negative integers stay Numbers without unsigned_integer, so readers that need one refuse
    // them.
    if (value >= 0) node.unsigned_integer = static_cast<std::uint64_t>(value);
    return add(std::move(node));
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    JsonNode node = node_of(JsonNode::Kind::Number);
    node.unsigned_integer = value;
    return add(std::move(node));
  }
  bool on_double(double, json::string_view, json::error_code&) {
    // A number with a fraction or an exponent is kept only as a Number with no value.
    return add(node_of(JsonNode::Kind::Number));
  }
  bool on_bool(bool value, json::error_code&) {
    JsonNode node = node_of(JsonNode::Kind::Bool);
    node.boolean = value;
    return add(std::move(node));
  }
  // A default JsonNode is Null.
  bool on_null(json::error_code&) { return add(JsonNode{}); }

  // Comments are refused by the parse options; these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return false; }
  bool on_comment(json::string_view, json::error_code&) { return false; }

  std::optional<JsonNode> take_root() { return std::move(root_); }

 private:
  bool open(JsonNode::Kind kind) {
    open_.push_back(node_of(kind));
    return true;
  }

  bool close() {
    // Pops the finished container and adds it to its parent, so the tree is built from the inside
    // out. Example: [1,[2]] opens two arrays, and the inner one is moved into the outer one's
    // items when it closes.
    JsonNode done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  // Places a finished value in the container being built, or makes it the root.
  bool add(JsonNode node) {
    // No open container means this value is the top-level one.
    if (open_.empty()) {
      root_ = std::move(node);
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::Array)
      parent.items.push_back(std::move(node));
    else
      parent.members.back().value = std::move(node);
    return true;
  }

  std::vector<JsonNode> open_;  // the arrays and objects not yet closed, outermost first
  std::string pending_;         // the string or key being read
  std::optional<JsonNode> root_;
};

}  // namespace

std::expected<JsonNode, std::string> parse_json_tree(std::string_view text, std::size_t max_depth) {
  try {
    json::parse_options options;  // strict JSON: no comments, no trailing commas, UTF-8 checked
    options.max_depth = max_depth;
    json::basic_parser<TreeBuilder> parser(options);
    json::error_code ec;
    // Passing false tells the parser that no more text will follow, so an unfinished value is an
    // error rather than a pause.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected(ec.message());
    // Any input the parser left unconsumed after the value is refused.
    if (used != text.size()) return std::unexpected("characters after the value");
    auto root = parser.handler().take_root();
    if (!root) return std::unexpected("no value");
    return std::move(*root);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::length_error&) {
    return std::unexpected("text too long");
  }
}

}  // namespace velkor::events
