// What the file tables of the host platforms keep alike: 16-bit handles of
// open files, and the regions one handle has locked itself (internal to the
// platforms).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace qv {

// `length` bytes from `start`.
struct Range {
  uint64_t start;
  uint64_t length;
  uint64_t end() const { return start + length; }
};

// The regions that one handle holds locked: sorted by start, never
// overlapping (as under SHARE, a handle cannot lock bytes it holds already).
class HeldRegions {
 public:
  bool Overlaps(const Range& r) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Range& h) { return h.start < r.end() && r.start < h.end(); });
  }
  void Add(const Range& r) {
    const auto at = std::lower_bound(held_.begin(), held_.end(), r,
                                     [](const Range& a, const Range& b) { return a.start < b.start; });
    held_.insert(at, r);
  }
  // Whether exactly this region is held: only a region locked before, named
  // as it was locked, can be unlocked.
  bool Holds(uint64_t start, uint64_t length) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Range& h) { return h.start == start && h.length == length; });
  }
  void Remove(uint64_t start, uint64_t length) {
    std::erase_if(held_, [&](const Range& h) { return h.start == start && h.length == length; });
  }
  // The parts of [start, start + length) that no held region covers.
  std::vector<Range> Uncovered(uint64_t start, uint64_t length) const {
    std::vector<Range> out;
    uint64_t cur = start;
    const uint64_t end = start + length;
    for (const Range& r : held_) {
      if (r.end() <= cur) continue;
      if (r.start >= end) break;
      if (r.start > cur) out.push_back({cur, r.start - cur});
      cur = std::max(cur, r.end());
    }
    if (cur < end) out.push_back({cur, end - cur});
    return out;
  }
  auto begin() const { return held_.begin(); }
  auto end() const { return held_.end(); }
  void clear() { held_.clear(); }

 private:
  std::vector<Range> held_;
};

// The open files of one table by handle: the lowest free number is given
// first, and a number comes round again only after its file was taken out.
// Handles are 16-bit and signed.  Every member may be called from any thread.
template <typename File>
class HandleSlots {
 public:
  static constexpr size_t kMaxHandles = 32767;

  // The file of `h`; null for a handle that is not open.
  std::shared_ptr<File> Get(FileHandle h) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (h < 0 || static_cast<size_t>(h) >= slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(h)];
  }
  // The handle of `file`, or -1 when every handle is taken.
  FileHandle Add(std::shared_ptr<File> file) {
    std::lock_guard<std::mutex> lock(mu_);
    auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
    if (slot == slots_.end()) {
      if (slots_.size() >= kMaxHandles) return -1;
      slot = slots_.insert(slots_.end(), nullptr);
    }
    *slot = std::move(file);
    return static_cast<FileHandle>(slot - slots_.begin());
  }
  // Takes the file of `h` out of the table; null for a handle that is not open.
  std::shared_ptr<File> Take(FileHandle h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (h < 0 || static_cast<size_t>(h) >= slots_.size()) return nullptr;
    std::shared_ptr<File> file = std::move(slots_[static_cast<size_t>(h)]);
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
    return file;
  }
  // Every file still open, taken out (for a table that goes away).
  std::vector<std::shared_ptr<File>> TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<File>> open;
    for (auto& f : slots_) {
      if (f) open.push_back(std::move(f));
    }
    slots_.clear();
    return open;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<File>> slots_;
};

}  // namespace qv
