#include "base/generation_stops.h"

namespace ardimon {

std::uint64_t GenerationStops::take_ticket() { return issued_.fetch_add(1) + 1; }

void GenerationStops::stop() { raise_to(stopped_through_, issued_.load()); }

void GenerationStops::interrupt() { raise_to(interrupted_through_, issued_.load()); }

GenerationStops::Reason GenerationStops::reason(std::uint64_t ticket) const {
  if (interrupted_through_.load() >= ticket) return Reason::interrupted;
  if (stopped_through_.load() >= ticket) return Reason::stopped;
  return Reason::none;
}

// Two requests racing must not lower the mark the later one set.
void GenerationStops::raise_to(std::atomic<std::uint64_t>& through, std::uint64_t ticket) {
  std::uint64_t seen = through.load();
  while (seen < ticket && !through.compare_exchange_weak(seen, ticket)) {
  }
}

}  // namespace ardimon
