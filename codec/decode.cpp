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
// The c table is built straight into its decoding form: each entry says
// how many bits to consume and what to do - put out a literal, copy a
// match of a given length, or walk the tree from a node.  The p entries carry the class's base and the mask
// of its extra bits beside the code length, so a position value is one
// load, one shift and one mask.
//
// Output goes first into a window of our own: the 8192 bytes of history a
// match may reach back to, followed by room for the bytes being decoded,
// and slack behind them.  Because nothing past the decoding point is still
// needed, matches are copied in whole words without caring what they
// overwrite past their end, and a match never has to wrap.  Each
// call copies its `count` bytes out to the caller's buffer.  The history
// before the member's first byte is the caller's, copied in at the start.
// A match that runs past the end of a call is finished at once; its
// surplus bytes wait in the window for the next call.  When the room fills
// up, the last 8192 bytes slide to the front.
//
// Speed: the stream is read through a 64-bit window refilled a word at a
// time from a large block of compressed bytes (taken from the caller's
// source), so a whole symbol (c code,
// p code and extra bits, at most 44 bits) is decoded after one refill.  The
// block read never passes the member's compressed size; bytes missing at
// the physical end of the file read as 0xFF and the stream continues with
// zero bits once the compressed size is used up, as a byte-wise reader
// that fetches a byte whenever it runs short would see the stream.
//
// A sound stream never consumes a bit past the member's compressed size.
// The zero bits counted into the window behind the data are look-ahead
// only; once one of them is consumed, the member is damaged (cut short, or
// claiming more than its data gives) and expansion stops at once: the
// symbol that took it is dropped, and so is a block header that took it,
// before any refusal that its made-up bits might cause.  Without this a
// few bytes claiming 4 GiB would expand to 4 GiB of zeros.
//
// Safety: archives come from strangers.  Every count taken from the stream
// is checked before it is used as an index, an over-full or incomplete
// code is refused, a single-symbol form naming a symbol outside its
// alphabet is refused when it is first used, and a tree walk that runs out
// of window bits is refused, so no input can make the decoder write outside
// its tables, its window and the caller's buffer, read outside them, or
// loop without producing output.  A refusal ends the member: decode()
// reports the stream as damaged, and the caller says "Bad table".
//
// All the state is in the Decoder, so several members may be expanded at
// once, each with its own.
#include "codec/decode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include "codec/common.h"
#include "codec/decode_internal.h"

namespace {

constexpr int C_TABLE_SIZE = 1 << C_TABLE_BITS;    // 4096
constexpr int PT_TABLE_SIZE = 1 << PT_TABLE_BITS;  // 256
constexpr int T_ZERO_RUN_AFTER = 3;  // the t list's 2-bit zero run follows its third entry
constexpr int NO_ZERO_RUN = -1;
constexpr uint32_t MAX_BLOCK_SYMBOLS = 65536;  // a block size field of 0
constexpr size_t INPUT_BLOCK = 32 * 1024;      // compressed bytes fetched at once
constexpr int WORD_BITS = 64;
constexpr size_t WORD_BYTES = sizeof(uint64_t);
constexpr int REFILL_MIN = 56;  // a refill leaves at least this many bits in the window
constexpr unsigned SYMBOL_BITS_MAX = 16 + 16 + (P_SYMBOLS - 2);  // c code, p code, extra bits
constexpr int VIEW_BITS = 16;
// Lowest bit of the 64-bit window that still belongs to its top 16 bits.
constexpr uint64_t VIEW_LOW_BIT = uint64_t{1} << (WORD_BITS - VIEW_BITS);

// The output window: history, room for the bytes of several calls, and
// slack for the words a match stores past its end.
constexpr size_t HISTORY = WINDOW_SIZE;
constexpr size_t ROOM = 4 * DECODE_BUFFER_SIZE;
constexpr size_t COPY_CHUNK = 16;  // a match is copied in steps of this many bytes
constexpr size_t OVERRUN = MATCH_MAX + COPY_CHUNK;
constexpr size_t OUT_WINDOW = HISTORY + ROOM + OVERRUN;

// c_fast entries.  Bits 0-5: the code length; then one of
//   literal:  bits 16-23 the literal
//   match:    C_MATCH, bits 16-24 the match length
//   node:     C_NODE, bits 16-25 the tree node (or a single-symbol form's
//             value outside the alphabet), nothing consumed yet.
// The length takes six bits, as many as a shift of the 64-bit window
// reads of its count, so the window is shifted by the entry itself.
constexpr uint32_t C_TOTAL = 0x3F;
constexpr uint32_t C_MATCH = 1u << 11;
constexpr uint32_t C_NODE = 1u << 12;
constexpr int C_VALUE_SHIFT = 16;
constexpr uint32_t C_LENGTH = 0x1FF;
constexpr uint32_t C_NODE_MASK = 0x3FF;
static_assert(NODE_LINKS <= C_NODE_MASK + 1 && MATCH_MAX <= C_LENGTH && CODE_LEN_MAX <= C_TOTAL);

// p_fast entries.  Bits 0-4: code length plus extra bits; bits 6-17 the
// mask of the extra bits; bits 18-31 the class's base value.  A node (or a
// single-symbol value outside the alphabet) has P_NODE and its number in
// bits 18-31.  Once P_NODE is clear, bits 0-5 are the length (as in c_fast).
constexpr uint32_t P_TOTAL = 0x3F;
constexpr uint32_t P_NODE = 1u << 5;
constexpr int P_MASK_SHIFT = 6;
constexpr uint32_t P_MASK = 0xFFF;
constexpr int P_BASE_SHIFT = 18;
static_assert(CODE_LEN_MAX + (P_SYMBOLS - 2) <= P_TOTAL && (1u << (P_SYMBOLS - 2)) - 1 <= P_MASK);

static_assert(DECODE_BUFFER_SIZE == WINDOW_SIZE, "the caller's buffer holds one window");
static_assert(C_SYMBOLS + C_SYMBOLS - 1 <= NODE_LINKS, "room for the c tree's nodes");
static_assert(SYMBOL_BITS_MAX <= REFILL_MIN, "one refill covers a c code, a p code and its extra bits");
// The most bytes a refill moves into the window in the decoding loop,
// which refills with at least REFILL_MIN - SYMBOL_BITS_MAX bits known.
constexpr size_t REFILL_STEP_MAX = (WORD_BITS - 1 - (REFILL_MIN - SYMBOL_BITS_MAX)) / 8;
static_assert(ROOM >= DECODE_BUFFER_SIZE + MATCH_MAX, "a call and a match left over from the last one fit");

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

}  // namespace

struct alignas(64) Decoder {
  uint8_t c_len[C_SYMBOLS];
  uint32_t c_fast[C_TABLE_SIZE];    // C_* entries
  uint8_t pt_len[T_SYMBOLS];        // t lengths while the c list is read, then p lengths
  uint16_t pt_table[PT_TABLE_SIZE]; // PtEntries: symbol (or tree node) and code length
  uint32_t p_fast[PT_TABLE_SIZE];   // pt_table as p table, P_* entries
  // The table was last set by a single-symbol form: its entries are all one
  // value, and a value outside the alphabet in use is refused, never walked.
  bool c_single;
  bool pt_single;
  uint32_t blocksize;  // c symbols still due in this block; 0: a block header is next
  Bits bits;
  uint32_t unread;      // compressed bytes not yet fetched from arcfile
  uint64_t zero_bits;   // zero bits counted into the window after the stream's end
  bool starved;         // a bit past the data was consumed: the member ends here
  bool damaged;         // a table or count was refused: nothing more comes
  // Output window: out_next is the next byte to hand to the caller, at
  // least HISTORY in; out_end the next to decode (out_end - out_next is
  // the surplus of a match that ran past the last call).  Until the window
  // first slides, out[HISTORY] is the member's first byte.
  bool slid;
  bool history_used;  // a match of the member reached into the history before it
  size_t out_next;
  size_t out_end;
  ByteSource source;  // the member's compressed bytes, from the first on
  alignas(64) uint8_t in[INPUT_BLOCK];
  alignas(64) uint8_t out[OUT_WINDOW];
  decode_internal::NodeLinks links;  // the trees behind the tables
};

namespace {

// A refusal: thrown to decode() (or make_table), which reports it.
struct BadTable {};
[[noreturn]] void bad_table() { throw BadTable{}; }

// ---- Input --------------------------------------------------------------------------

// Moves the unread tail of `in` to its front and fetches the next block,
// never past the member's compressed size.
void fetch_block(Decoder& st, Bits& b) {
  size_t tail = b.end - b.pos;
  std::memmove(st.in, st.in + b.pos, tail);
  size_t want = std::min<size_t>(INPUT_BLOCK - tail, st.unread);
  size_t got = st.source.read != nullptr ? st.source.read(st.source.user, st.in + tail, want) : 0;
  // Bytes missing at the physical end of the file read as 0xFF.
  if (got < want) std::memset(st.in + tail + got, 0xFF, want - got);
  st.unread -= static_cast<uint32_t>(want);
  b.pos = 0;
  b.end = tail + want;
}

// Moves the next bytes of `in` into the window; needs a whole word there.
inline void refill_word(const Decoder& st, Bits& b) {
  assert(b.end - b.pos >= WORD_BYTES);
  uint64_t w;
  std::memcpy(&w, st.in + b.pos, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  assert(b.count < WORD_BITS);  // a full window only comes after the last byte
  b.word |= w >> b.count;
  b.pos += (WORD_BITS - 1 - b.count) >> 3;
  b.count |= REFILL_MIN;
}

[[gnu::noinline]] void refill_slow(Decoder& st, Bits& b) {
  if (st.unread != 0) {
    fetch_block(st, b);
    if (b.end - b.pos >= WORD_BYTES) {
      refill_word(st, b);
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
inline void refill(Decoder& st, Bits& b) {
  if (b.end - b.pos >= WORD_BYTES) [[likely]]
    refill_word(st, b);
  else
    refill_slow(st, b);
}

// The refill for the decoding loop's own copy of the window: the slow path
// works on the context's copy, so the loop's never leaves registers.
inline void refill_local(Decoder& st, Bits& b) {
  if (b.end - b.pos >= WORD_BYTES) [[likely]] {
    refill_word(st, b);
  } else {
    st.bits = b;
    refill_slow(st, st.bits);
    b = st.bits;
  }
}

inline void consume(Bits& b, unsigned n) {
  assert(n <= b.count && n < WORD_BITS);
  b.word <<= n & (WORD_BITS - 1);  // the processor's own shift: no masking
  b.count -= n;
}

// The top n bits (0 to 32) of the window; the double shift makes n = 0 give 0.
inline unsigned peek(const Bits& b, unsigned n) {
  return static_cast<unsigned>((b.word >> 1) >> (WORD_BITS - 1 - n));
}

inline unsigned getbits(Decoder& st, Bits& b, unsigned n) {
  if (b.count < n) refill(st, b);
  unsigned x = peek(b, n);
  consume(b, n);
  return x;
}

// True once a bit past the member's data has been consumed: of the zero
// bits put behind the data, fewer are still unconsumed than were put in.
inline bool starved(const Decoder& st, const Bits& b) { return st.zero_bits > b.count; }

// A refusal of what was read from b: "Bad table" while the bits were the
// member's own; false (the data ran out) when the made-up ones were read.
inline bool refuse(const Decoder& st, const Bits& b) {
  if (!starved(st, b)) bad_table();
  return false;
}

// ---- Tables ---------------------------------------------------------------------------

// Continues a code longer than the table from its slot's tree node s,
// taking the window bits below the tablebits used for the lookup.  A code
// never needs more bits than the top 16; running out means the table is
// not one that make_table built for this alphabet.
inline unsigned walk(const decode_internal::NodeLinks& links, unsigned s, unsigned nn, uint64_t word, int tablebits, bool single) {
  if (single) bad_table();  // a single-symbol form outside its alphabet
  uint64_t mask = uint64_t{1} << (WORD_BITS - 1 - tablebits);
  while (s >= nn) {
    if (mask < VIEW_LOW_BIT) bad_table();
    assert(s < NODE_LINKS);
    s = (word & mask) ? links.right[s] : links.left[s];
    mask >>= 1;
  }
  return s;
}

// Entry forms of the tables make_table fills: a plain table of symbols and
// node numbers; the t and p table, whose symbols also carry their code
// length, so that a t symbol costs one load; and the decoding form of the c
// table.
struct PlainEntries {
  using Entry = uint16_t;
  static Entry leaf(unsigned ch, unsigned) { return static_cast<Entry>(ch); }
  static Entry node(unsigned n) { return static_cast<Entry>(n); }
  static unsigned node_of(Entry e) { return e; }
};

constexpr int PT_LENGTH_SHIFT = 11;
constexpr unsigned PT_SYMBOL = (1u << PT_LENGTH_SHIFT) - 1;
static_assert(NODE_LINKS <= PT_SYMBOL + 1 && CODE_LEN_MAX < 1 << (16 - PT_LENGTH_SHIFT));
struct PtEntries {
  using Entry = uint16_t;
  static Entry leaf(unsigned ch, unsigned len) { return static_cast<Entry>(ch | len << PT_LENGTH_SHIFT); }
  static Entry node(unsigned n) { return static_cast<Entry>(n); }
  static unsigned node_of(Entry e) { return e & PT_SYMBOL; }
};

struct CEntries {
  using Entry = uint32_t;
  static Entry leaf(unsigned ch, unsigned len) {
    uint32_t e = len;
    if (ch < 256) return e | ch << C_VALUE_SHIFT;
    return e | C_MATCH | (ch - (256 - MATCH_MIN)) << C_VALUE_SHIFT;
  }
  static Entry node(unsigned n) { return C_NODE | n << C_VALUE_SHIFT; }
  static unsigned node_of(Entry e) { return e >> C_VALUE_SHIFT & C_NODE_MASK; }
};

// Sets the n slots of a code; n is a power of 2, so runs of eight are
// stored whole.
template <typename Entry>
inline void fill_slots(Entry* p, uint32_t n, Entry e) {
  constexpr uint32_t RUN = 8;
  if (n < RUN) {
    for (uint32_t k = 0; k < n; k++) p[k] = e;
    return;
  }
  for (uint32_t k = 0; k < n; k += RUN)
    for (uint32_t q = 0; q < RUN; q++) p[k + q] = e;
}

// Builds the table of 2^tablebits entries for the canonical code given by
// the nchar lengths in bitlen; codes longer than the table continue from
// their slot through nodes in left/right, numbered from nchar up.  Returns
// false, leaving the table as it was, when every length is 0.  A slot or
// link of 0 is free while the table is built: no leaf entry is 0 (every
// length is at least 1), and the code is checked to be exactly complete,
// so no code's path passes through another's leaf.
template <typename Form>
bool build_table(decode_internal::NodeLinks& links, int nchar, const uint8_t* bitlen, int tablebits, typename Form::Entry* table) {
  // Counted in four interleaved tallies, so that a run of equal lengths
  // does not make each count wait for the one before.
  constexpr int TALLIES = 4;
  uint32_t tally[TALLIES][CODE_LEN_MAX + 1] = {};
  if (nchar > C_SYMBOLS) bad_table();
  for (int ch = 0; ch < nchar; ch++) {
    if (bitlen[ch] > CODE_LEN_MAX) bad_table();
    tally[ch % TALLIES][bitlen[ch]]++;
  }
  uint32_t count[CODE_LEN_MAX + 1];
  for (int len = 0; len <= CODE_LEN_MAX; len++)
    count[len] = tally[0][len] + tally[1][len] + tally[2][len] + tally[3][len];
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

  // Slots reached only by longer codes become tree roots.
  for (uint32_t k = start[tablebits + 1] >> jutbits; k < table_size; k++) table[k] = 0;

  // The symbols in the order of their codes: by length, each length's in
  // symbol order (a counting sort; the zero lengths gather in front).
  uint32_t next[CODE_LEN_MAX + 1];
  next[0] = 0;
  for (int len = 1; len <= CODE_LEN_MAX; len++) next[len] = next[len - 1] + count[len - 1];
  uint16_t order[C_SYMBOLS];
  for (int ch = 0; ch < nchar; ch++) order[next[bitlen[ch]]++] = static_cast<uint16_t>(ch);
  const uint16_t* sym = order + count[0];

  // The codes that fit the table fill its slots from the front, each its
  // weight in slots, one length at a time.
  typename Form::Entry* slot = table;
  for (int len = 1; len <= tablebits; len++) {
    const uint32_t n = weight[len];
    for (uint32_t c = count[len]; c != 0; c--, slot += n)
      fill_slots(slot, n, Form::leaf(*sym++, static_cast<unsigned>(len)));
  }

  // The longer ones continue from their slot through the tree.
  unsigned avail = static_cast<unsigned>(nchar);
  auto new_node = [&] {
    if (avail >= NODE_LINKS) bad_table();
    links.left[avail] = links.right[avail] = 0;
    return avail++;
  };
  const uint32_t mask = uint32_t{1} << (CODE_LEN_MAX - 1 - tablebits);
  for (int len = tablebits + 1; len <= CODE_LEN_MAX; len++) {
    for (uint32_t c = count[len]; c != 0; c--) {
      uint32_t k = start[len];
      start[len] += weight[len];
      auto& root = table[k >> jutbits];
      if (root == 0) root = Form::node(new_node());
      unsigned node = Form::node_of(root);
      uint16_t* p = (k & mask) ? &links.right[node] : &links.left[node];
      k <<= 1;
      for (int n = len - tablebits - 1; n > 0; n--) {
        if (*p == 0) *p = static_cast<uint16_t>(new_node());
        p = (k & mask) ? &links.right[*p] : &links.left[*p];
        k <<= 1;
      }
      *p = *sym++;
    }
  }
  return true;
}

// A t or p length list into pt_len, and its table.  False when the
// member's data ran out first.
bool read_pt_len(Decoder& st, Bits& b, int nn, int nbit, int i_special) {
  int n = static_cast<int>(getbits(st, b, nbit));
  if (n == 0) {
    unsigned v = getbits(st, b, nbit);
    std::memset(st.pt_len, 0, static_cast<size_t>(nn));
    std::fill(st.pt_table, st.pt_table + PT_TABLE_SIZE, static_cast<uint16_t>(v));
    st.pt_single = true;
    return !starved(st, b);
  }
  if (n > nn) return refuse(st, b);
  int i = 0;
  while (i < n) {
    if (b.count < VIEW_BITS) refill(st, b);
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
      int z = static_cast<int>(getbits(st, b, 2));
      if (i + z > nn) return refuse(st, b);
      while (z-- > 0) st.pt_len[i++] = 0;
    }
  }
  while (i < nn) st.pt_len[i++] = 0;
  if (starved(st, b)) return false;
  if (build_table<PtEntries>(st.links, nn, st.pt_len, PT_TABLE_BITS, st.pt_table)) st.pt_single = false;
  return true;
}

// The c length list, sent in t symbols, into c_len, and its table.  False
// when the member's data ran out first.
bool read_c_len(Decoder& st, Bits& b) {
  unsigned n = getbits(st, b, C_COUNT_BITS);
  if (n == 0) {
    unsigned v = getbits(st, b, C_COUNT_BITS);
    std::memset(st.c_len, 0, sizeof st.c_len);
    // Every symbol is v and takes no bits.
    std::fill(st.c_fast, st.c_fast + C_TABLE_SIZE, v < C_SYMBOLS ? CEntries::leaf(v, 0) : CEntries::node(v));
    st.c_single = true;
    return !starved(st, b);
  }
  if (n > C_SYMBOLS) return refuse(st, b);
  unsigned i = 0;
  while (i < n) {
    // A t code and the count after it take at most 16 + 9 bits.
    if (b.count < CODE_LEN_MAX + C_COUNT_BITS) refill(st, b);
    const unsigned e = st.pt_table[b.word >> (WORD_BITS - PT_TABLE_BITS)];
    unsigned t = e & PT_SYMBOL;
    unsigned len = e >> PT_LENGTH_SHIFT;
    if (t >= T_SYMBOLS) {
      t = walk(st.links, t, T_SYMBOLS, b.word, PT_TABLE_BITS, st.pt_single);
      len = st.pt_len[t];
    }
    consume(b, len);
    if (t <= 2) {
      unsigned run = t == 0 ? 1 : t == 1 ? getbits(st, b, 4) + 3 : getbits(st, b, C_COUNT_BITS) + 20;
      if (i + run > C_SYMBOLS) return refuse(st, b);
      std::memset(st.c_len + i, 0, run);
      i += run;
    } else {
      st.c_len[i++] = static_cast<uint8_t>(t - 2);
    }
  }
  std::memset(st.c_len + i, 0, C_SYMBOLS - i);
  if (starved(st, b)) return false;
  if (build_table<CEntries>(st.links, C_SYMBOLS, st.c_len, C_TABLE_BITS, st.c_fast)) st.c_single = false;
  return true;
}

uint32_t p_entry(const Decoder& st, unsigned s) {
  if (s >= P_SYMBOLS) return P_NODE | s << P_BASE_SHIFT;
  unsigned extra = s > 1 ? s - 1 : 0;
  uint32_t base = s == 0 ? 0 : uint32_t{1} << (s - 1);
  return (st.pt_len[s] + extra) | ((uint32_t{1} << extra) - 1) << P_MASK_SHIFT | base << P_BASE_SHIFT;
}

// Reads a block header; returns the block's symbol count, or 0 when the
// member's data ran out first.
[[gnu::noinline]] uint32_t read_block_header(Decoder& st, Bits& b) {
  uint32_t n = getbits(st, b, 16);
  if (!read_pt_len(st, b, T_SYMBOLS, T_COUNT_BITS, T_ZERO_RUN_AFTER) || !read_c_len(st, b) ||
      !read_pt_len(st, b, P_SYMBOLS, P_COUNT_BITS, NO_ZERO_RUN))
    return 0;
  uint32_t leaf[P_SYMBOLS];
  for (unsigned s = 0; s < P_SYMBOLS; s++) leaf[s] = p_entry(st, s);
  for (int k = 0; k < PT_TABLE_SIZE; k++) {
    unsigned s = st.pt_table[k] & PT_SYMBOL;
    st.p_fast[k] = s < P_SYMBOLS ? leaf[s] : P_NODE | s << P_BASE_SHIFT;
  }
  return n != 0 ? n : MAX_BLOCK_SYMBOLS;
}

// The c_fast entry of a code longer than the table: walks the tree from the
// entry's node and gives the entry the symbol would have had.
[[gnu::noinline]] uint32_t resolve_c(const Decoder& st, uint32_t e, uint64_t word) {
  unsigned s = walk(st.links, CEntries::node_of(e), C_SYMBOLS, word, C_TABLE_BITS, st.c_single);
  return CEntries::leaf(s, st.c_len[s]);
}

[[gnu::noinline]] uint32_t resolve_p(const Decoder& st, uint32_t e, uint64_t word) {
  return p_entry(st, walk(st.links, e >> P_BASE_SHIFT, P_SYMBOLS, word, PT_TABLE_BITS, st.pt_single));
}

// The next position value (0 to 8191); the window holds at least 28 known bits.
inline unsigned decode_p(const Decoder& st, Bits& b) {
  uint32_t e = st.p_fast[b.word >> (WORD_BITS - PT_TABLE_BITS)];
  if (e & P_NODE) [[unlikely]]
    e = resolve_p(st, e, b.word);
  unsigned total = e & P_TOTAL;
  unsigned v = (e >> P_BASE_SHIFT) + (peek(b, total) & (e >> P_MASK_SHIFT & P_MASK));
  consume(b, total);
  return v;
}

// ---- Output ---------------------------------------------------------------------------

inline void copy_word(uint8_t* dst, const uint8_t* src) {
  uint64_t w;
  std::memcpy(&w, src, sizeof w);
  std::memcpy(dst, &w, sizeof w);
}

inline void copy_chunk(uint8_t* dst, const uint8_t* src) {
  uint8_t c[COPY_CHUNK];
  std::memcpy(c, src, sizeof c);
  std::memcpy(dst, c, sizeof c);
}

// Copies a match of n bytes from `dist` bytes back to dst, as one byte
// after the other would: a source that overlaps the bytes being written
// repeats them.  Stores up to COPY_CHUNK - 1 bytes past dst + n.
inline void copy_match(uint8_t* dst, size_t dist, unsigned n) {
  const uint8_t* src = dst - dist;
  if (dist < WORD_BYTES) [[unlikely]] {
    // The output repeats with period dist, so once D - dist bytes are
    // written (D the smallest multiple of dist of at least a word), every
    // byte equals the one D back, and words can be copied from there.
    const size_t big = dist * ((WORD_BYTES + dist - 1) / dist);
    unsigned head = static_cast<unsigned>(big - dist);
    for (unsigned k = 0; k < head; k++) dst[k] = src[k];
    if (n <= head) return;
    dst += head;
    n -= head;
    src = dst - big;
  }
  // Each piece is loaded before it is stored, and with the source at least
  // a piece behind, every byte it loads is final by then.
  uint8_t* const end = dst + n;
  if (static_cast<size_t>(dst - src) >= COPY_CHUNK) [[likely]] {
    do {
      copy_chunk(dst, src);
      dst += COPY_CHUNK;
      src += COPY_CHUNK;
    } while (dst < end);
  } else {
    do {
      copy_word(dst, src);
      copy_word(dst + WORD_BYTES, src + WORD_BYTES);
      dst += COPY_CHUNK;
      src += COPY_CHUNK;
    } while (dst < end);
  }
}

// Takes the symbol of the c table entry e, whose code is still in b, and
// writes its bytes at dst: a literal, or a match with its position value
// read from b.  Returns how many bytes it wrote.  In a member's first call
// (FIRST), `at` is the member's byte dst stands for, and a match that
// starts further back than that sets `history`.
template <bool FIRST>
[[gnu::always_inline]] inline unsigned put_symbol(const Decoder& st, uint32_t e, Bits& b, uint8_t* dst,
                                                  [[maybe_unused]] size_t at, [[maybe_unused]] bool& history) {
  consume(b, e & C_TOTAL);
  if (!(e & C_MATCH)) {
    *dst = static_cast<uint8_t>(e >> C_VALUE_SHIFT);
    return 1;
  }
  const unsigned len = e >> C_VALUE_SHIFT & C_LENGTH;
  const size_t dist = decode_p(st, b) + 1;
  if constexpr (FIRST) history |= dist > at;
  copy_match(dst, dist, len);
  return len;
}

// Slides the last HISTORY bytes before out_next, and the surplus after it,
// to the front of the window when a call might not fit behind them.
void make_room(Decoder& st) {
  if (st.out_next + DECODE_BUFFER_SIZE + MATCH_MAX + OVERRUN <= OUT_WINDOW) return;
  size_t drop = st.out_next - HISTORY;
  std::memmove(st.out, st.out + drop, st.out_end - drop);
  st.slid = true;
  st.out_next -= drop;
  st.out_end -= drop;
}

void huf_decode_start(Decoder& st, const ByteSource& in, uint32_t compsize) {
  st.source = in;
  st.unread = compsize;
  st.zero_bits = 0;
  st.starved = false;
  st.bits = Bits{0, 0, 0, 0};
  st.blocksize = 0;
}

// decode() itself; a refusal is thrown out of it.  FIRST: a call that
// starts within the member's first WINDOW_SIZE bytes, the only ones whose
// matches can reach before the member's first byte.
template <bool FIRST>
[[gnu::noinline]] unsigned expand(Decoder& st, unsigned count, uint8_t* buffer) {
  if (st.starved) return 0;
  make_room(st);
  // The hot state lives in locals: stores into the window may alias anything.
  uint8_t* const out = st.out;
  const size_t target = st.out_next + count;
  size_t w = st.out_end;
  Bits b = st.bits;
  uint32_t blocksize = st.blocksize;
  const uint32_t* const c_fast = st.c_fast;
  bool history = false;

  while (w < target) {
    // Fast stretch, while a symbol of the block is still due and a whole
    // word of input is at hand.  It may take as many symbols as the block
    // still has and as the input covers with a word at every refill (one
    // refill a symbol at most, each moving at most REFILL_STEP_MAX bytes
    // in), and no more than the bytes still wanted.  Each symbol puts out
    // a byte at least, so a stretch that stops once that many bytes are
    // out takes no more symbols than that: the output's position is the
    // loop's one test.  With a word of the data still unread at every
    // refill, no bit past it can be consumed here.
    const size_t avail = b.end - b.pos;
    if (blocksize != 0 && avail >= WORD_BYTES) {
      const size_t budget = std::min<size_t>({blocksize, (avail - WORD_BYTES) / REFILL_STEP_MAX + 1, target - w});
      const size_t limit = w + budget;
      uint32_t taken = 0;
      do {
        // The window always holds the 12 bits of the lookup (a refill
        // leaves 56, a symbol takes at most 44), so the load need not wait
        // for the refill, which only fills bits below them.
        assert(b.count >= C_TABLE_BITS);
        uint32_t e = c_fast[b.word >> (WORD_BITS - C_TABLE_BITS)];
        refill_word(st, b);
        if (e & C_NODE) [[unlikely]]
          e = resolve_c(st, e, b.word);
        w += put_symbol<FIRST>(st, e, b, out + w, w - HISTORY, history);
        taken++;
      } while (w < limit);
      blocksize -= taken;
      continue;
    }

    // One symbol with every test.
    if (b.count < SYMBOL_BITS_MAX) refill_local(st, b);
    if (blocksize == 0) {
      st.bits = b;
      blocksize = read_block_header(st, st.bits);
      b = st.bits;
      if (blocksize == 0) {
        st.starved = true;
        break;
      }
      refill_local(st, b);
    }
    uint32_t e = c_fast[b.word >> (WORD_BITS - C_TABLE_BITS)];
    if (e & C_NODE) e = resolve_c(st, e, b.word);
    const unsigned n = put_symbol<FIRST>(st, e, b, out + w, w - HISTORY, history);
    if (starved(st, b)) {
      st.starved = true;
      break;
    }
    w += n;
    blocksize--;
  }

  const size_t produced = st.starved ? w - st.out_next : count;
  std::memcpy(buffer, out + st.out_next, produced);
  st.out_next += produced;
  st.out_end = w;
  st.history_used |= history;
  st.blocksize = blocksize;
  st.bits = b;
  return static_cast<unsigned>(produced);
}

}  // namespace

Decoder* new_decoder() { return new (std::nothrow) Decoder; }

void free_decoder(Decoder* d) { delete d; }

void decode_start(Decoder& d, const ByteSource& in, uint32_t compsize, const uint8_t* history) {
  huf_decode_start(d, in, compsize);
  if (history != nullptr)
    std::memcpy(d.out, history, HISTORY);
  else
    std::memset(d.out, 0, HISTORY);
  d.out_next = d.out_end = HISTORY;
  d.slid = false;
  d.history_used = false;
  d.damaged = false;
}

bool decode_used_history(const Decoder& d) { return d.history_used; }

int decode(Decoder& d, unsigned count, uint8_t* buffer) {
  if (d.damaged || count == 0 || count > DECODE_BUFFER_SIZE) return DECODE_DAMAGED;
  try {
    const bool first = !d.slid && d.out_end < HISTORY + WINDOW_SIZE;
    return static_cast<int>(first ? expand<true>(d, count, buffer) : expand<false>(d, count, buffer));
  } catch (const BadTable&) {
    d.damaged = true;
    return DECODE_DAMAGED;
  }
}

namespace decode_internal {

bool make_table(NodeLinks& links, int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
  try {
    build_table<PlainEntries>(links, nchar, bitlen, tablebits, table);
    return true;
  } catch (const BadTable&) {
    return false;
  }
}

}  // namespace decode_internal
