// The "-lh5-" / "-lh4-" decoder.
//
// A member's data is a run of blocks.  Each block opens with its symbol
// count and three canonical Huffman codes sent as length lists: the t code
// (lengths of the code-length code), the c code (literals 0-255 and match
// lengths 256-509, its lengths sent in t symbols) and the p code (position
// classes; class j > 1 is followed by j - 1 raw bits).  Every code becomes a
// lookup table indexed by the top bits of the stream window - 12 bits for
// c, 8 for t and p - so one load decodes any code that fits the table; the
// few longer codes continue from their table slot through a small binary
// tree kept in the shared left/right link arrays, one bit per step.
//
// The caller's 8192-byte output buffer is also the window: output byte m
// lives at index m mod 8192, which holds because every call but the last
// fills the whole buffer.  A match cut off by the end of a call stays
// pending (i, j) and resumes on the next call.
//
// Speed: the stream is read through a 64-bit window refilled a word at a
// time from a large block of compressed bytes, so a whole symbol (c code,
// p code and extra bits, at most 44 bits) is decoded after one refill.  The
// block read never passes the member's compressed size; bytes missing at
// the physical end of the file read as 0xFF and the stream continues with
// zero bits once the compressed size is used up, exactly as the byte-wise
// reader of bitread.cpp behaves.  At the end of each call the public
// bitbuf and compsize are brought to the values that reader would hold.
//
// Safety: archives come from strangers.  Every count taken from the stream
// is checked before it is used as an index, an over-full or incomplete
// code is refused, a single-symbol form naming a symbol outside its
// alphabet is refused when it is first used, and a tree walk that runs out
// of window bits is refused, so no input can make the decoder write outside
// its tables and the caller's buffer, read outside its tables, or loop
// without producing output.  Every refusal is the fatal "Bad table".
#include "codec/decode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>

#include "codec/decode_internal.h"
#include "codec/io.h"
#include "host/host.h"

namespace {

constexpr int C_TABLE_SIZE = 1 << C_TABLE_BITS;    // 4096
constexpr int PT_TABLE_SIZE = 1 << PT_TABLE_BITS;  // 256
constexpr unsigned WINDOW_MASK = WINDOW_SIZE - 1;
constexpr int T_ZERO_RUN_AFTER = 3;  // the t list's 2-bit zero run follows its third entry
constexpr int NO_ZERO_RUN = -1;
constexpr uint32_t MAX_BLOCK_SYMBOLS = 65536;  // a block size field of 0
constexpr size_t INPUT_BLOCK = 32 * 1024;      // compressed bytes fetched from arcfile at once
constexpr int WORD_BITS = 64;
constexpr int REFILL_MIN = 56;  // a refill leaves at least this many bits in the window
constexpr unsigned SYMBOL_BITS_MAX = 16 + 16 + (P_SYMBOLS - 2);  // c code, p code, extra bits
constexpr int VIEW_BITS = 16;
// Fast table entries: symbol or node in bits 0-9, its code length in bits
// 10-14; in a c entry, bit 15 set marks a second literal in bits 16-23,
// with the two codes' total length in bits 24-28.
constexpr uint32_t FAST_SYMBOL = 0x3FF;
constexpr int FAST_LEN_SHIFT = 10;
constexpr uint32_t FAST_LEN = 0x1F;
constexpr uint32_t FAST_PAIR = 1u << 15;
constexpr int FAST_SECOND_SHIFT = 16;
constexpr int FAST_TOTAL_SHIFT = 24;
static_assert(NODE_LINKS <= FAST_SYMBOL + 1 && CODE_LEN_MAX <= FAST_LEN);   // the public bitbuf's width
// Lowest bit of the 64-bit window that still belongs to its top 16 bits.
constexpr uint64_t VIEW_LOW_BIT = uint64_t{1} << (WORD_BITS - VIEW_BITS);

static_assert(DECODE_BUFFER_SIZE == WINDOW_SIZE, "the caller's buffer is the window");
static_assert(C_SYMBOLS + C_SYMBOLS - 1 <= NODE_LINKS, "room for the c tree's nodes");
static_assert(SYMBOL_BITS_MAX <= REFILL_MIN, "one refill covers a c code, a p code and its extra bits");

// Input bits.  `word` holds the next stream bits, the next one in bit 63;
// `count` (0 to 64) of them are known.  Below them the word holds zeros or
// the stream's following bits (a word-at-a-time refill ORs in more than it
// counts; ORing the same bits again later changes nothing).  `pos` and
// `end` delimit the bytes of `in` not yet moved into the word.
struct Bits {
  uint64_t word;
  unsigned count;
  size_t pos;
  size_t end;
};

struct Decoder {
  uint8_t c_len[C_SYMBOLS];
  uint16_t c_table[C_TABLE_SIZE];  // < 510: symbol; >= 510: tree node
  uint8_t pt_len[T_SYMBOLS];        // t lengths while the c list is read, then p lengths
  uint16_t pt_table[PT_TABLE_SIZE];
  // c_table and pt_table (as p table) with each symbol's length beside it,
  // so one load yields both (FAST_* layout; tree nodes keep length 0).  A
  // c entry whose literal code leaves room in the 12 index bits for a whole
  // second literal code also carries that literal, so runs of literals go
  // two per load.  Rebuilt with every block header.
  uint32_t c_fast[C_TABLE_SIZE];
  uint32_t p_fast[PT_TABLE_SIZE];
  // The table was last set by a single-symbol form: its entries are all one
  // value, and a value outside the alphabet in use is refused, never walked.
  bool c_single;
  bool pt_single;
  uint32_t blocksize;  // c symbols still due in this block; 0: a block header is next
  unsigned i;          // window index of the pending match's next source byte
  int j;               // bytes of the pending match still to copy
  Bits bits;
  uint32_t total;       // the member's compressed size
  uint32_t unread;      // compressed bytes not yet fetched from arcfile
  uint64_t zero_bits;   // zero bits counted into the window after the stream's end
  uint8_t in[INPUT_BLOCK];
};

Decoder st;

[[noreturn]] void bad_table() { error("Bad table"); }

// ---- Input --------------------------------------------------------------------------

// Moves the unread tail of `in` to its front and fetches the next block,
// never past the member's compressed size.
void fetch_block(Bits& b) {
  size_t tail = b.end - b.pos;
  std::memmove(st.in, st.in + b.pos, tail);
  size_t want = std::min<size_t>(INPUT_BLOCK - tail, st.unread);
  size_t got = arcfile ? std::fread(st.in + tail, 1, want, arcfile) : 0;
  // Bytes missing at the physical end of the file read as 0xFF.
  if (got < want) std::memset(st.in + tail + got, 0xFF, want - got);
  st.unread -= static_cast<uint32_t>(want);
  b.pos = 0;
  b.end = tail + want;
}

void refill(Bits& b);

[[gnu::noinline]] void refill_slow(Bits& b) {
  if (st.unread != 0) {
    fetch_block(b);
    if (b.end - b.pos >= sizeof(uint64_t)) {
      refill(b);
      return;
    }
  }
  while (b.count <= WORD_BITS - 8 && b.pos < b.end) {
    b.word |= uint64_t{st.in[b.pos++]} << (WORD_BITS - 8 - b.count);
    b.count += 8;
  }
  // Past the compressed size the stream goes on as zero bits, which the
  // word already holds below its known bits.
  if (b.pos == b.end && st.unread == 0 && b.count < WORD_BITS) {
    st.zero_bits += WORD_BITS - b.count;
    b.count = WORD_BITS;
  }
}

// Leaves at least REFILL_MIN known bits in the window.
inline void refill(Bits& b) {
  if (b.end - b.pos >= sizeof(uint64_t)) [[likely]] {
    uint64_t w;
    std::memcpy(&w, st.in + b.pos, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    assert(b.count < WORD_BITS);  // a full window only comes after the last byte
    b.word |= w >> b.count;
    b.pos += (WORD_BITS - 1 - b.count) >> 3;
    b.count |= REFILL_MIN;
  } else {
    refill_slow(b);
  }
}

// The refill for the decoding loop's own copy of the window: the slow path
// works on the module's copy, so the loop's never leaves registers.
inline void refill_local(Bits& b) {
  if (b.end - b.pos >= sizeof(uint64_t)) [[likely]] {
    refill(b);
  } else {
    st.bits = b;
    refill_slow(st.bits);
    b = st.bits;
  }
}

inline void consume(Bits& b, unsigned n) {
  assert(n <= b.count);
  b.word <<= n;
  b.count -= n;
}

// The top n bits (0 to 16) of the window; the double shift makes n = 0 give 0.
inline unsigned peek(const Bits& b, unsigned n) {
  return static_cast<unsigned>((b.word >> 1) >> (WORD_BITS - 1 - n));
}

inline unsigned getbits(Bits& b, unsigned n) {
  if (b.count < n) refill(b);
  unsigned x = peek(b, n);
  consume(b, n);
  return x;
}

// Brings the public bitbuf and compsize to what the byte-wise reader would
// hold at this point of the stream: bitbuf the next 16 bits, compsize the
// bytes it would not yet have fetched (it keeps 16 bits ahead, a byte at a
// time).
void publish(Bits& b) {
  if (b.count < VIEW_BITS) refill(b);
  bitbuf = static_cast<uint16_t>(b.word >> (WORD_BITS - VIEW_BITS));
  uint64_t moved = uint64_t{st.total - st.unread} - (b.end - b.pos);
  uint64_t consumed = moved * 8 + st.zero_bits - b.count;
  uint64_t fetched = (consumed + VIEW_BITS + 7) / 8;
  compsize = fetched >= st.total ? 0 : st.total - static_cast<uint32_t>(fetched);
}

// ---- Tables ---------------------------------------------------------------------------

// Continues a code longer than the table from its slot's tree node s,
// taking the window bits below the tablebits used for the lookup.  A code
// never needs more bits than the top 16; running out means the table is
// not one that make_table built for this alphabet.
inline unsigned walk(unsigned s, unsigned nn, uint64_t word, int tablebits, bool single) {
  if (single) bad_table();  // a single-symbol form outside its alphabet
  uint64_t mask = uint64_t{1} << (WORD_BITS - 1 - tablebits);
  while (s >= nn) {
    if (mask < VIEW_LOW_BIT) bad_table();
    assert(s < NODE_LINKS);
    s = (word & mask) ? right[s] : left[s];
    mask >>= 1;
  }
  return s;
}

// Returns false, leaving the table as it was, when every length is 0.
bool build_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
  uint32_t count[CODE_LEN_MAX + 1] = {};
  for (int ch = 0; ch < nchar; ch++) {
    if (bitlen[ch] > CODE_LEN_MAX) bad_table();
    count[bitlen[ch]]++;
  }
  // start[L]: the first code of length L, left-aligned in 16 bits.  The sum
  // is kept in 32 bits, so an over-full code cannot pass as a full one.
  uint32_t start[CODE_LEN_MAX + 2];
  start[1] = 0;
  for (int len = 1; len <= CODE_LEN_MAX; len++) start[len + 1] = start[len] + (count[len] << (CODE_LEN_MAX - len));
  if (start[CODE_LEN_MAX + 1] == 0) return false;
  if (start[CODE_LEN_MAX + 1] != uint32_t{1} << CODE_LEN_MAX) bad_table();

  const int jutbits = CODE_LEN_MAX - tablebits;
  const uint32_t table_size = uint32_t{1} << tablebits;
  uint32_t weight[CODE_LEN_MAX + 1];
  for (int len = 1; len <= tablebits; len++) {
    start[len] >>= jutbits;
    weight[len] = uint32_t{1} << (tablebits - len);
  }
  for (int len = tablebits + 1; len <= CODE_LEN_MAX; len++) weight[len] = uint32_t{1} << (CODE_LEN_MAX - len);

  // Slots reached only by longer codes become tree roots; 0 marks a slot
  // or link not yet taken (no code's path passes through another's leaf).
  for (uint32_t k = start[tablebits + 1] >> jutbits; k < table_size; k++) table[k] = 0;

  unsigned avail = static_cast<unsigned>(nchar);
  const uint32_t mask = uint32_t{1} << (CODE_LEN_MAX - 1 - tablebits);
  for (int ch = 0; ch < nchar; ch++) {
    int len = bitlen[ch];
    if (len == 0) continue;
    uint32_t nextcode = start[len] + weight[len];
    if (len <= tablebits) {
      std::fill(table + start[len], table + nextcode, static_cast<uint16_t>(ch));
    } else {
      uint32_t k = start[len];
      uint16_t* p = &table[k >> jutbits];
      for (int n = len - tablebits; n > 0; n--) {
        if (*p == 0) {
          if (avail >= NODE_LINKS) bad_table();
          left[avail] = right[avail] = 0;
          *p = static_cast<uint16_t>(avail++);
        } else if (*p < nchar) {
          bad_table();  // a leaf on this code's path: not a prefix code
        }
        p = (k & mask) ? &right[*p] : &left[*p];
        k <<= 1;
      }
      *p = static_cast<uint16_t>(ch);
    }
    start[len] = nextcode;
  }
  return true;
}

// A t or p length list into pt_len, and its table.
void read_pt_len(Bits& b, int nn, int nbit, int i_special) {
  int n = static_cast<int>(getbits(b, nbit));
  if (n == 0) {
    unsigned v = getbits(b, nbit);
    std::memset(st.pt_len, 0, static_cast<size_t>(nn));
    std::fill(st.pt_table, st.pt_table + PT_TABLE_SIZE, static_cast<uint16_t>(v));
    st.pt_single = true;
    return;
  }
  if (n > nn) bad_table();
  int i = 0;
  while (i < n) {
    if (b.count < VIEW_BITS) refill(b);
    // 0 to 6 in 3 bits; 7 to 16 as 111 followed by more ones up to a zero.
    unsigned c = peek(b, 3);
    if (c == 7) {
      uint64_t mask = uint64_t{1} << (WORD_BITS - 4);
      while (b.word & mask) {
        if (++c > CODE_LEN_MAX) bad_table();
        mask >>= 1;
      }
    }
    consume(b, c < 7 ? 3 : c - 3);
    st.pt_len[i++] = static_cast<uint8_t>(c);
    if (i == i_special) {
      int z = static_cast<int>(getbits(b, 2));
      if (i + z > nn) bad_table();
      while (z-- > 0) st.pt_len[i++] = 0;
    }
  }
  while (i < nn) st.pt_len[i++] = 0;
  if (build_table(nn, st.pt_len, PT_TABLE_BITS, st.pt_table)) st.pt_single = false;
}

// The c length list, sent in t symbols, into c_len, and its table.
void read_c_len(Bits& b) {
  unsigned n = getbits(b, C_COUNT_BITS);
  if (n == 0) {
    unsigned v = getbits(b, C_COUNT_BITS);
    std::memset(st.c_len, 0, sizeof st.c_len);
    std::fill(st.c_table, st.c_table + C_TABLE_SIZE, static_cast<uint16_t>(v));
    st.c_single = true;
    return;
  }
  if (n > C_SYMBOLS) bad_table();
  unsigned i = 0;
  while (i < n) {
    refill(b);
    unsigned t = st.pt_table[b.word >> (WORD_BITS - PT_TABLE_BITS)];
    if (t >= T_SYMBOLS) t = walk(t, T_SYMBOLS, b.word, PT_TABLE_BITS, st.pt_single);
    consume(b, st.pt_len[t]);
    if (t <= 2) {
      unsigned run = t == 0 ? 1 : t == 1 ? getbits(b, 4) + 3 : getbits(b, C_COUNT_BITS) + 20;
      if (i + run > C_SYMBOLS) bad_table();
      std::memset(st.c_len + i, 0, run);
      i += run;
    } else {
      st.c_len[i++] = static_cast<uint8_t>(t - 2);
    }
  }
  std::memset(st.c_len + i, 0, C_SYMBOLS - i);
  if (build_table(C_SYMBOLS, st.c_len, C_TABLE_BITS, st.c_table)) st.c_single = false;
}

template <int SIZE, int NN>
void combine(const uint16_t* table, const uint8_t* len, uint32_t* fast) {
  for (int k = 0; k < SIZE; k++) {
    uint32_t s = table[k];
    fast[k] = s < NN ? s | uint32_t{len[s]} << FAST_LEN_SHIFT : s;
  }
}

// Adds the second literals to c_fast.  After a first code of l1 bits the
// entry's remaining 12 - l1 index bits start the next code; when that code
// is a literal no longer than them, every slot of that prefix names it.
void pair_literals() {
  for (uint32_t k = 0; k < C_TABLE_SIZE; k++) {
    uint32_t e = st.c_fast[k];
    uint32_t s1 = e & FAST_SYMBOL, l1 = e >> FAST_LEN_SHIFT & FAST_LEN;
    if (s1 >= 256 || l1 == 0 || l1 >= C_TABLE_BITS) continue;
    uint32_t e2 = st.c_fast[(k << l1) & (C_TABLE_SIZE - 1)];
    uint32_t s2 = e2 & FAST_SYMBOL, l2 = e2 >> FAST_LEN_SHIFT & FAST_LEN;
    if (s2 >= 256 || l2 == 0 || l1 + l2 > C_TABLE_BITS) continue;
    st.c_fast[k] = (e & (FAST_SYMBOL | FAST_LEN << FAST_LEN_SHIFT)) | FAST_PAIR | s2 << FAST_SECOND_SHIFT |
                   (l1 + l2) << FAST_TOTAL_SHIFT;
  }
}

// Reads a block header; returns the block's symbol count.
[[gnu::noinline]] uint32_t read_block_header(Bits& b) {
  uint32_t n = getbits(b, 16);
  read_pt_len(b, T_SYMBOLS, T_COUNT_BITS, T_ZERO_RUN_AFTER);
  read_c_len(b);
  read_pt_len(b, P_SYMBOLS, P_COUNT_BITS, NO_ZERO_RUN);
  combine<C_TABLE_SIZE, C_SYMBOLS>(st.c_table, st.c_len, st.c_fast);
  combine<PT_TABLE_SIZE, P_SYMBOLS>(st.pt_table, st.pt_len, st.p_fast);
  pair_literals();
  return n != 0 ? n : MAX_BLOCK_SYMBOLS;
}

// The next c symbol, whose c_fast entry is e; the window holds at least 16
// known bits.
inline unsigned decode_c(Bits& b, uint32_t e) {
  unsigned s = e & FAST_SYMBOL, len = e >> FAST_LEN_SHIFT & FAST_LEN;
  if (s >= C_SYMBOLS) [[unlikely]] {
    s = walk(s, C_SYMBOLS, b.word, C_TABLE_BITS, st.c_single);
    len = st.c_len[s];
  }
  consume(b, len);
  return s;
}

// The next position value (0 to 8191); the window holds at least 28 known bits.
inline unsigned decode_p(Bits& b) {
  uint32_t e = st.p_fast[b.word >> (WORD_BITS - PT_TABLE_BITS)];
  unsigned s = e & FAST_SYMBOL, len = e >> FAST_LEN_SHIFT & FAST_LEN;
  if (s >= P_SYMBOLS) [[unlikely]] {
    s = walk(s, P_SYMBOLS, b.word, PT_TABLE_BITS, st.pt_single);
    len = st.pt_len[s];
  }
  consume(b, len);
  if (s == 0) return 0;
  unsigned extra = s - 1;
  unsigned v = (1u << extra) + peek(b, extra);
  consume(b, extra);
  return v;
}

// ---- Output ---------------------------------------------------------------------------

// Copies n bytes forward from src to dst, one byte after the other as far
// as the result goes: a source that overlaps the bytes being written
// repeats them.
inline void copy_forward(uint8_t* dst, const uint8_t* src, unsigned n) {
  constexpr auto WORD = static_cast<std::ptrdiff_t>(sizeof(uint64_t));
  if (src < dst && dst - src < WORD) {
    // The output repeats with period d = dst - src, so once D - d bytes
    // are written (D the smallest multiple of d of at least a word), every
    // byte equals the one D back, and words can be copied from there.
    const auto d = dst - src;
    const auto big = d * ((WORD + d - 1) / d);
    unsigned head = std::min<unsigned>(n, static_cast<unsigned>(big - d));
    n -= head;
    while (head-- > 0) *dst++ = *src++;
    src = dst - big;
  }
  // Each word is loaded whole before it is stored, and every byte it loads
  // is final by then, so word steps give the byte-wise result.
  while (n >= sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
    src += sizeof w;
    dst += sizeof w;
    n -= sizeof w;
  }
  if (n & 4) {
    uint32_t w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
    src += sizeof w;
    dst += sizeof w;
  }
  if (n & 2) {
    uint16_t w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
    src += sizeof w;
    dst += sizeof w;
  }
  if (n & 1) *dst = *src;
}

// Copies the pending match into buffer from index r on, up to count;
// returns the new r.  Neither the source nor the destination crosses the
// end of the buffer within one step.
inline unsigned copy_match(uint8_t* buffer, unsigned r, unsigned count, unsigned& i, int& j) {
  while (j > 0 && r < count) {
    unsigned n = std::min({static_cast<unsigned>(j), count - r, WINDOW_SIZE - i});
    copy_forward(buffer + r, buffer + i, n);
    r += n;
    i = (i + n) & WINDOW_MASK;
    j -= static_cast<int>(n);
  }
  return r;
}

void huf_decode_start() {
  st.total = compsize;
  st.unread = compsize;
  st.zero_bits = 0;
  st.bits = Bits{0, 0, 0, 0};
  st.blocksize = 0;
  publish(st.bits);
}

}  // namespace

void decode_start() {
  huf_decode_start();
  st.j = 0;
  st.i = 0;
}

void decode(unsigned count, uint8_t* buffer) {
  if (count == 0 || count > DECODE_BUFFER_SIZE) bad_table();
  // The hot state lives in locals: stores into buffer may alias anything.
  Bits b = st.bits;
  uint32_t blocksize = st.blocksize;
  unsigned i = st.i;
  int j = st.j;
  unsigned r = copy_match(buffer, 0, count, i, j);
  while (r < count) {
    if (b.count < SYMBOL_BITS_MAX) refill_local(b);
    if (blocksize == 0) {
      st.bits = b;
      blocksize = read_block_header(st.bits);
      b = st.bits;
      refill_local(b);
    }
    uint32_t e = st.c_fast[b.word >> (WORD_BITS - C_TABLE_BITS)];
    if ((e & FAST_PAIR) && blocksize >= 2 && count - r >= 2) {
      buffer[r] = static_cast<uint8_t>(e);
      buffer[r + 1] = static_cast<uint8_t>(e >> FAST_SECOND_SHIFT);
      r += 2;
      blocksize -= 2;
      consume(b, e >> FAST_TOTAL_SHIFT);
      continue;
    }
    blocksize--;
    unsigned c = decode_c(b, e);
    if (c < 256) {
      buffer[r++] = static_cast<uint8_t>(c);
      continue;
    }
    j = static_cast<int>(c) - (256 - MATCH_MIN);
    i = (r - decode_p(b) - 1) & WINDOW_MASK;
    r = copy_match(buffer, r, count, i, j);
  }
  st.blocksize = blocksize;
  st.i = i;
  st.j = j;
  st.bits = b;
  publish(st.bits);
}

namespace decode_internal {

void make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
  build_table(nchar, bitlen, tablebits, table);
}

const uint16_t* c_table() { return st.c_table; }
const uint16_t* pt_table() { return st.pt_table; }

}  // namespace decode_internal
