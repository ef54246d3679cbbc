// A repetition-penalty sampler with llama.cpp's arithmetic (repeat,
// frequency and presence penalties over the last `last_n` accepted tokens)
// that visits only the remembered tokens. llama.cpp's own looks every
// candidate up in a hash map, some 150,000 lookups per answer token (0.7 ms
// on the 1.5 B shape's vocabulary, a twentieth of an answer token's time).
// The visit by token id needs the candidates in id order, as llama.cpp
// builds them from the logits; a list in any other order is penalized
// candidate by candidate, as llama.cpp does. Either way the logits come out
// bit for bit as llama.cpp's penalties sampler leaves them.
//
// Thread contract: a sampler belongs to one answer loop; calls on one
// sampler must not overlap. Different samplers share nothing.
#pragma once

#include <cstdint>

#include <llama.h>

namespace ardimon {

// A new sampler owned by the caller (or by the chain it is added to).
llama_sampler* init_seen_token_penalties(std::int32_t last_n, float repeat, float frequency,
                                         float presence);

}  // namespace ardimon
