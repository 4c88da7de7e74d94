// Block encoder: literals and matches into "-lh5-" blocks.
//
// The match finder's symbols are not coded as they come.  They are first
// stored in a compact byte buffer (a flag byte per group of eight symbols,
// then one byte per literal or three per match: length - 3, and the
// position value high byte first) while their frequencies are counted.
// When the buffer might not hold another full group of eight matches, and
// once more at the end of the member, the block's three Huffman codes are
// built from those counts, the block header is written, and the buffered
// symbols are replayed through the codes.  So every block is coded with its
// own statistics while the buffer stays small.
//
// Every choice among equivalent encodings is fixed, because the output is
// required to be the same bytes every time: counts are the last used
// symbol + 1, fewer than two distinct symbols give the single-symbol form,
// runs of zero c lengths are coded as 1-2 single zeros, a short run (3-18),
// the pair "zero, short run of 16" for exactly 19, or a long run (20 up).
//
// The bit writer refuses bytes once the output has reached the input read
// so far; after that the member is void and stored instead, so every stage
// here stops at the first sign of `unpackable`.
//
// The bit writer.  Bits are packed most significant first.  While a block
// is written they gather in a 64-bit word and leave into a local buffer
// (four bytes at a time in the block's head, the whole bytes after every
// symbol in its body, or every third of a group of eight literals), which goes to the output when it fills and when
// the block ends.  Each byte is checked against the ceiling: compsize <
// origsize, where origsize is the input read so far, so a stream may end
// exactly as long as its input.  The input read does not change while a
// block is written, so the bytes still allowed are counted down once, and
// the first byte past them is refused and sets `unpackable`; so is
// everything after it.  Between blocks the bits of a partly filled byte
// wait in the encoder (`subbitbuf`, its used bits at the top, and
// `bitcount` positions still free, 1 to 8), and the next writer goes on
// from them.  When the encoder returns, every byte it produced has been
// handed to the output.
#include "codec/huf.h"

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned BUFFER_MIN = 4096;  // smallest symbol buffer worth using
constexpr int T_SPECIAL = 3;           // the t list's zero-run field follows entry 2
constexpr int MAX_RUN_SHORT = 18;      // t symbol 1 carries 3 to 18 zeros
constexpr int RUN_LONG = 20;           // t symbol 2 carries 20 and more
static_assert(P_SYMBOLS <= T_SYMBOLS, "pt_len/pt_code serve both the t and the p code");

}  // namespace

namespace {

// The block's codes as the symbol loop takes them: a c code with its
// length in one word, and for each bit count of a position value its code
// already shifted over the value's extra bits, with their mask and the
// length of both.
struct PackedCodes {
  uint32_t c[C_SYMBOLS];  // code << 8 | length
  uint32_t p_code[P_SYMBOLS];
  uint32_t p_mask[P_SYMBOLS];
  uint8_t p_len[P_SYMBOLS];
};

class BitWriter {
 public:
  explicit BitWriter(HufEncoder& h) : h_(h) {
    count_ = 8 - h.bitcount;
    acc_ = h.subbitbuf >> h.bitcount;
    room_ = h.compsize < h.origsize ? h.origsize - h.compsize : 0;
  }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // The low n bits of x (n from 0 to 16), most significant first.
  void put(int n, unsigned x) {
    acc_ = acc_ << n | x;
    count_ += n;
    if (count_ >= 32) {
      count_ -= 32;
      word(static_cast<uint32_t>(acc_ >> count_));
    }
  }

  // The `size` symbols stored from b on, through the codes k.  The same as
  // put() for every code, with the writer's state held in locals and the
  // whole bytes leaving after every symbol (every third literal of a
  // group of eight): at most 7 bits stay pending, so that a match's 44
  // bits at most fit beside them (or three literals' 48).
  void symbols(const uint8_t* b, unsigned size, const PackedCodes& k) {
    while (count_ >= 8) {  // what the block's head left
      count_ -= 8;
      byte(static_cast<unsigned>(acc_ >> count_));
    }
    uint64_t acc = acc_;
    int count = count_;
    size_t used = used_;
    size_t limit = word_limit();
    const auto put_bits = [&](unsigned n, uint32_t x) {
      acc = acc << n | x;
      count += static_cast<int>(n);
    };
    const auto flush = [&] {
      const int bytes = count >> 3;
      const uint64_t whole = acc >> (count & 7);  // the whole bytes at the bottom, the oldest highest
      if (used + 8 <= limit) {
        // Up to six bytes leave in one store of eight; the rest is
        // overwritten by the next one.
        store8(used, whole << (63 - 8 * bytes) << 1);
        used += static_cast<size_t>(bytes);
      } else {
        commit(used);
        for (int i = bytes - 1; i >= 0; i--) byte(static_cast<unsigned>(whole >> (8 * i)));
        used = used_;
        limit = word_limit();
      }
      count &= 7;
    };
    for (unsigned i = 0; i < size; i += 8) {
      unsigned flags = *b++;
      const unsigned n = std::min(8u, size - i);
      if (flags == 0 && n == 8) {  // eight literals, as long runs of them come
        // Three codes of at most 16 bits fit beside the 7 pending: the
        // whole bytes leave after every third.
        static_assert(CODE_LEN_MAX == 16, "three literals' codes and 7 bits fit in 64");
        for (int j = 0; j < 8; j++) {
          const uint32_t c = k.c[*b++];
          put_bits(c & 0xFF, c >> 8);
          if (j % 3 == 2 || j == 7) flush();
        }
        continue;
      }
      for (unsigned j = 0; j < n; j++, flags <<= 1) {
        if (flags & 0x80) {
          const uint32_t c = k.c[b[0] + 256u];
          put_bits(c & 0xFF, c >> 8);
          const unsigned p = static_cast<unsigned>(b[1]) << 8 | b[2];
          const int bits = std::bit_width(p);
          put_bits(k.p_len[bits], k.p_code[bits] | (p & k.p_mask[bits]));
          b += 3;
        } else {
          const uint32_t c = k.c[*b++];
          put_bits(c & 0xFF, c >> 8);
        }
        flush();
      }
    }
    commit(used);
    acc_ = acc;
    count_ = count;
  }

  // Hands the whole bytes to the output and the rest back to the bit writer.
  void finish() {
    while (count_ >= 8) {
      count_ -= 8;
      byte(static_cast<unsigned>(acc_ >> count_));
    }
    flush();
    h_.bitcount = 8 - count_;
    h_.subbitbuf = static_cast<unsigned>(acc_ << h_.bitcount) & 0xFF;
  }

 private:
  // A whole word goes into buf_ at once while both the ceiling and buf_
  // have room for it; otherwise byte by byte.
  void word(uint32_t w) {
    if (used_ + 4 <= word_limit()) {
      store(used_, w);
      commit(used_ + 4);
    } else {
      for (int k = 24; k >= 0; k -= 8) byte(w >> k);
    }
  }
  size_t word_limit() const { return std::min(sizeof buf_, used_ + room_); }
  void store(size_t at, uint32_t w) {
    const uint32_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap32(w) : w;
    std::memcpy(buf_ + at, &big_endian, 4);
  }
  void store8(size_t at, uint64_t w) {
    const uint64_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
    std::memcpy(buf_ + at, &big_endian, 8);
  }
  // The bytes stored up to `used` count as written.
  void commit(size_t used) {
    const auto n = static_cast<uint32_t>(used - used_);
    room_ -= n;
    h_.compsize += n;
    used_ = used;
  }
  void byte(unsigned b) {
    if (room_ == 0) {
      h_.unpackable = true;
      return;
    }
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = static_cast<uint8_t>(b);
    room_--;
    h_.compsize++;
  }
  void flush() {
    if (used_ != 0) huf_write(h_, buf_, used_);
    used_ = 0;
  }

  HufEncoder& h_;
  uint64_t acc_;     // pending bits in the low count_ bits, the oldest first
  int count_;        // 0 to 31 between calls
  uint32_t room_;    // bytes the ceiling still allows
  size_t used_ = 0;  // bytes in buf_
  uint8_t buf_[4096];
};

void clear_counts(HufEncoder& be) {
  for (int i = 0; i < C_SYMBOLS; i++) be.c_freq[i] = 0;
  for (int i = 0; i < P_SYMBOLS; i++) be.p_freq[i] = 0;
}

// The c lengths up to the last one in use.
int c_len_count(const HufEncoder& be) {
  int n = C_SYMBOLS;
  while (n > 0 && be.c_len[n - 1] == 0) n--;
  return n;
}

// The t symbols that stand for the first n c lengths, in order, each with
// the extra bits that follow it: a length L is t symbol L + 2; a run of
// zero lengths is t symbol 0 once per zero up to 2, t symbol 1 and 4 bits
// up to 18, t symbols 0 and 1 and 4 bits for 19, t symbol 2 and 9 bits
// from 20 on.  visit(t, extra_bit_count, extra_bits).
template <typename Visit>
void for_each_c_len_symbol(const HufEncoder& be, int n, Visit visit) {
  int i = 0;
  while (i < n) {
    const int k = be.c_len[i++];
    if (k != 0) {
      visit(k + 2, 0, 0u);
      continue;
    }
    int run = 1;
    while (i < n && be.c_len[i] == 0) {
      i++;
      run++;
    }
    if (run <= 2) {
      for (int r = 0; r < run; r++) visit(0, 0, 0u);
    } else if (run <= MAX_RUN_SHORT) {
      visit(1, 4, static_cast<unsigned>(run - 3));
    } else if (run == MAX_RUN_SHORT + 1) {
      visit(0, 0, 0u);
      visit(1, 4, 15u);
    } else {
      visit(2, C_COUNT_BITS, static_cast<unsigned>(run - RUN_LONG));
    }
  }
}

void count_t_freq(HufEncoder& be) {
  for (int i = 0; i < T_SYMBOLS; i++) be.t_freq[i] = 0;
  for_each_c_len_symbol(be, c_len_count(be), [&be](int t, int, unsigned) { be.t_freq[t]++; });
}

void write_pt_len(const HufEncoder& be, BitWriter& w, int n, int nbit, int i_special) {
  while (n > 0 && be.pt_len[n - 1] == 0) n--;
  w.put(nbit, static_cast<unsigned>(n));
  int i = 0;
  while (i < n) {
    const int k = be.pt_len[i++];
    if (k <= 6) {
      w.put(3, static_cast<unsigned>(k));
    } else {
      w.put(k - 3, (1u << (k - 3)) - 2);  // k - 4 ones and a zero
    }
    if (i == i_special) {
      while (i < 6 && be.pt_len[i] == 0) i++;
      w.put(2, static_cast<unsigned>(i - 3) & 3);
    }
  }
}

inline void put_t(const HufEncoder& be, BitWriter& w, int t) { w.put(be.pt_len[t], be.pt_code[t]); }

void write_c_len(const HufEncoder& be, BitWriter& w) {
  const int n = c_len_count(be);
  w.put(C_COUNT_BITS, static_cast<unsigned>(n));
  for_each_c_len_symbol(be, n, [&](int t, int bits, unsigned extra) {
    put_t(be, w, t);
    if (bits != 0) w.put(bits, extra);
  });
}

void write_block(HufEncoder& be, BitWriter& w) {
  int root = make_tree(be.tree, C_SYMBOLS, be.c_freq, be.c_len, be.c_code);
  const unsigned size = be.c_freq[root];
  w.put(16, size);
  if (root >= C_SYMBOLS) {
    count_t_freq(be);
    root = make_tree(be.tree, T_SYMBOLS, be.t_freq, be.pt_len, be.pt_code);
    if (root >= T_SYMBOLS) {
      write_pt_len(be, w, T_SYMBOLS, T_COUNT_BITS, T_SPECIAL);
    } else {
      w.put(T_COUNT_BITS, 0);
      w.put(T_COUNT_BITS, static_cast<unsigned>(root));
    }
    write_c_len(be, w);
  } else {
    w.put(T_COUNT_BITS, 0);
    w.put(T_COUNT_BITS, 0);
    w.put(C_COUNT_BITS, 0);
    w.put(C_COUNT_BITS, static_cast<unsigned>(root));
  }
  root = make_tree(be.tree, P_SYMBOLS, be.p_freq, be.pt_len, be.pt_code);
  if (root >= P_SYMBOLS) {
    write_pt_len(be, w, P_SYMBOLS, P_COUNT_BITS, -1);
  } else {
    w.put(P_COUNT_BITS, 0);
    w.put(P_COUNT_BITS, static_cast<unsigned>(root));
  }

  PackedCodes k;
  for (int i = 0; i < C_SYMBOLS; i++) k.c[i] = be.c_len[i] == 0 ? 0 : static_cast<uint32_t>(be.c_code[i]) << 8 | be.c_len[i];
  for (int bits = 0; bits < P_SYMBOLS; bits++) {
    const int extra = bits > 1 ? bits - 1 : 0;
    k.p_code[bits] = be.pt_len[bits] == 0 ? 0 : static_cast<uint32_t>(be.pt_code[bits]) << extra;
    k.p_mask[bits] = (1u << extra) - 1;
    k.p_len[bits] = static_cast<uint8_t>(be.pt_len[bits] + extra);
  }
  w.symbols(be.buf, size, k);
}

// Once a byte is refused the rest of the block is of no use, and the
// counts are left as they are: the member is void.
void send_block(HufEncoder& h) {
  BitWriter w(h);
  write_block(h, w);
  w.finish();
  if (!h.unpackable) clear_counts(h);
}

}  // namespace

bool huf_allocate(HufEncoder& h) {
  h.bufsiz = HUF_BUFFER_SIZE;
  while ((h.buf = static_cast<uint8_t*>(std::malloc(h.bufsiz))) == nullptr) {
    h.bufsiz = (h.bufsiz / 10) * 9;
    if (h.bufsiz < BUFFER_MIN) {
      h.bufsiz = 0;
      return false;
    }
  }
  return true;
}

void huf_free(HufEncoder& h) {
  std::free(h.buf);
  h.buf = nullptr;
  h.bufsiz = 0;
}

void huf_write(HufEncoder& h, const uint8_t* p, size_t n) { h.sink.write(h.sink.user, p, n); }

void huf_encode_start(HufEncoder& h, const ByteSink& out) {
  h.sink = out;
  h.compsize = h.origsize = 0;
  h.unpackable = false;
  clear_counts(h);
  h.output_pos = 0;
  h.output_mask = 0;
  init_putbits(h);
}

bool huf_new_group(HufEncoder& s) {
  s.output_mask = 0x80;
  if (s.output_pos >= s.bufsiz - HUF_GROUP_RESERVE) {
    send_block(s);
    if (s.unpackable) return false;
    s.output_pos = 0;
  }
  s.cpos = s.output_pos++;
  s.buf[s.cpos] = 0;
  return true;
}

void huf_encode_end(HufEncoder& h) {
  if (h.unpackable) return;
  BitWriter w(h);
  write_block(h, w);
  w.put(7, 0);  // completes a partly filled last byte with zeros, and writes nothing after a whole one
  w.finish();
}

void init_putbits(HufEncoder& h) {
  h.bitcount = 8;
  h.subbitbuf = 0;
}

void putbits(HufEncoder& h, int n, unsigned x) {
  assert(n >= 0 && n <= 16 && (x >> n) == 0);
  BitWriter w(h);
  w.put(n, x);
  w.finish();
}
