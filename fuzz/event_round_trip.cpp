/*
 * Checks that the event reader and writer agree: an accepted input is written, read back and
 * compared with the first event, then written again, and the first disagreement comes back as
 * text.
 */
#include "event_round_trip.hpp"

#include "events/debug_text.hpp"
#include "events/event_reader.hpp"
#include "events/event_writer.hpp"

namespace velkor::fuzz {

std::optional<std::string> check_event_round_trip(std::string_view input) {
  auto event = events::deserialize_event(input);
  if (!event) return std::nullopt;
  auto written = events::serialize_event(*event);
  if (!written) return "writer failed on " + events::debug_text(*event);
  auto reread = events::deserialize_event(*written);
  if (!reread) return "written text refused: " + *written;
  if (*reread != *event)
    return "read back differently: " + events::debug_text(*event) + " became " +
           events::debug_text(*reread);
  auto rewritten = events::serialize_event(*reread);
  // The reread event must also write exactly the first written text, so the writer's output is
  // stable.
  if (!rewritten || *rewritten != *written) return "second write differs from " + *written;
  return std::nullopt;
}

}  // namespace velkor::fuzz
