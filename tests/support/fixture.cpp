/*
 * Builds archives byte by byte from member descriptions, reads them back, and makes repeatable
 * test data. A member made by stored or compressed can have its fields changed before
 * archive_bytes turns it into a header, through header_bytes, and appends its data. Size, name
 * length and sum are worked out only there, unless the member sets them, so late changes are still
 * counted. parse_archive goes the other way and relies on the same header layout.
 */
#include "tests/support/fixture.h"

#include <algorithm>

namespace testing_support {

// There is no final inversion, so a CRC can be continued: passing the CRC of the first part as
// `start` for the second gives the CRC of both together.
uint16_t slow_crc16(const Bytes& data, uint16_t start) {
  unsigned c = start;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
  }
  return static_cast<uint16_t>(c);
}

uint16_t slow_crc16(const std::string& data, uint16_t start) { return slow_crc16(Bytes(data.begin(), data.end()), start); }

FixtureMember stored(const std::string& name, const Bytes& data, uint16_t time, uint16_t date) {
  FixtureMember m;
  m.name = name;
  m.data = data;
  m.origsize = static_cast<uint32_t>(data.size());
  m.crc = slow_crc16(data);
  m.time = time;
  m.date = date;
  return m;
}

FixtureMember stored(const std::string& name, const std::string& text, uint16_t time, uint16_t date) {
  return stored(name, Bytes(text.begin(), text.end()), time, date);
}

FixtureMember compressed(const std::string& name, const Bytes& stream, const Bytes& original, const std::string& method) {
  FixtureMember m;
  m.method = method;
  m.name = name;
  m.data = stream;
  m.origsize = static_cast<uint32_t>(original.size());
  m.crc = slow_crc16(original);
  return m;
}

// Seconds are kept in steps of two: 13:45:30 and 13:45:31 both give 0x6DAF.
uint16_t dos_time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Years count from 1980, so 16 August 1992 is 12, 8 and 16 packed as 0x1910.
uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

namespace {
// Appends the low `n` bytes of `x`, lowest first: 0x1234 with n = 2 gives 34 12.
void put(Bytes& b, uint32_t x, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
}  // namespace

Bytes header_bytes(const FixtureMember& m) {
  Bytes body;
  std::string method = m.method;
  method.resize(5, ' ');
  body.insert(body.end(), method.begin(), method.end());
  put(body, m.compsize.value_or(static_cast<uint32_t>(m.data.size())), 4);
  put(body, m.origsize, 4);
  put(body, m.time, 2);
  put(body, m.date, 2);
  body.push_back(m.attribute);
  body.push_back(m.level);
  body.push_back(m.namelen.value_or(static_cast<uint8_t>(m.name.size())));
  body.insert(body.end(), m.name.begin(), m.name.end());
  put(body, m.crc, 2);
  body.insert(body.end(), m.extra.begin(), m.extra.end());
  body.push_back(m.os);
  put(body, m.ext_size, 2);
  // The size leaves out itself and the sum byte. Twenty bytes come before the name and five after
  // it, so "A.TXT" without extra bytes gives 30.
  uint8_t size = m.headersize.value_or(static_cast<uint8_t>(body.size()));
  // A chosen size shorter or longer than the body cuts or pads it.
  body.resize(size, 0);
  // Summing comes after the resize, so the default sum, kept modulo 256, matches the body as
  // written, cut or padded.
  unsigned sum = 0;
  for (uint8_t b : body) sum += b;
  Bytes out(body.size() + 2);
  out[0] = size;
  out[1] = m.headersum.value_or(static_cast<uint8_t>(sum));
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

Bytes archive_bytes(const std::vector<FixtureMember>& members, bool end_marker) {
  Bytes out;
  for (const auto& m : members) {
    Bytes h = header_bytes(m);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  if (end_marker) out.push_back(0);
  return out;
}

std::vector<ParsedMember> parse_archive(const Bytes& a) {
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; k--) v = v << 8 | a[at + static_cast<size_t>(k)];
    return v;
  };
  std::vector<ParsedMember> members;
  size_t p = 0;
  while (p < a.size() && a[p] != 0) {
    const size_t h = a[p];
    // 25 is the size of a header with an empty name; with this check the fixed fields below can be
    // read without passing the end.
    if (h < 25 || p + 2 + h > a.size()) break;
    const size_t body = p + 2;
    ParsedMember m;
    m.method.assign(a.begin() + static_cast<long>(body), a.begin() + static_cast<long>(body + 5));
    const uint32_t comp = le(body + 5, 4);
    m.origsize = le(body + 9, 4);
    m.level = a[body + 18];
    const size_t namelen = a[body + 19];
    if (20 + namelen > h) break;
    m.name.assign(a.begin() + static_cast<long>(body + 20), a.begin() + static_cast<long>(body + 20 + namelen));
    // The CRC and the first extended size are found by counting back from the header's end; with h
    // = 30 and a name of 5 the CRC is at offset 25, right behind the name.
    m.crc = static_cast<uint16_t>(le(body + h - 5, 2));
    m.ext_size = static_cast<uint16_t>(le(body + h - 2, 2));
    size_t q = body + h, ext = 0;
    // Each extended header's size includes its last two bytes, which give the size of the next,
    // and 0 ends the chain. A size below 2 has no room for that link, so parsing stops and the
    // current member is dropped.
    for (size_t next = m.ext_size; next != 0;) {
      if (next < 2 || q + next > a.size()) return members;
      ext += next;
      q += next;
      next = le(q - 2, 2);
    }
    // The compressed size covers the extended headers as well: 105 with a chain of 5 leaves 100
    // bytes of data.
    if (ext > comp || q + (comp - ext) > a.size()) break;
    m.data.assign(a.begin() + static_cast<long>(q), a.begin() + static_cast<long>(q + comp - ext));
    members.push_back(std::move(m));
    p = q + (comp - ext);
  }
  return members;
}

FixtureMember holding_member(const std::string& name) {
  constexpr int CHAIN = 40000;
  FixtureMember m = stored(name, Bytes{});
  for (int i = 0; i < CHAIN; i++) {
    // Every link but the last announces another two-byte header. The 80000 bytes count only toward
    // the compressed size; the original size and CRC stay those of empty data.
    uint16_t next = i + 1 < CHAIN ? 2 : 0;
    m.data.push_back(static_cast<uint8_t>(next));
    m.data.push_back(static_cast<uint8_t>(next >> 8));
  }
  m.ext_size = 2;
  return m;
}

Bytes extended_header(uint16_t size, uint16_t next) {
  Bytes e(size, 0);
  if (size >= 2) {
    e[size - 2] = static_cast<uint8_t>(next);
    e[size - 1] = static_cast<uint8_t>(next >> 8);
  }
  return e;
}

Bytes prose(size_t n, uint32_t seed) {
  static const char* const words[] = {"archive", "member", "header", "window", "match", "literal", "the",
                                      "of",      "and",    "block",  "code",   "tree",  "dictionary"};
  Bytes out;
  uint32_t x = seed;
  while (out.size() < n) {
    // The same seed gives the same text, as unsigned overflow wraps; the choices below use higher
    // bits because the lowest ones of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % (sizeof words / sizeof words[0])];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back((x >> 8) % 11 == 0 ? '\n' : ' ');
  }
  // The loop stops only after a whole word, so the surplus is cut off, perhaps inside a word.
  out.resize(n);
  return out;
}

Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  // The seed must not be 0: shifts and exclusive ors keep a zero state at zero, and every byte
  // would be 0.
  uint64_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace testing_support
