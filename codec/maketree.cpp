// Huffman code construction: canonical codes of at most 16 bits from the
// symbol counts of one block.
//
// The tree is built the classic way, by pairing the two lightest entries of
// a min-heap until one entry is left.  The heap is a plain 1-based array
// whose entries carry their node's weight, so that no step looks it up;
// `downheap` takes the left child between equal children and leaves an
// entry above an equal child, and new nodes replace the second entry taken
// in place.  These tie-breaks decide which of several equally good trees is
// built, and with it the exact bytes of every compressed member, so they
// must not change.  The order in which leaves leave the heap (never lighter
// than the one before) is kept in the caller's code array, which is free
// until the codes are written into it.
//
// Depths only count: `count_len` tallies how many leaves lie at each depth
// (everything at 16 or deeper in the last tally), and when leaves were
// pulled up to depth 16 the Kraft sum overshoots 2^16 by `cum` units.  Each
// correction step removes one leaf from depth 16 and splits a shallower
// leaf into two one level deeper, which lowers the sum by exactly one unit.
// The lengths are then dealt out along the leaf order, longest first, so
// the rarest symbols get the longest codes; canonical codes follow from the
// counts alone.
#include "codec/maketree.h"

#include <initializer_list>

namespace {

constexpr int DEPTH_SLOTS = CODE_LEN_MAX + 1;
static_assert(NODE_LINKS == 2 * C_SYMBOLS - 1, "the node links hold every internal node of the c tree");

constexpr uint32_t NODE_MASK = 0xFFFF;
inline uint32_t entry(uint32_t weight, int node) { return weight << 16 | static_cast<uint32_t>(node); }
inline uint32_t weight_of(uint32_t e) { return e >> 16; }

// Behind the last entry of the heap stands one heavier than any node, so
// that an entry with one child picks it without a test.
constexpr uint32_t HEAVIEST = 0xFFFFFFFF;

void downheap(TreeBuilder& tb, int i) {
  const uint32_t k = tb.heap[i];
  int j;
  while ((j = 2 * i) <= tb.heapsize) {
    j += static_cast<int>(weight_of(tb.heap[j]) > weight_of(tb.heap[j + 1]));
    if (weight_of(k) <= weight_of(tb.heap[j])) break;
    tb.heap[i] = tb.heap[j];
    i = j;
  }
  tb.heap[i] = k;
}

// The leaves at each depth, from the root down: every internal node is
// numbered above both of its children.
void count_len(TreeBuilder& tb, int root) {
  tb.depth[root - tb.n] = 0;
  for (int k = root; k >= tb.n; k--) {
    const int d = tb.depth[k - tb.n] + 1;
    for (const int child : {tb.left[k], tb.right[k]}) {
      if (child < tb.n)
        tb.len_cnt[d < CODE_LEN_MAX ? d : CODE_LEN_MAX]++;
      else
        tb.depth[child - tb.n] = static_cast<uint16_t>(d);
    }
  }
}

void make_len(TreeBuilder& tb, int root) {
  for (auto& c : tb.len_cnt) c = 0;
  count_len(tb, root);
  uint16_t cum = 0;  // the Kraft sum modulo 2^16: the overshoot when not 0
  for (int d = CODE_LEN_MAX; d > 0; d--) cum = static_cast<uint16_t>(cum + (tb.len_cnt[d] << (CODE_LEN_MAX - d)));
  while (cum != 0) {
    show(tb.progress, "17");
    tb.len_cnt[CODE_LEN_MAX]--;
    for (int d = CODE_LEN_MAX - 1; d > 0; d--) {
      if (tb.len_cnt[d] != 0) {
        tb.len_cnt[d]--;
        tb.len_cnt[d + 1] = static_cast<uint16_t>(tb.len_cnt[d + 1] + 2);
        break;
      }
    }
    cum--;
  }
  for (int d = CODE_LEN_MAX; d > 0; d--) {
    for (unsigned k = tb.len_cnt[d]; k > 0; k--) tb.len[*tb.sortptr++] = static_cast<uint8_t>(d);
  }
}

void make_code(const TreeBuilder& tb, int n, const uint8_t* len, uint16_t* code) {
  uint16_t start[DEPTH_SLOTS + 1] = {};  // start[0] serves the unused symbols
  for (int d = 1; d <= CODE_LEN_MAX; d++) start[d + 1] = static_cast<uint16_t>((start[d] + tb.len_cnt[d]) << 1);
  for (int i = 0; i < n; i++) code[i] = start[len[i]]++;
}

}  // namespace

int make_tree(TreeBuilder& tb, int nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm) {
  tb.n = nparm;
  tb.len = lenparm;
  int avail = nparm;
  tb.heapsize = 0;
  tb.heap[1] = 0;
  for (int i = 0; i < nparm; i++) {
    lenparm[i] = 0;
    if (freqparm[i] != 0) tb.heap[++tb.heapsize] = entry(freqparm[i], i);
  }
  if (tb.heapsize < 2) {
    const auto only = static_cast<int>(tb.heap[1] & NODE_MASK);
    codeparm[only] = 0;
    return only;
  }
  tb.heap[tb.heapsize + 1] = HEAVIEST;
  for (int i = tb.heapsize / 2; i >= 1; i--) downheap(tb, i);

  tb.sortptr = codeparm;
  int k;
  do {
    const uint32_t first = tb.heap[1];
    const auto i = static_cast<int>(first & NODE_MASK);
    if (i < tb.n) *tb.sortptr++ = static_cast<uint16_t>(i);
    tb.heap[1] = tb.heap[tb.heapsize];
    tb.heap[tb.heapsize--] = HEAVIEST;
    downheap(tb, 1);
    const uint32_t second = tb.heap[1];
    const auto j = static_cast<int>(second & NODE_MASK);
    if (j < tb.n) *tb.sortptr++ = static_cast<uint16_t>(j);
    k = avail++;
    const auto weight = static_cast<uint16_t>(weight_of(first) + weight_of(second));
    freqparm[k] = weight;
    tb.heap[1] = entry(weight, k);
    downheap(tb, 1);
    tb.left[k] = static_cast<uint16_t>(i);
    tb.right[k] = static_cast<uint16_t>(j);
  } while (tb.heapsize > 1);

  tb.sortptr = codeparm;
  make_len(tb, k);
  make_code(tb, nparm, lenparm, codeparm);
  return k;
}
