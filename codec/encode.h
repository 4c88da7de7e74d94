// The "-lh5-" encoder.
//
// All the encoder's state is in its context: the match finder, the read
// buffers, the symbol buffer, the tree builder and the bit writer.  A run
// makes one and passes it to every call; several contexts may work at
// once on different threads.  The threads that help a context search are
// those of the scheduler it was made with, shared by all its contexts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/common.h"
#include "codec/scheduler.h"

struct Encoder;

// A context, with its buffers, whose chunks `s` has searched (the
// scheduler must outlive it); nullptr when memory is short.  It takes
// hints (see encode_expect), and holds room for them, only when the
// scheduler has search threads of its own.
Encoder* new_encoder(Scheduler& s);
void free_encoder(Encoder* e);

// What encode() did.
struct EncodeResult {
  uint32_t origsize = 0;    // input bytes read
  uint32_t compsize = 0;    // bytes written
  uint16_t crc = 0;         // CRC-16 of the input read
  bool unpackable = false;  // the output was cut off: it would have reached
                            // the size of the input read so far (void)
};

// Compresses what `in` gives, to its end, handing the bytes to `out` as
// they come, in pieces of up to 4096 bytes.  `in_size` is the number of
// bytes `in` will give when known (0 otherwise); it only guides how the
// work is cut.  Shows "." through `progress` after each block of input
// read, and "17" for each code shortened.  Every byte produced has been
// handed to `out` on return.
EncodeResult encode(Encoder& e, const ByteSource& in, uint64_t in_size, const ByteSink& out, const Progress& progress);

// A hint that a file of `size` bytes is to be compressed soon, by a later
// encode() of that file.  A small file's search may then start at once on
// another thread; encode() uses the result only if the bytes it reads are
// the very bytes searched, so nothing but the speed depends on the hint.
// `first` gives the file's first bytes; it is read only when the hint is
// taken, and only while the call lasts.  encode_takes_hints() says whether
// a hint ever is.
bool encode_takes_hints(const Encoder& e);
void encode_expect(Encoder& e, uint64_t size, const ByteSource& first);

// How encode() splits a member for the match finder.  `chunk` fixes the
// positions per chunk (0: chosen from the file's size; others are kept
// between 8192 and 32768); `threads` false keeps the search on the calling
// thread, chunk after chunk, which costs the least work in all: a chunk
// searched on another thread first searches the 8191 positions before it.
// The output is the same either way.
void set_encode_split(Encoder& e, size_t chunk, bool threads);

// ---- Test seams -------------------------------------------------------------
// When set, sees every symbol the parser hands on, just before it is.
using TokenObserver = void (*)(void* user, unsigned c, unsigned p);
void set_encode_observer(Encoder& e, TokenObserver observer, void* user);
// When set, whatever this context's own search does not fill for the parse
// reads as a match of 256 bytes at distance 1 (see find_decisions): the
// output stays the same as long as the parse reads nothing else.
void set_encode_poison(Encoder& e, bool poison);
