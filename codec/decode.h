// The "-lh5-" (and "-lh4-") decoder.
//
// All the decoder's state is in its context (tables, node links, input
// and output windows); several may expand members at once on different
// threads, each with its own.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int DECODE_BUFFER_SIZE = 8192;  // the caller's buffer, also the window
inline constexpr int DECODE_DAMAGED = -1;        // decode(): a table or count was refused

struct Decoder;
// nullptr when memory is short.
Decoder* new_decoder();
void free_decoder(Decoder* d);

// Prepares the decoder for a member of `compsize` compressed bytes whose
// data starts at the current position of arcfile.  Never reads more than
// compsize bytes.
void decode_start(Decoder& d, FILE* arcfile, uint32_t compsize);
// Writes the next `count` (1 to 8192) bytes of the member to buffer[0 ..
// count - 1] and returns count.  The caller passes the same 8192-byte
// buffer, unchanged, on every call for the member, and asks for exactly
// 8192 bytes on every call but the last.  A damaged table (or a count out
// of range) gives DECODE_DAMAGED, on this call and every later one for the
// member.  When the member's compressed data runs out before its bytes do
// (the stream needs a bit past its compressed size), the member is
// damaged too, but what was decoded stands: the call returns fewer than
// count, the bytes before the symbol that ran out, and every later call
// for the member returns 0.
int decode(Decoder& d, unsigned count, uint8_t* buffer);
// True when a match of the member so far reached back before its first
// byte, into the history the first call took from the caller's buffer
// (sound data never does).  Only the first call can do so.
bool decode_used_history(const Decoder& d);
