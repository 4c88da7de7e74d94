// What the encoder and the decoder share: the "-lh5-" format constants,
// the CRC-16 and the progress marks.  Nothing here holds state: the CRC is
// a value its caller keeps, and each coder keeps its own context, so that
// several members can be coded at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- "-lh5-" stream format ----------------------------------------------------
inline constexpr int WINDOW_BITS = 13;
inline constexpr int WINDOW_SIZE = 1 << WINDOW_BITS;  // 8192
inline constexpr int MATCH_MIN = 3;
inline constexpr int MATCH_MAX = 256;
inline constexpr int C_SYMBOLS = 256 + MATCH_MAX - MATCH_MIN + 1;  // 510
inline constexpr int P_SYMBOLS = WINDOW_BITS + 1;                  // 14
inline constexpr int CODE_LEN_MAX = 16;
inline constexpr int T_SYMBOLS = CODE_LEN_MAX + 3;  // 19
inline constexpr int C_COUNT_BITS = 9;
inline constexpr int P_COUNT_BITS = 4;
inline constexpr int T_COUNT_BITS = 5;
static_assert(C_SYMBOLS == 510 && P_SYMBOLS == 14 && T_SYMBOLS == 19);

// Node links of a Huffman tree: room for every internal node of the c
// code's.  The tree builder and the decoder's table builder each keep
// their own.
inline constexpr int NODE_LINKS = 2 * C_SYMBOLS - 1;  // 1019

// ---- CRC-16 --------------------------------------------------------------------------
// Reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1), least significant bit
// first, no final inversion; the start value is the caller's (0).
extern const uint16_t* const crctable;  // 256 entries, one per byte value
// Readies the CRC once for the run: the table is built in at compile
// time, so what is left is to choose the folding form where the processor
// has carry-less multiplication (the table form elsewhere).  The choice is
// made once, on the first call of this or of update_crc, whichever thread
// makes it.
void init_crc();
// The CRC `crc` advanced over n bytes.
uint16_t update_crc(uint16_t crc, const uint8_t* p, size_t n);

// ---- Bytes in and out ----------------------------------------------------------
// The coders never see a file: their input comes from a source and their
// output goes to a sink, both the caller's.
//
// read(user, p, n) puts up to n bytes at p and returns how many; fewer
// than n only at the end of the input (an error counts as the end).
struct ByteSource {
  size_t (*read)(void* user, uint8_t* p, size_t n) = nullptr;
  void* user = nullptr;
};
// write(user, p, n) takes the n bytes at p.
struct ByteSink {
  void (*write)(void* user, const uint8_t* p, size_t n) = nullptr;
  void* user = nullptr;
};

// Bytes in memory as a source: the `left` bytes from p on, in order.
struct MemoryInput {
  const uint8_t* p = nullptr;
  size_t left = 0;
};
ByteSource memory_source(MemoryInput& in);

// ---- Progress -------------------------------------------------------------------
// Where a coder's marks go: "." after each block of input read, "17" for
// each step that shortens a code deeper than 16 bits.  `mark` may be null.
struct Progress {
  void (*mark)(void* user, const char* text) = nullptr;
  void* user = nullptr;
};
inline void show(const Progress& p, const char* text) {
  if (p.mark != nullptr) p.mark(p.user, text);
}
