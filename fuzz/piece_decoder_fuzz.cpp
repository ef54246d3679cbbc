// The streaming UTF-8 decoder of token pieces. The input is cut into
// pieces at places the input itself picks; whatever the cuts, the pieces
// joined must be the same well-formed text as one push of all the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "inference/runtime.h"
#include "records/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut lengths (1 to 8 bytes, like short tokens).
  unsigned cut_seed = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ardimon::PieceDecoder whole;
  const std::string expected = whole.push(bytes);
  FUZZ_CHECK(ardimon::is_valid_utf8(expected));

  ardimon::PieceDecoder streamed;
  std::string joined;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    cut_seed = cut_seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (cut_seed >> 16) % 8;
    const std::string piece = streamed.push(bytes.substr(offset, length));
    FUZZ_CHECK(ardimon::is_valid_utf8(piece));
    joined += piece;
    offset += length;
  }
  FUZZ_CHECK(joined == expected);
  FUZZ_CHECK(streamed.holds_partial() == whole.holds_partial());
  // Well-formed input comes out unchanged, apart from a cut-off last character.
  if (ardimon::is_valid_utf8(bytes)) FUZZ_CHECK(expected == bytes);
  return 0;
}
