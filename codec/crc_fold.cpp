// CRC-16 by folding with carry-less multiplication (PCLMULQDQ on x86-64,
// PMULL on ARMv8), for the processors that have it.
//
// Read as a polynomial over GF(2), the first bit of the message being the
// highest power, the CRC of a message M (start value 0) is M(x)·x^16 mod P.
// Only M mod P matters, so the message may be shortened from its front:
// a 128-bit piece R followed by D more bits contributes R(x)·x^D, and
// R(x)·x^D mod P is a polynomial of degree below 16 that can be added into
// the piece D bits further on.  The data's bit order is reflected (bit 0 of
// byte 0 comes first), so a register loaded from 16 bytes has the first
// bit of the message in its bit 0; its low 64-bit lane L and high lane H
// stand for L(x)·x^64 + H(x).  Multiplying each lane carry-lessly by a
// constant of at most 16 bits gives the piece moved D bits on in two
// instructions, with no carries to reduce: the products have fewer than 80
// bits and fit the register.  Four registers move 512 bits at once, then
// fold into one, which moves 128 bits at a time over what is left of the
// whole 16-byte pieces.  The last register and the bytes behind it are
// then a short message with the same CRC as the whole (the start value
// having been added into the first two bytes), which the table form
// finishes.
//
// The constants are x^k mod P for the distances used, derived from the
// polynomial at compile time (crc_internal.h).
#include "codec/crc_internal.h"

// The functions that use the instructions are compiled for them alone; the
// rest of the program runs on any processor of its architecture.
#if defined(__x86_64__)
#include <immintrin.h>
#define BRUZO_FOLD_TARGET [[gnu::target("sse2,pclmul")]]
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#if defined(__clang__)
#define BRUZO_FOLD_TARGET [[gnu::target("crypto")]]
#else
#define BRUZO_FOLD_TARGET [[gnu::target("+crypto")]]
#endif
#endif

namespace crc_internal {
namespace {

constexpr size_t LANE_BYTES = 16;
constexpr size_t LANES = 4;
constexpr size_t WIDE_BYTES = LANES * LANE_BYTES;  // 64
constexpr FoldConstants FOLD_WIDE = fold_constants(8 * WIDE_BYTES);
constexpr FoldConstants FOLD_ONE = fold_constants(8 * LANE_BYTES);

}  // namespace

#if defined(__x86_64__)

namespace {

using Reg = __m128i;

BRUZO_FOLD_TARGET inline Reg load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(p)); }

BRUZO_FOLD_TARGET inline Reg constants(const FoldConstants& k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

// r moved on by the distance of k, plus the piece `next` found there.
BRUZO_FOLD_TARGET inline Reg fold(Reg r, Reg k, Reg next) {
  Reg lo = _mm_clmulepi64_si128(r, k, 0x00);
  Reg hi = _mm_clmulepi64_si128(r, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

BRUZO_FOLD_TARGET inline Reg start(uint16_t c) { return _mm_cvtsi32_si128(c); }

BRUZO_FOLD_TARGET inline void store(uint8_t* p, Reg r) { _mm_storeu_si128(reinterpret_cast<Reg*>(p), r); }

BRUZO_FOLD_TARGET inline Reg xor_reg(Reg a, Reg b) { return _mm_xor_si128(a, b); }

}  // namespace

bool fold_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

#elif defined(__aarch64__)

namespace {

using Reg = uint64x2_t;

BRUZO_FOLD_TARGET inline Reg load(const uint8_t* p) { return vreinterpretq_u64_u8(vld1q_u8(p)); }

BRUZO_FOLD_TARGET inline Reg constants(const FoldConstants& k) {
  return vcombine_u64(vcreate_u64(k.lo), vcreate_u64(k.hi));
}

// r moved on by the distance of k, plus the piece `next` found there.
BRUZO_FOLD_TARGET inline Reg fold(Reg r, Reg k, Reg next) {
  poly64x2_t pr = vreinterpretq_p64_u64(r), pk = vreinterpretq_p64_u64(k);
  Reg lo = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_p64(pr, 0), vgetq_lane_p64(pk, 0)));
  Reg hi = vreinterpretq_u64_p128(vmull_high_p64(pr, pk));
  return veorq_u64(veorq_u64(lo, hi), next);
}

BRUZO_FOLD_TARGET inline Reg start(uint16_t c) { return vcombine_u64(vcreate_u64(c), vcreate_u64(0)); }

BRUZO_FOLD_TARGET inline void store(uint8_t* p, Reg r) { vst1q_u8(p, vreinterpretq_u8_u64(r)); }

BRUZO_FOLD_TARGET inline Reg xor_reg(Reg a, Reg b) { return veorq_u64(a, b); }

}  // namespace

bool fold_available() { return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0; }

#endif

#if defined(BRUZO_FOLD_TARGET)

// The start value goes into the first two bytes (the low bits of the first
// register), so the table form finishes from 0.
BRUZO_FOLD_TARGET uint16_t fold_crc(uint16_t c, const uint8_t* p, size_t n) {
  if (n < WIDE_BYTES) return table_crc(c, p, n);
  Reg r[LANES];
  for (size_t k = 0; k < LANES; k++) r[k] = load(p + k * LANE_BYTES);
  r[0] = xor_reg(r[0], start(c));
  p += WIDE_BYTES;
  n -= WIDE_BYTES;

  const Reg wide = constants(FOLD_WIDE);
  for (; n >= WIDE_BYTES; n -= WIDE_BYTES, p += WIDE_BYTES)
    for (size_t k = 0; k < LANES; k++) r[k] = fold(r[k], wide, load(p + k * LANE_BYTES));

  const Reg one = constants(FOLD_ONE);
  Reg acc = r[0];
  for (size_t k = 1; k < LANES; k++) acc = fold(acc, one, r[k]);
  for (; n >= LANE_BYTES; n -= LANE_BYTES, p += LANE_BYTES) acc = fold(acc, one, load(p));

  uint8_t last[LANE_BYTES];
  store(last, acc);
  return table_crc(table_crc(0, last, LANE_BYTES), p, n);
}

#else

bool fold_available() { return false; }
uint16_t fold_crc(uint16_t c, const uint8_t* p, size_t n) { return table_crc(c, p, n); }

#endif

}  // namespace crc_internal
