// Requests to stop answers: by the user (cancel_generation) or because the
// chat model is being replaced (reload, update, import). Every generate
// command takes a ticket when it arrives; a request made later applies to
// every generation whose ticket was taken before it, whether it already runs,
// waits for the model or has not started yet, and never to a generation that
// arrives after it. So a stop sent right after a question is never lost to a
// generation that had not started, and never stops the next question.
//
// Thread contract: every member is safe from any thread; tickets and the
// requests are ordered by one atomic counter each.
#pragma once

#include <atomic>
#include <cstdint>

namespace ardimon {

class GenerationStops {
 public:
  // Why a generation must end early.
  enum class Reason {
    none,
    stopped,      // the user asked to stop: the answer so far is the answer
    interrupted,  // the model was replaced: the answer was cut
  };

  // Taken by each generation when its command arrives; tickets grow from 1.
  std::uint64_t take_ticket();
  // The user's stop, for every ticket taken so far.
  void stop();
  // A model change, for every ticket taken so far.
  void interrupt();
  // Interrupted wins over stopped: an answer cut by a model change is not
  // complete even when the user had also asked to stop it.
  Reason reason(std::uint64_t ticket) const;

 private:
  static void raise_to(std::atomic<std::uint64_t>& through, std::uint64_t ticket);

  std::atomic<std::uint64_t> issued_{0};
  std::atomic<std::uint64_t> stopped_through_{0};
  std::atomic<std::uint64_t> interrupted_through_{0};
};

}  // namespace ardimon
