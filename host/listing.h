// The entries of one directory, as the run read them there and as it
// changed them since (see "Directory listings" in paths.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host::internal {

// The names of a directory with their kinds, held compactly: a large
// directory costs a few bytes a name beyond the name itself.  Each name is
// stored once, behind its kind and length, in one buffer; a table hashed
// by the upper-cased name finds an entry and its namesakes, and an index
// in byte order, made when a scan first needs it, serves the scans.
//
// Entering a name costs on average the same however many came before it
// (the table doubles when it is three quarters full); the index takes the
// names entered since it was made in one merge, at the next scan, which
// then costs the listing's size once.  A removed name keeps its place,
// marked as gone, and comes back there when it is entered again.
class Listing {
 public:
  // The longest name a directory can hold.
  static constexpr size_t NAME_MAX_BYTES = 255;

  // Enters `name` as an entry of `kind`; an entry of that name takes the
  // new kind.  An empty or longer name, which no directory holds, is left
  // out.
  void enter(std::string_view name, host::EntryKind kind);
  // Removes the entry `name` when there is one.
  void drop(std::string_view name);
  // Whether there is an entry `name`; its kind in `kind`.
  bool find(std::string_view name, host::EntryKind* kind = nullptr) const;
  // The entries equal to `name` ignoring ASCII case, in byte order.
  std::vector<std::string> names_like(std::string_view name) const;
  // The first entry in byte order after `after` (or the first of all when
  // `from_start`), in `name` and `kind`; false when there is none.
  bool next(std::string_view after, bool from_start, std::string* name, host::EntryKind* kind);

 private:
  std::string_view name_at(uint32_t at) const {
    return {text_.data() + at + 2, static_cast<unsigned char>(text_[at + 1])};
  }
  uint32_t after_entry(uint32_t at) const { return at + 2 + static_cast<unsigned char>(text_[at + 1]); }
  size_t slot_of(std::string_view name) const;
  void sort_by_name(std::vector<uint32_t>::iterator first, std::vector<uint32_t>::iterator last) const;
  void grow();
  void settle_order();

  // Each entry: its kind (or gone), the length of its name, the name.  No
  // entry starts at 0, which marks an empty slot.
  std::string text_;
  std::vector<uint32_t> slots_;  // where each entry starts; a power of two of them, or none
  size_t entries_ = 0;           // in text_, removed ones too
  std::vector<uint32_t> order_;  // the entries before `ordered_end_`, in byte order
  size_t ordered_end_ = 1;
};

}  // namespace host::internal
