// A directory's listing: see listing.h.
#include "host/listing.h"

#include <algorithm>
#include <limits>

namespace host::internal {
namespace {

constexpr char GONE = 0x7f;  // the kind of a removed entry
constexpr size_t FIRST_SLOTS = 16;

unsigned char upper(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// FNV-1a of the upper-cased name, so that namesakes share their chain.
size_t upper_hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ upper(c)) * 16777619u;
  return h;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace

// The slot holding the entry `name`, or the empty one where it would go.
// The table is never more than three quarters full.
size_t Listing::slot_of(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = upper_hash(name) & mask;; i = (i + 1) & mask)
    if (slots_[i] == 0 || name_at(slots_[i]) == name) return i;
}

void Listing::grow() {
  slots_.assign(std::max(FIRST_SLOTS, 2 * slots_.size()), 0);
  const size_t mask = slots_.size() - 1;
  for (uint32_t at = 1; at < text_.size(); at = after_entry(at)) {
    size_t i = upper_hash(name_at(at)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = at;
  }
}

void Listing::sort_by_name(std::vector<uint32_t>::iterator first, std::vector<uint32_t>::iterator last) const {
  std::sort(first, last, [this](uint32_t a, uint32_t b) { return name_at(a) < name_at(b); });
}

void Listing::enter(std::string_view name, host::EntryKind kind) {
  if (name.empty() || name.size() > NAME_MAX_BYTES) return;
  if (!slots_.empty()) {
    const uint32_t at = slots_[slot_of(name)];
    if (at != 0) {
      text_[at] = static_cast<char>(kind);
      return;
    }
  }
  if (text_.empty()) text_.push_back(0);
  if (text_.size() + 2 + name.size() > std::numeric_limits<uint32_t>::max()) return;  // left out, as if unseen
  if (4 * (entries_ + 1) > 3 * slots_.size()) grow();
  const auto at = static_cast<uint32_t>(text_.size());
  text_.push_back(static_cast<char>(kind));
  text_.push_back(static_cast<char>(name.size()));
  text_.append(name);
  entries_++;
  slots_[slot_of(name)] = at;
}

void Listing::drop(std::string_view name) {
  if (slots_.empty()) return;
  const uint32_t at = slots_[slot_of(name)];
  if (at != 0) text_[at] = GONE;
}

bool Listing::find(std::string_view name, host::EntryKind* kind) const {
  if (slots_.empty()) return false;
  const uint32_t at = slots_[slot_of(name)];
  if (at == 0 || text_[at] == GONE) return false;
  if (kind) *kind = static_cast<host::EntryKind>(text_[at]);
  return true;
}

std::vector<std::string> Listing::names_like(std::string_view name) const {
  std::vector<std::string> names;
  if (slots_.empty()) return names;
  // Namesakes hash alike: they all lie in the run of full slots from the
  // name's own.
  std::vector<uint32_t> found;
  const size_t mask = slots_.size() - 1;
  for (size_t i = upper_hash(name) & mask; slots_[i] != 0; i = (i + 1) & mask)
    if (text_[slots_[i]] != GONE && same_ignoring_case(name_at(slots_[i]), name)) found.push_back(slots_[i]);
  sort_by_name(found.begin(), found.end());
  for (uint32_t at : found) names.emplace_back(name_at(at));
  return names;
}

// The entries entered since the index was made join it: sorted among
// themselves, then merged in.
void Listing::settle_order() {
  if (ordered_end_ >= text_.size()) return;
  std::vector<uint32_t> made;
  for (auto at = static_cast<uint32_t>(ordered_end_); at < text_.size(); at = after_entry(at)) made.push_back(at);
  ordered_end_ = text_.size();
  sort_by_name(made.begin(), made.end());
  std::vector<uint32_t> merged(order_.size() + made.size());
  std::merge(order_.begin(), order_.end(), made.begin(), made.end(), merged.begin(),
             [this](uint32_t a, uint32_t b) { return name_at(a) < name_at(b); });
  order_.swap(merged);
}

bool Listing::next(std::string_view after, bool from_start, std::string* name, host::EntryKind* kind) {
  settle_order();
  auto it = from_start ? order_.begin()
                       : std::upper_bound(order_.begin(), order_.end(), after,
                                          [this](std::string_view a, uint32_t b) { return a < name_at(b); });
  while (it != order_.end() && text_[*it] == GONE) ++it;
  if (it == order_.end()) return false;
  name->assign(name_at(*it));
  *kind = static_cast<host::EntryKind>(text_[*it]);
  return true;
}

}  // namespace host::internal
