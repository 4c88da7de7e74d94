// What the encoder and the decoder share: the "-lh5-" format constants,
// the CRC-16, the CRC-keeping block transfers, the bit reader and writer,
// and the streams and counters of the member in transit.
//
// One member is compressed or expanded at a time; all state is
// module-level and lives for the whole run.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Node links shared by Huffman code construction and the decoder's table
// builder (compressing and expanding never overlap).
inline constexpr int NODE_LINKS = 2 * C_SYMBOLS - 1;  // 1019
extern uint16_t left[NODE_LINKS];
extern uint16_t right[NODE_LINKS];

// ---- The member in transit --------------------------------------------------------
extern FILE* arcfile;  // archive being read; the bit reader's only source
extern FILE* outfile;  // archive being written; the bit writer's only sink
extern FILE* infile;   // file being added
// Reader: compressed bytes not yet fetched, counted down.
// Writer: compressed bytes written so far, counted up.
extern uint32_t compsize;
// Uncompressed bytes read so far (fread_crc adds to it); the writer's ceiling.
extern uint32_t origsize;
// Running CRC-16; the commands set it to 0 before each member's data.
extern uint16_t crc;
// Set by the writer when a byte is refused because the output would reach
// the size of the input read so far.
extern uint16_t unpackable;

// ---- CRC-16 --------------------------------------------------------------------------
// Reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1), least significant bit
// first, no final inversion; the start value is the caller's (0).
extern uint16_t crctable[256];
// Fills the tables, and chooses the folding form where the processor has
// carry-less multiplication; called once, before any CRC.
void make_crctable();
// Advances `crc` over n bytes.
void update_crc(const uint8_t* p, size_t n);

// Reads up to n bytes from f into p in one block read, adds the count read
// to origsize and runs those bytes through the CRC; returns the count (0 at
// end of file, where nothing changes).  A read error counts as end of file.
int fread_crc(uint8_t* p, int n, FILE* f);
// Writes n bytes in one block write; a short write is fatal ("Unable to
// write").  The bytes then pass through the CRC.
void fwrite_crc(const uint8_t* p, int n, FILE* f);

// ---- Bit reader (from arcfile) -------------------------------------------------------
// bitbuf always holds the next 16 bits of the stream, the next bit in bit 15.
// Never more than compsize bytes are fetched; past them the stream reads as
// zero bits, and a byte missing at the physical end of the file reads 0xFF.
extern uint16_t bitbuf;
void init_getbits();
void fillbuf(int n);        // n from 0 to 16
unsigned getbits(int n);    // n from 0 to 16

// ---- Bit writer (to outfile) ------------------------------------------------------------
// Bits are packed most significant first.  A byte is written only while
// compsize < origsize; otherwise unpackable is set and nothing is written.
void init_putbits();
void putbits(int n, unsigned x);  // n from 0 to 16, x < 2^n
