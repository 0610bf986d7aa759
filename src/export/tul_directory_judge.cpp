// Judging a directory before an output replaces it: does it hold one output
// of a known caller of the directory writer, and nothing else? Nothing is
// judged by a pattern alone: every name must be one that caller writes, and
// every file the size its header gives.
#include "export/tul_directory_judge.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tul/component_name.hpp"
#include "tul/directory_listing.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis.hpp"

namespace orvane {
namespace {

using tul::decimal;
using tul::DirectoryVerdict;
using tul::Entry;
using tul::EntryKind;
using tul::FileHead;
using tul::JudgedEntry;
using tul::QuoteStyle;
using tul::quoted_text;
using tul::entries_of;
using tul::foreign_entry;
using tul::is_plain_component_name;
using tul::judged;
using tul::misplaced_entry;
using tul::read_file_head;
using tul::sh_coefficient_count;

namespace fs = std::filesystem;

constexpr std::string_view kHeaderFile = "header.json";
constexpr std::array<std::string_view, 4> kFixedFiles{"mask.uint8", "offsets.uint32", "directions.3.float32",
                                                      kHeaderFile};
constexpr std::string_view kArrayEnding = ".float32";
constexpr std::uint64_t kFloat32Bytes = 4;
constexpr std::uint64_t kDirectionBytes = 3 * kFloat32Bytes;
constexpr std::uint64_t kOffsetBytes = 4;
// Larger than any header a writer makes, its extra records included.
constexpr std::size_t kLargestHeader = std::size_t{16} << 20;

// What a container header says of the sizes of its files.
struct HeaderFacts {
  std::uint64_t grid_voxels = 0;
  std::uint64_t voxels = 0;
  std::uint64_t offsets = 0;  // one more than the voxels
  std::uint64_t fixels = 0;
  // The columns of an SH array; none without an SH order.
  std::optional<std::uint64_t> sh_columns;
};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_count(const nlohmann::json* value) { return value && value->is_number_unsigned(); }

// The header's facts when it is a container header: an object with the
// voxel-to-world matrix, three dimensions, voxel and fixel counts that fit
// the grid, and, when it has an SH order, a basis size that can be had.
std::optional<HeaderFacts> header_facts(const nlohmann::json& header) {
  const nlohmann::json* affine = member(header, "VOXEL_TO_RASMM");
  if (!affine || !affine->is_array() || affine->size() != 4) return std::nullopt;
  for (const nlohmann::json& row : *affine) {
    if (!row.is_array() || row.size() != 4) return std::nullopt;
    if (!std::all_of(row.begin(), row.end(), [](const nlohmann::json& x) { return x.is_number(); })) {
      return std::nullopt;
    }
  }
  const nlohmann::json* dimensions = member(header, "DIMENSIONS");
  if (!dimensions || !dimensions->is_array() || dimensions->size() != 3) return std::nullopt;
  HeaderFacts facts;
  facts.grid_voxels = 1;
  for (const nlohmann::json& size : *dimensions) {
    if (!is_count(&size)) return std::nullopt;
    if (__builtin_mul_overflow(facts.grid_voxels, size.get<std::uint64_t>(), &facts.grid_voxels)) return std::nullopt;
  }
  const nlohmann::json* voxels = member(header, "NB_VOXELS");
  const nlohmann::json* fixels = member(header, "NB_PEAKS");
  if (!is_count(voxels) || !is_count(fixels)) return std::nullopt;
  facts.voxels = voxels->get<std::uint64_t>();
  facts.fixels = fixels->get<std::uint64_t>();
  if (facts.voxels > facts.grid_voxels) return std::nullopt;
  if (__builtin_add_overflow(facts.voxels, std::uint64_t{1}, &facts.offsets)) return std::nullopt;
  if (const nlohmann::json* order = member(header, "SH_ORDER")) {
    const nlohmann::json* full = member(header, "SH_FULL_BASIS");
    if (!is_count(order) || (full && !full->is_boolean())) return std::nullopt;
    facts.sh_columns = sh_coefficient_count(order->get<std::uint64_t>(), full && full->get<bool>());
    if (!facts.sh_columns) return std::nullopt;
  }
  return facts;
}

// The header at `path` when it parses as a JSON object.
std::optional<nlohmann::json> parsed_header(const fs::path& path) {
  const std::optional<FileHead> head = read_file_head(path, kLargestHeader + 1);
  if (!head || head->size > kLargestHeader) return std::nullopt;
  nlohmann::json header = nlohmann::json::parse(head->bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::nullopt;
  return header;
}

bool names_array(const TulMapLayout& map, std::string_view name) {
  return is_plain_component_name(name) &&
         (!map.names || std::find(map.names->begin(), map.names->end(), name) != map.names->end());
}

// Whether `file` is an array file `map` may hold. Without the header's
// facts the column count in an SH array's name is not judged yet.
bool array_file_fits(const TulMapLayout& map, std::string_view file, const std::optional<HeaderFacts>& facts) {
  if (!file.ends_with(kArrayEnding)) return false;
  std::string_view name = file.substr(0, file.size() - kArrayEnding.size());
  if (!map.sh_columns) return names_array(map, name);
  if (facts) {
    if (!facts->sh_columns) return false;
    if (*facts->sh_columns != 1) {
      std::string columns(1, '.');
      columns += decimal(*facts->sh_columns);
      if (!name.ends_with(columns)) return false;
      name.remove_suffix(columns.size());
    }
    return names_array(map, name);
  }
  const std::size_t dot = name.rfind('.');
  const bool counted = dot != std::string_view::npos && dot + 1 < name.size() &&
                       std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  return names_array(map, name) || (counted && names_array(map, name.substr(0, dot)));
}

bool is_fixed_name(std::string_view name) {
  return std::find(kFixedFiles.begin(), kFixedFiles.end(), name) != kFixedFiles.end();
}

bool is_fixed_file(const Entry& entry) { return entry.kind == EntryKind::file && is_fixed_name(entry.name); }

using Layouts = std::span<const TulDirectoryLayout* const>;

std::vector<const TulMapLayout*> maps_named(Layouts layouts, std::string_view name) {
  std::vector<const TulMapLayout*> maps;
  for (const TulDirectoryLayout* layout : layouts) {
    for (const TulMapLayout& map : layout->maps) {
      if (map.map == name) maps.push_back(&map);
    }
  }
  return maps;
}

// The directory as it is judged: listed once, and each map folder in it
// listed once when first looked at, so that every verdict and the entries
// it gives concern the same files.
class Listing {
 public:
  Listing(fs::path directory, std::vector<Entry> entries)
      : directory_(std::move(directory)), entries_(std::move(entries)) {}

  const std::vector<Entry>& entries() const { return entries_; }

  // What the folder `name` holds, or why it cannot be listed.
  const std::variant<std::vector<Entry>, std::string>& inside(const std::string& name) {
    auto found = inside_.find(name);
    if (found == inside_.end()) found = inside_.emplace(name, entries_of(directory_ / name)).first;
    return found->second;
  }

 private:
  fs::path directory_;
  std::vector<Entry> entries_;
  std::map<std::string, std::variant<std::vector<Entry>, std::string>, std::less<>> inside_;
};

// The first entry, in byte order, that none of `layouts` writes, named in
// the reason; none when every entry is one of theirs.
std::optional<std::string> foreign_entry_of(Listing& listing, Layouts layouts,
                                            const std::optional<HeaderFacts>& facts) {
  for (const Entry& entry : listing.entries()) {
    if (is_fixed_file(entry)) continue;
    // A name an export gives, on an entry of another kind, is told by its
    // kind: a link or a folder where the header should be says more than
    // "not part of one".
    if (is_fixed_name(entry.name)) return misplaced_entry(entry.name, entry, EntryKind::file);
    const std::vector<const TulMapLayout*> maps = maps_named(layouts, entry.name);
    if (maps.empty()) return foreign_entry(entry.name, entry);
    if (entry.kind != EntryKind::directory) return misplaced_entry(entry.name, entry, EntryKind::directory);
    const auto& listed = listing.inside(entry.name);
    if (const auto* why = std::get_if<std::string>(&listed)) return entry.name + ": " + *why;
    const std::vector<Entry>& files = std::get<std::vector<Entry>>(listed);
    for (const Entry& file : files) {
      const bool named = std::any_of(maps.begin(), maps.end(), [&](const TulMapLayout* map) {
        return array_file_fits(*map, file.name, facts);
      });
      const std::string relative = entry.name + "/" + file.name;
      if (!named) return foreign_entry(relative, file);
      if (file.kind != EntryKind::file) return misplaced_entry(relative, file, EntryKind::file);
    }
    if (maps.size() == 1 && files.size() > maps.front()->most_arrays) {
      return quoted_text(entry.name, QuoteStyle::invisible) + " holds " + decimal(files.size()) +
             " arrays, more than the " + decimal(maps.front()->most_arrays) + " written there";
    }
  }
  return std::nullopt;
}

// A file whose size is not the one the header gives, named in the reason.
std::optional<std::string> wrong_size(const Entry& file, std::string_view relative, std::uint64_t rows,
                                      std::uint64_t row_bytes) {
  std::uint64_t expected = 0;
  const bool overflows = __builtin_mul_overflow(rows, row_bytes, &expected);
  if (!overflows && file.size == expected) return std::nullopt;
  const std::string why = quoted_text(relative, QuoteStyle::invisible);
  const std::string header = quoted_text(kHeaderFile, QuoteStyle::invisible);
  if (overflows) return why + " holds " + decimal(file.size) + " bytes, fewer than " + header + " gives";
  return why + " holds " + decimal(file.size) + " bytes, not the " + decimal(expected) + " that " + header + " gives";
}

const Entry* entry_named(const std::vector<Entry>& entries, std::string_view name) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

std::optional<std::string> size_not_from_header(Listing& listing, const TulDirectoryLayout& layout,
                                                const HeaderFacts& facts) {
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 3> fixed{
      {{facts.grid_voxels, 1}, {facts.offsets, kOffsetBytes}, {facts.fixels, kDirectionBytes}}};
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const std::string_view name = kFixedFiles[i];
    if (auto why = wrong_size(*entry_named(listing.entries(), name), name, fixed[i].first, fixed[i].second)) {
      return why;
    }
  }
  for (const Entry& entry : listing.entries()) {
    if (entry.kind != EntryKind::directory) continue;
    const auto map = std::find_if(layout.maps.begin(), layout.maps.end(),
                                  [&](const TulMapLayout& m) { return m.map == entry.name; });
    if (map == layout.maps.end()) continue;  // judged foreign before
    const std::uint64_t rows = map->map == "dpf" ? facts.fixels : facts.voxels;
    const std::uint64_t columns = map->sh_columns ? facts.sh_columns.value_or(0) : 1;
    const auto& listed = listing.inside(entry.name);
    if (const auto* why = std::get_if<std::string>(&listed)) return entry.name + ": " + *why;
    for (const Entry& file : std::get<std::vector<Entry>>(listed)) {
      if (auto why = wrong_size(file, entry.name + "/" + file.name, rows, columns * kFloat32Bytes)) return why;
    }
  }
  return std::nullopt;
}

// Every entry of a directory judged to be an output: the fixed files, and
// each map folder after the arrays in it.
std::vector<JudgedEntry> judged_entries(Listing& listing) {
  std::vector<JudgedEntry> out;
  for (const Entry& entry : listing.entries()) {
    if (entry.kind == EntryKind::directory) {
      for (const Entry& file : std::get<std::vector<Entry>>(listing.inside(entry.name))) {
        out.push_back(judged(file, fs::path(entry.name) / file.name));
      }
    }
    out.push_back(judged(entry, entry.name));
  }
  return out;
}

DirectoryVerdict judged_as_output(const fs::path& directory, std::span<const TulDirectoryLayout> layouts) {
  auto listed = entries_of(directory);
  if (auto* why = std::get_if<std::string>(&listed)) return {*why, {}};
  Listing listing(directory, std::move(std::get<std::vector<Entry>>(listed)));
  if (listing.entries().empty()) return {};

  // First the names that no layout writes, then what the header decides.
  std::vector<const TulDirectoryLayout*> all;
  for (const TulDirectoryLayout& layout : layouts) all.push_back(&layout);
  if (auto why = foreign_entry_of(listing, all, std::nullopt)) return {why, {}};
  for (std::string_view name : kFixedFiles) {
    if (!entry_named(listing.entries(), name)) return {quoted_text(name, QuoteStyle::invisible) + " is missing", {}};
  }
  const std::optional<nlohmann::json> header = parsed_header(directory / kHeaderFile);
  const std::optional<HeaderFacts> facts = header ? header_facts(*header) : std::nullopt;
  const TulDirectoryLayout* owner = nullptr;
  if (facts) {
    for (const TulDirectoryLayout& layout : layouts) {
      if (!layout.owns_header || layout.owns_header(*header)) {
        owner = &layout;
        break;
      }
    }
  }
  if (!owner) return {quoted_text(kHeaderFile, QuoteStyle::invisible) + " is not the header of one", {}};
  const std::array<const TulDirectoryLayout*, 1> own{owner};
  if (auto why = foreign_entry_of(listing, own, facts)) return {why, {}};
  if (auto why = size_not_from_header(listing, *owner, *facts)) return {why, {}};
  return {std::nullopt, judged_entries(listing)};
}


// The per-voxel maps in the folder's "dpv" that no layout writes there: the
// maps of an earlier export whose options or `dpvs` this call does not
// repeat.
std::vector<std::string> unwritten_maps(const fs::path& directory, std::span<const TulDirectoryLayout> layouts) {
  std::vector<std::string> out;
  const auto listed = entries_of(directory / "dpv");
  const auto* files = std::get_if<std::vector<Entry>>(&listed);
  if (!files) return out;
  for (const Entry& file : *files) {
    if (!file.name.ends_with(kArrayEnding)) continue;
    const std::string name = file.name.substr(0, file.name.size() - kArrayEnding.size());
    const bool written = std::any_of(layouts.begin(), layouts.end(), [&](const TulDirectoryLayout& layout) {
      return std::any_of(layout.maps.begin(), layout.maps.end(),
                         [&](const TulMapLayout& map) { return map.map == "dpv" && names_array(map, name); });
    });
    if (!written) out.push_back(name);
  }
  return out;
}

}  // namespace

DirectoryVerdict judge_tul_directory(const fs::path& directory, std::span<const TulDirectoryLayout> layouts) {
  DirectoryVerdict verdict = judged_as_output(directory, layouts);
  if (!verdict.foreign) return verdict;
  // A folder that is an output in every respect but maps in "dpv" that this
  // call does not write is an earlier export of the user's own, with other
  // options or maps: its refusal names them.
  std::vector<TulDirectoryLayout> any_map = {layouts.begin(), layouts.end()};
  for (TulDirectoryLayout& layout : any_map) {
    for (TulMapLayout& map : layout.maps) {
      if (map.map == "dpv") map.names.reset();
    }
  }
  if (judged_as_output(directory, any_map).foreign) return verdict;
  verdict.unwritten_maps = unwritten_maps(directory, layouts);
  return verdict;
}

}  // namespace orvane
