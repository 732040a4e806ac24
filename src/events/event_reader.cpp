/*
 * Turns one client message into an Event. The text is first parsed into a JsonNode tree with a
 * nesting limit, and the root's shape then picks the object form or the array form. The tag picks
 * a variant, and each variant's fields are read through a Fields view that hides whether they come
 * by name or by position. Every step returns a Read, and the first refusal is passed up unchanged
 * as the result. The "error", "status" and "ip" variants hold an action and a payload, read by the
 * read_payload overload for their payload type, while "proxy_status" holds its fields directly.
 */
#include "events/event_reader.hpp"

#include <array>
#include <span>
#include <type_traits>

#include "events/json_tree.hpp"

namespace velkor::events {
namespace {

// Either the value read or the reason it was refused.
template <class T>
using Read = std::expected<T, std::string>;

// The returned unexpected converts to a Read of any value type, so every reader refuses the same
// way.
std::unexpected<std::string> refuse(std::string reason) {
  return std::unexpected(std::move(reason));
}

// The fields of one record: the members of an object, found by name, or the elements of
// an array, by position.
struct Fields {
  std::span<const JsonMember> members;
  std::span<const JsonNode> items;
  // Only one of the two spans is used, chosen by this flag; the other stays empty.
  bool by_position = false;

  static Fields by_name(std::span<const JsonMember> members) { return {members, {}, false}; }
  static Fields positional(std::span<const JsonNode> items) { return {{}, items, true}; }
};

// Payloads go through here too, so a nested record may also be written in either form, e.g.
// {"status":true} or [true].
Read<Fields> fields_of(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Object) return Fields::by_name(node.members);
  if (node.kind == JsonNode::Kind::Array) return Fields::positional(node.items);
  return refuse("a record must be an object or an array");
}

// Finds each named field. By name: members of other names are ignored, a name given twice
// fails, and a missing field is nullptr. By position: exactly one element per field.
template <std::size_t N>
Read<std::array<const JsonNode*, N>> pick(const Fields& fields,
                                          const std::array<std::string_view, N>& names) {
  // Every slot starts as nullptr, which is how a field not yet seen is told apart from one found.
  std::array<const JsonNode*, N> found{};
  if (fields.by_position) {
    // The count must be exact, so no field can be left out in this form: the proxy_status fields
    // [1,true] fail, where the object form may omit "ip".
    if (fields.items.size() != N) return refuse("wrong number of fields");
    for (std::size_t i = 0; i < N; ++i) found[i] = &fields.items[i];
    return found;
  }
  for (const auto& member : fields.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.name != names[i]) continue;
      // A repeated name fails even when both values are equal, since the tree keeps every member.
      if (found[i]) return refuse("member \"" + member.name + "\" given twice");
      found[i] = &member.value;
    }
  }
  return found;
}

template <std::size_t N>
Read<std::array<const JsonNode*, N>> pick_all(const Fields& fields,
                                              const std::array<std::string_view, N>& names) {
  auto found = pick(fields, names);
  if (!found) return found;
  // Only the by-name form can leave a slot empty here, since the positional branch of pick fills
  // all N slots or fails.
  for (std::size_t i = 0; i < N; ++i)
    if (!(*found)[i]) return refuse("member \"" + std::string(names[i]) + "\" missing");
  return found;
}

bool is_empty_object(const JsonNode& node) {
  return node.kind == JsonNode::Kind::Object && node.members.empty();
}

Read<EventAction> action_named(std::string_view name) {
  if (name == "set") return EventAction::Set;
  if (name == "raise") return EventAction::Raise;
  return refuse("unknown action");
}

// "set" or "raise", or an object with that one member holding null or {}.
Read<EventAction> read_action(const JsonNode& node) {
  // The object spelling names the action by its key: {"raise":null} and {"raise":{}} both give
  // Raise, while {"raise":1} or an object of two members fails.
  if (node.kind == JsonNode::Kind::String) return action_named(node.text);
  if (node.kind != JsonNode::Kind::Object || node.members.size() != 1)
    return refuse("an action must be a string or an object of one member");
  const JsonMember& only = node.members.front();
  if (only.value.kind != JsonNode::Kind::Null && !is_empty_object(only.value))
    return refuse("an action object holds null or {}");
  return action_named(only.name);
}

Read<std::string> read_text(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) return refuse("expected a string");
  return node.text;
}

Read<bool> read_bool(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Bool) return refuse("expected true or false");
  return node.boolean;
}

Read<std::uint8_t> read_version(const JsonNode& node) {
  // A fraction, an exponent or a minus sign leaves unsigned_integer unset, so 1.0 and -1 fail just
  // as 256 does; 255 is the largest value accepted.
  if (node.kind != JsonNode::Kind::Number || !node.unsigned_integer || *node.unsigned_integer > 255)
    return refuse("the version is an integer from 0 to 255");
  return static_cast<std::uint8_t>(*node.unsigned_integer);
}

// A missing member and null both mean no address.
Read<std::optional<net::IpAddress>> read_ip(const JsonNode* node) {
  // Takes a pointer because by name the member may be absent; by position it is always present but
  // may hold null.
  if (!node || node->kind == JsonNode::Kind::Null) return std::nullopt;
  if (node->kind != JsonNode::Kind::String) return refuse("an address must be a string");
  auto address = net::parse_ip(node->text);
  if (!address) return refuse("not an IP address");
  return address;
}

Read<ErrorMessage> read_payload(const JsonNode& node, std::type_identity<ErrorMessage>) {
  auto fields = fields_of(node);
  if (!fields) return std::unexpected(fields.error());
  auto found =
      pick_all(*fields, std::array<std::string_view, 3>{"error_code", "error_message", "payload"});
  if (!found) return std::unexpected(found.error());
  auto [code_node, message_node, payload_node] = *found;
  // The shape of the inner "payload" is checked before the two texts are read, so a bad payload is
  // the reason reported even when the texts are also wrong.
  if (payload_node->kind != JsonNode::Kind::Null && !is_empty_object(*payload_node))
    return refuse("the payload of an error message is null or {}");
  auto code = read_text(*code_node);
  if (!code) return std::unexpected(code.error());
  auto message = read_text(*message_node);
  if (!message) return std::unexpected(message.error());
  return ErrorMessage{std::move(*code), std::move(*message)};
}

Read<StatusEvent> read_payload(const JsonNode& node, std::type_identity<StatusEvent>) {
  auto fields = fields_of(node);
  if (!fields) return std::unexpected(fields.error());
  auto found = pick_all(*fields, std::array<std::string_view, 1>{"status"});
  if (!found) return std::unexpected(found.error());
  auto status = read_bool(*(*found)[0]);
  if (!status) return std::unexpected(status.error());
  return StatusEvent{*status};
}

Read<IpEvent> read_payload(const JsonNode& node, std::type_identity<IpEvent>) {
  auto fields = fields_of(node);
  if (!fields) return std::unexpected(fields.error());
  // Uses pick rather than pick_all, so {} gives an event without an address, while [] still fails
  // for want of exactly one element.
  auto found = pick(*fields, std::array<std::string_view, 1>{"ip"});
  if (!found) return std::unexpected(found.error());
  auto ip = read_ip((*found)[0]);
  if (!ip) return std::unexpected(ip.error());
  return IpEvent{std::move(*ip)};
}

template <class P>
Read<Event> read_content(const Fields& fields) {
  // In the object form the record also holds "type", which pick passes over as just another name.
  auto found = pick_all(fields, std::array<std::string_view, 2>{"action", "payload"});
  if (!found) return std::unexpected(found.error());
  auto action = read_action(*(*found)[0]);
  if (!action) return std::unexpected(action.error());
  // type_identity carries only the type: it selects the read_payload overload for P without
  // building a P.
  auto payload = read_payload(*(*found)[1], std::type_identity<P>{});
  if (!payload) return std::unexpected(payload.error());
  return Event(EventContent<P>{*action, std::move(*payload)});
}

Read<Event> read_proxy_status(const Fields& fields) {
  auto found = pick(fields, std::array<std::string_view, 3>{"version", "status", "ip"});
  if (!found) return std::unexpected(found.error());
  auto [version_node, status_node, ip_node] = *found;
  // version and status are required here; ip stays optional by name, because read_ip takes a
  // missing member as no address.
  if (!version_node || !status_node) return refuse("member missing");
  auto version = read_version(*version_node);
  if (!version) return std::unexpected(version.error());
  auto status = read_bool(*status_node);
  if (!status) return std::unexpected(status.error());
  auto ip = read_ip(ip_node);
  if (!ip) return std::unexpected(ip.error());
  return Event(ProxyStatusEvent{*version, *status, std::move(*ip)});
}

Read<Event> read_variant(const JsonNode& tag, const Fields& fields) {
  if (tag.kind != JsonNode::Kind::String) return refuse("the tag must be a string");
  // Only these four exact, case-sensitive tags are known; any other string is refused.
  if (tag.text == "error") return read_content<ErrorMessage>(fields);
  if (tag.text == "status") return read_content<StatusEvent>(fields);
  if (tag.text == "ip") return read_content<IpEvent>(fields);
  if (tag.text == "proxy_status") return read_proxy_status(fields);
  return refuse("unknown event type");
}

// The tag may stand anywhere among the members; the others are the variant's fields, where
// "type" is just another name to ignore.
Read<Event> read_object_form(const JsonNode& root) {
  const JsonNode* tag = nullptr;
  for (const auto& member : root.members) {
    if (member.name != "type") continue;
    // pick ignores "type", so a repeated tag must be caught here. Example:
    // {"action":"set","type":"status","payload":{"status":true}} reaches
    // read_content<StatusEvent>, giving action Set and status true.
    if (tag) return refuse("\"type\" given twice");
    tag = &member.value;
  }
  if (!tag) return refuse("no \"type\"");
  return read_variant(*tag, Fields::by_name(root.members));
}

Read<Event> read_array_form(const JsonNode& root) {
  if (root.items.empty()) return refuse("no tag");
  // Drops the tag, so ["status","set",[true]] gives the fields "set" and [true], which are read by
  // position as action Set and status true.
  auto fields = std::span<const JsonNode>(root.items).subspan(1);
  return read_variant(root.items.front(), Fields::positional(fields));
}

}  // namespace

std::expected<Event, std::string> deserialize_event(std::string_view text) {
  // The depth limit is enforced while parsing, so an over-deep message fails before any field is
  // read.
  auto root = parse_json_tree(text, MAX_EVENT_NESTING);
  if (!root) return std::unexpected(root.error());
  if (root->kind == JsonNode::Kind::Object) return read_object_form(*root);
  if (root->kind == JsonNode::Kind::Array) return read_array_form(*root);
  // A scalar root, such as a bare string, carries neither a tag nor fields.
  return refuse("an event must be an object or an array");
}

}  // namespace velkor::events
