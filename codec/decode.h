// The "-lh5-" (and "-lh4-") decoder.
#pragma once

#include <cstdint>

inline constexpr int DECODE_BUFFER_SIZE = 8192;  // the caller's buffer, also the window

// Prepares the decoder for the member whose data starts at the current
// position of arcfile; the caller has set compsize to the member's
// compressed size (and crc to 0).  Never reads more than compsize bytes.
void decode_start();
// Writes the next `count` (1 to 8192) bytes of the member to buffer[0 ..
// count - 1] and returns count.  The caller passes the same 8192-byte
// buffer, unchanged, on every call for the member, and asks for exactly
// 8192 bytes on every call but the last.  A damaged table ends the run
// with "Bad table".  When the member's compressed data runs out before
// its bytes do (the stream needs a bit past its compressed size), the
// member is damaged: the call returns fewer than count, the bytes before
// the symbol that ran out, and every later call for the member returns 0.
unsigned decode(unsigned count, uint8_t* buffer);
