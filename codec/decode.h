// The "-lh5-" (and "-lh4-") decoder.
//
// All the decoder's state is in its context (tables, node links, input
// and output windows); several may expand members at once on different
// threads, each with its own.
#pragma once

#include <cstdint>

#include "codec/common.h"

inline constexpr int DECODE_BUFFER_SIZE = 8192;  // the most one decode() call gives
inline constexpr int DECODE_DAMAGED = -1;        // decode(): a table or count was refused

struct Decoder;
// nullptr when memory is short.
Decoder* new_decoder();
void free_decoder(Decoder* d);

// Prepares the decoder for a member of `compsize` compressed bytes, which
// `in` gives from the member's first data byte on.  Never asks `in` for
// more than compsize bytes; bytes it does not give read as 0xFF.
// `history` is what a match reaching back before the member's first byte
// reads: WINDOW_SIZE bytes, the byte k before the member at history[8192
// - k] (sound data never reaches there); nullptr for zeros.  It is copied.
void decode_start(Decoder& d, const ByteSource& in, uint32_t compsize, const uint8_t* history);
// Writes the next `count` (1 to 8192) bytes of the member to out[0 ..
// count - 1] and returns count; `out` may be any buffer, and each call may
// ask for any count.  A damaged table (or a count out of range) gives
// DECODE_DAMAGED, on this call and every later one for the member.  When
// the member's compressed data runs out before its bytes do (the stream
// needs a bit past its compressed size), the member is damaged too, but
// what was decoded stands: the call returns fewer than count, the bytes
// before the symbol that ran out, and every later call for the member
// returns 0.
int decode(Decoder& d, unsigned count, uint8_t* out);
// True when a match of the member so far reached back before its first
// byte, into the history decode_start took.
bool decode_used_history(const Decoder& d);
