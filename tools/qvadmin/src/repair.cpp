/*
 * Builds a new database image from the bytes of a damaged one, leaving the input untouched. Repair
 * first settles the index size, from the header or by scoring every size that fits, since the
 * places of the profiles and records follow from it. It then takes over the profile slots, claims
 * records through their index entries, and searches by key for entries that miss their record.
 * What was claimed is written out in a fresh layout, with notes on what was recovered and what was
 * lost.
 */
#include "repair.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "qv_regis_format.h"
#include "text.h"

namespace qvadmin {
namespace {

namespace fmt = qv::format;

// Copies the bytes out instead of casting a pointer, so the offset need not be aligned for T.
// Bounds are not checked: callers must make sure that offset + sizeof(T) lies within the buffer.
template <class T>
T At(const std::string& b, uint64_t offset) {
  T value{};
  std::memcpy(&value, b.data() + offset, sizeof value);
  return value;
}

std::string Q(std::string_view ansi) { return "\"" + Display(ansi) + "\""; }

// Bytes from 0x80 up pass as ANSI letters; the cast keeps them from looking negative. Empty text
// passes too, so callers that need a name test for that themselves.
bool Printable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Cuts a text field that lacks its NUL to size - 1 characters; the note
// names the field when it did.
template <size_t N>
bool Terminate(char (&field)[N]) {
  if (FieldTerminated(field, N)) return false;
  field[N - 1] = '\0';
  return true;
}

// A record that can be an installation: a machine name of printable
// characters (at most 39, or cut to them).
bool PlausibleRecord(const InstallRecord& r) {
  const std::string_view name = FieldView(r.machine_name, sizeof r.machine_name);
  return !name.empty() && Printable(name.substr(0, sizeof r.machine_name - 1));
}

// An empty name is accepted here, unlike in PlausibleRecord, because an unused slot is a normal
// sight.
bool PlausibleSlot(const ProfileRecord& p) {
  const std::string_view name = FieldView(p.name, sizeof p.name);
  return name.empty() || Printable(name.substr(0, sizeof p.name - 1));
}

// An all-zero entry counts as plausible because it is simply unused. For others the reference is
// only held against the end of the file, not against the record boundaries.
bool PlausibleEntry(const InstallIndexEntry& e, uint64_t length) {
  const InstallIndexEntry zero{};
  if (std::memcmp(&e, &zero, sizeof e) == 0) return true;
  const std::string_view key = FieldView(e.key, sizeof e.key);
  return !key.empty() && Printable(key) && fmt::RecordOffset(e.reference) < length;
}

// The index size of a file whose header does not tell it: the one under
// which the most index entries and profile slots look as they should.
std::optional<int32_t> GuessEntries(const std::string& b) {
  // Sizes are tried from 1 up, and only a strictly better score replaces the best, so the smallest
  // size wins a tie. The start at -1 means that a size scoring below zero is never chosen, and the
  // result may be empty.
  std::optional<int32_t> best;
  long best_score = -1;
  for (int32_t n = 1; n <= fmt::kMaxEntries; ++n) {
    const uint64_t records = fmt::FileLengthFor(n, 0);
    // The area before the records grows with n, so no larger size can fit either. Passing this
    // test also keeps the reads of entries and slots below inside the file.
    if (records > b.size()) break;
    // Whatever follows the profile slots must be a whole number of records, which rules out most
    // sizes before any scoring.
    if ((b.size() - records) % fmt::kRecordSize != 0) continue;
    long score = 0;
    for (int32_t i = 0; i < n; ++i) {
      // A bad entry costs as much as four good ones earn: ten entries of which two are implausible
      // score 8 - 8 = 0.
      score += PlausibleEntry(At<InstallIndexEntry>(b, fmt::kIndexOffset + fmt::kEntrySize * uint64_t(i)), b.size())
                   ? 1
                   : -4;
    }
    const uint64_t slots = fmt::kIndexOffset + fmt::kEntrySize * uint64_t(n);
    for (int s = 0; s < fmt::kSlots; ++s) {
      const auto p = At<ProfileRecord>(b, slots + fmt::kSlotSize * uint64_t(s));
      // A slot in use with a plausible name is strong evidence and earns 8; an unused one earns 1,
      // so that empty space alone does not decide the matter.
      score += PlausibleSlot(p) ? (fmt::SlotInUse(p) ? 8 : 1) : -8;
    }
    if (score > best_score) {
      best_score = score;
      best = n;
    }
  }
  return best;
}

}  // namespace

// Returns early, before usable is set, when there is no full header or the areas cannot be
// located. Otherwise single damaged parts are noted in lost or recovered and the work goes on.
RepairResult Repair(const std::string& b) {
  RepairResult out;
  if (b.size() < fmt::kHeaderSize) {
    out.lost.push_back("the file is " + std::to_string(b.size()) + " bytes long: not even a header to start from");
    return out;
  }
  const ControlInfo header = At<ControlInfo>(b, 0);
  if (!fmt::HasMarks(header)) out.recovered.push_back("header: the marks are written anew");
  int32_t n = header.index_entries;
  // The range test comes first, so FileLengthFor is never asked about a zero, negative or
  // oversized count from a damaged header.
  if (n < 1 || n > fmt::kMaxEntries || fmt::FileLengthFor(n, 0) > b.size()) {
    auto guess = GuessEntries(b);
    if (!guess) {
      out.lost.push_back("the index and the profiles cannot be located (index_entries is " + std::to_string(n) +
                         " and the file is " + std::to_string(b.size()) + " bytes long)");
      return out;
    }
    out.recovered.push_back("header: index_entries is " + std::to_string(n) + "; the file's areas fit " +
                            std::to_string(*guess) + " entries");
    n = *guess;
  }
  const uint64_t profile_area = fmt::kIndexOffset + fmt::kEntrySize * uint64_t(n);
  const uint64_t record_area = fmt::FileLengthFor(n, 0);
  // Hands back a record only if it starts in the record area, on a record boundary, and ends
  // within the file; a damaged reference yields nothing instead of a misaligned read.
  auto record_at = [&](uint64_t offset) -> std::optional<InstallRecord> {
    if (offset < record_area || offset + fmt::kRecordSize > b.size() ||
        (offset - record_area) % fmt::kRecordSize != 0) {
      return std::nullopt;
    }
    return At<InstallRecord>(b, offset);
  };

  // ---- profiles: slot by slot, each in its place ----
  ProfileRecord slots[fmt::kSlots] = {};
  std::set<std::string> profile_names;
  for (int s = 0; s < fmt::kSlots; ++s) {
    ProfileRecord p = At<ProfileRecord>(b, profile_area + fmt::kSlotSize * uint64_t(s));
    if (!fmt::SlotInUse(p)) continue;
    if (!PlausibleSlot(p)) {
      out.lost.push_back("profile slot " + std::to_string(s) + ": its name holds control characters");
      continue;
    }
    // The cuts are collected first and reported only once the slot is kept, because the duplicate
    // test needs the name after it has been cut.
    std::vector<std::string> cut;
    if (Terminate(p.name)) cut.push_back("name");
    if (Terminate(p.description)) cut.push_back("description");
    if (Terminate(p.options.path)) cut.push_back("options.path");
    if (Terminate(p.options.text_94)) cut.push_back("options.text_94");
    const std::string name(Field(p.name));
    if (!profile_names.insert(name).second) {
      out.lost.push_back("profile slot " + std::to_string(s) + ": a second profile " + Q(name) +
                         " (only the first can be found by name)");
      continue;
    }
    for (const auto& field : cut) {
      out.recovered.push_back("profile " + Q(name) + ": " + field + " had no NUL and is cut to fit");
    }
    slots[s] = p;
    out.profiles.push_back(name);
  }

  // ---- installations, through the entries that name them ----
  std::set<uint64_t> taken;  // record offsets recovered
  // Holds one record per machine name; the new file is written from this map alone.
  std::map<std::string, InstallRecord> by_name;
  std::vector<std::pair<uint32_t, std::string>> pending;  // entries whose record is to be found by key
  // Takes the record by value, since it is cut and perhaps swapped here. The names are terminated
  // before the map is consulted, so two overlong names that are equal after cutting count as one
  // machine.
  auto take = [&](uint64_t offset, InstallRecord r, const std::string& how) {
    std::vector<std::string> cut;
    if (Terminate(r.machine_name)) cut.push_back("machine_name");
    if (Terminate(r.remarks)) cut.push_back("remarks");
    if (Terminate(r.profile_name)) cut.push_back("profile_name");
    if (Terminate(r.subdir_name)) cut.push_back("subdir_name");
    if (Terminate(r.options.path)) cut.push_back("options.path");
    if (Terminate(r.options.text_94)) cut.push_back("options.text_94");
    const std::string name(Field(r.machine_name));
    auto [it, fresh] = by_name.emplace(name, r);
    if (!fresh) {
      // Two records of one machine: the one changed last stays.
      if (r.modified > it->second.modified) std::swap(it->second, r);
      out.lost.push_back("a second record of installation " + Q(name) + " (the one changed last is kept)");
      // The losing record is marked as well, so the key search does not offer it again and it is
      // not counted as unreferenced.
      taken.insert(offset);
      return;
    }
    taken.insert(offset);
    if (!how.empty()) out.recovered.push_back("installation " + Q(name) + ": " + how);
    for (const auto& field : cut) {
      out.recovered.push_back("installation " + Q(name) + ": " + field + " had no NUL and is cut to fit");
    }
  };
  for (int32_t i = 0; i < n; ++i) {
    const auto e = At<InstallIndexEntry>(b, fmt::kIndexOffset + fmt::kEntrySize * uint64_t(i));
    const InstallIndexEntry zero{};
    if (std::memcmp(&e, &zero, sizeof e) == 0) continue;
    const std::string key(FieldView(e.key, fmt::kKeyLength));
    const std::string label = "entry " + std::to_string(i) + " (" + Q(key) + ")";
    const uint64_t offset = fmt::RecordOffset(e.reference);
    auto r = record_at(offset);
    fmt::Key expected{};
    if (r && PlausibleRecord(*r)) {
      // The copy gives MakeKey a NUL-terminated name even when the field has none.
      std::string name(FieldView(r->machine_name, sizeof r->machine_name - 1));
      fmt::MakeKey(name.c_str(), expected);
    }
    const bool key_matches = r && PlausibleRecord(*r) && fmt::CompareKeyBytes(expected, e.key) == 0;
    // A direct reference is accepted if either sign holds: the in-use mark or a matching key. An
    // entry with neither waits for the key search, as does a second entry that points at a record
    // already taken.
    if (r && PlausibleRecord(*r) && !taken.count(offset) && (fmt::InUse(e) || key_matches)) {
      std::string how;
      if (!fmt::InUse(e)) how = "its index entry had lost its in-use mark";
      else if (!key_matches) how = "the key of its index entry is derived again from its machine name";
      take(offset, *r, how);
      continue;
    }
    // With neither a mark nor a key there is nothing to search by, so the entry is dropped without
    // a note.
    if (!fmt::InUse(e) && key.empty()) continue;
    pending.emplace_back(static_cast<uint32_t>(i), key);
  }
  // Entries that miss their record: the unclaimed record with their key.
  std::map<std::string, std::vector<uint64_t>> unclaimed;  // key -> record offsets
  // The condition admits whole records only, so a tail cut short by the end of the file is never
  // read.
  for (uint64_t at = record_area; at + fmt::kRecordSize <= b.size(); at += fmt::kRecordSize) {
    if (taken.count(at)) continue;
    const auto r = At<InstallRecord>(b, at);
    if (!PlausibleRecord(r)) continue;
    std::string name(FieldView(r.machine_name, sizeof r.machine_name - 1));
    fmt::Key k;
    fmt::MakeKey(name.c_str(), k);
    unclaimed[std::string(FieldView(k, fmt::kKeyLength))].push_back(at);
  }
  // Runs after all direct references have made their claims, so a search by key cannot take a
  // record that a later entry points to.
  for (const auto& [entry, key] : pending) {
    auto it = unclaimed.find(key);
    std::vector<uint64_t> candidates;
    if (it != unclaimed.end()) {
      for (uint64_t at : it->second) {
        // Tested again because an earlier pass of this loop may have taken one. With two waiting
        // entries and two records of the same key, the first entry gets the newer record and the
        // second the one left over.
        if (!taken.count(at)) candidates.push_back(at);
      }
    }
    const std::string label = "index entry " + std::to_string(entry) + " (" + Q(key) + ")";
    if (candidates.size() == 1) {
      take(candidates[0], At<InstallRecord>(b, candidates[0]),
           "its index entry did not lead to its record; found again by its key");
    } else if (candidates.empty()) {
      out.lost.push_back(label + ": its record cannot be found (a reference outside the records, or a record "
                         "the end of the file cuts short)");
    } else {
      // Several unclaimed records with that key: the one changed last (a
      // removed installation's record may share the key).
      uint64_t best = candidates[0];
      for (uint64_t at : candidates) {
        // Strictly later wins, so among equal times the record nearest the start of the file is
        // kept.
        if (At<InstallRecord>(b, at).modified > At<InstallRecord>(b, best).modified) best = at;
      }
      take(best, At<InstallRecord>(b, best),
           "its index entry did not lead to its record; found again by its key (the latest of " +
               std::to_string(candidates.size()) + " records with that key)");
    }
  }
  // Counted last, when all claims are settled. These records are only reported as a number and do
  // not go into the new file.
  for (uint64_t at = record_area; at + fmt::kRecordSize <= b.size(); at += fmt::kRecordSize) {
    if (!taken.count(at) && PlausibleRecord(At<InstallRecord>(b, at))) ++out.unreferenced;
  }

  // ---- the new file: the library's layout ----
  std::vector<InstallRecord> records;
  for (auto& [name, r] : by_name) records.push_back(r);
  // The map delivers the records by name, and the stable sort keeps that order among names that
  // share a key.
  std::stable_sort(records.begin(), records.end(), [](const InstallRecord& a, const InstallRecord& c) {
    fmt::Key ka, kc;
    fmt::MakeKey(a.machine_name, ka);
    fmt::MakeKey(c.machine_name, kc);
    return fmt::CompareKeyBytes(ka, kc) < 0;
  });
  // Each old entry yields at most one record, so n is normally enough; the maximum guards the
  // unsigned subtraction for first_used against wrapping round.
  const int32_t entries = std::max<int32_t>(n, static_cast<int32_t>(records.size()));
  ControlInfo h = fmt::NewHeader();
  h.index_entries = entries;
  // The counts come from what was actually recovered, not from the old header.
  h.install_count = static_cast<int32_t>(records.size());
  h.profile_count = static_cast<int32_t>(out.profiles.size());
  const uint64_t length = fmt::FileLengthFor(entries, records.size());
  // Everything not written below stays zero, which is how unused index entries are represented.
  out.bytes.assign(static_cast<size_t>(length), '\0');
  std::memcpy(out.bytes.data(), &h, sizeof h);
  // Used entries sit at the end of the index: with 100 entries and 3 records they take places 97,
  // 98 and 99.
  const uint64_t first_used = uint64_t(entries) - records.size();
  const uint64_t new_records = fmt::FileLengthFor(entries, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    InstallIndexEntry e{};
    fmt::MakeKey(records[i].machine_name, e.key);
    // Records are packed in key order without gaps, so the old offsets no longer hold and each
    // entry gets a new reference.
    const uint64_t at = new_records + fmt::kRecordSize * i;
    e.reference = fmt::Reference(static_cast<uint32_t>(at));
    std::memcpy(out.bytes.data() + fmt::kIndexOffset + fmt::kEntrySize * (first_used + i), &e, sizeof e);
    std::memcpy(out.bytes.data() + at, &records[i], sizeof records[i]);
    out.installations.push_back(std::string(Field(records[i].machine_name)));
  }
  const uint64_t new_slots = fmt::kIndexOffset + fmt::kEntrySize * uint64_t(entries);
  // All slots are copied, empty ones included, so every profile keeps its slot number.
  for (int s = 0; s < fmt::kSlots; ++s) {
    std::memcpy(out.bytes.data() + new_slots + fmt::kSlotSize * uint64_t(s), &slots[s], sizeof slots[s]);
  }
  out.index_entries = entries;
  // Set only here, once the image is complete.
  out.usable = true;
  return out;
}

}  // namespace qvadmin
