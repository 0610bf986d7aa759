// Judging a directory before a fixel directory replaces it: does it hold one
// output of the fixel directory writer, and nothing else? Every name must be
// one the writer gives, and every image must read back as one it makes:
// a header of the writer's form, the shape that image has in a fixel
// directory, and the size the header gives.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "files/file_output.hpp"
#include "tul/formats/mrtrix_fixel_dir.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kNifti2HeaderSize = 540;
constexpr std::uint64_t kNifti2DataOffset = 544;
constexpr std::array<std::uint8_t, 8> kNifti2Magic{0x6E, 0x2B, 0x32, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::int16_t kNiftiUint32 = 768;
constexpr std::int16_t kNiftiFloat32 = 16;
constexpr std::int16_t kElementBits = 32;
constexpr std::int64_t kNiftiMostAxes = 7;
constexpr std::string_view kMifMagic = "mrtrix image\n";
constexpr std::string_view kMifEnd = "\nEND\n";
// Longer than any header the writer makes.
constexpr std::size_t kLargestMifHeader = std::size_t{64} << 10;
constexpr std::uint64_t kElementBytes = 4;

enum class Element : std::uint8_t { uint32, float32 };

// What an image's header says: its sizes, element type and where its data
// begin.
struct ImageFacts {
  std::vector<std::uint64_t> dims;
  Element element = Element::float32;
  std::uint64_t data_offset = 0;
};

std::optional<std::uint64_t> parsed_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A single-file NIfTI-2 header as the writer makes it: its size and magic,
// a 32-bit element type, one to seven axes, data right after the header and
// its four extension bytes.
std::optional<ImageFacts> nifti2_facts(std::string_view bytes) {
  if (bytes.size() < kNifti2DataOffset) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (load_le<std::int32_t>(p) != kNifti2HeaderSize) return std::nullopt;
  if (!std::equal(kNifti2Magic.begin(), kNifti2Magic.end(), p + 4)) return std::nullopt;
  ImageFacts facts;
  const std::int16_t datatype = load_le<std::int16_t>(p + 12);
  if (datatype != kNiftiUint32 && datatype != kNiftiFloat32) return std::nullopt;
  if (load_le<std::int16_t>(p + 14) != kElementBits) return std::nullopt;
  facts.element = datatype == kNiftiUint32 ? Element::uint32 : Element::float32;
  const std::int64_t axes = load_le<std::int64_t>(p + 16);
  if (axes < 1 || axes > kNiftiMostAxes) return std::nullopt;
  for (std::int64_t i = 1; i <= axes; ++i) {
    const std::int64_t size = load_le<std::int64_t>(p + 16 + 8 * i);
    if (size < 0) return std::nullopt;
    facts.dims.push_back(static_cast<std::uint64_t>(size));
  }
  if (load_le<std::int64_t>(p + 168) != static_cast<std::int64_t>(kNifti2DataOffset)) return std::nullopt;
  facts.data_offset = kNifti2DataOffset;
  return facts;
}

// A MIF header as the writer makes it: the magic line, then "key: value"
// lines up to "END", among them the sizes, "Float32LE" or "UInt32LE", and
// the data in the same file at an offset past the header.
std::optional<ImageFacts> mif_facts(std::string_view bytes) {
  if (!bytes.starts_with(kMifMagic)) return std::nullopt;
  const std::size_t end = bytes.find(kMifEnd, kMifMagic.size() - 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view lines = bytes.substr(kMifMagic.size(), end + 1 - kMifMagic.size());
  ImageFacts facts;
  bool has_dims = false, has_type = false, has_file = false;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t stop = lines.find('\n', at);
    const std::string_view line = lines.substr(at, stop - at);
    at = stop + 1;
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (key == "dim") {
      for (std::size_t from = 0; from <= value.size();) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        const std::optional<std::uint64_t> size = parsed_count(value.substr(from, comma - from));
        if (!size) return std::nullopt;
        facts.dims.push_back(*size);
        from = comma + 1;
      }
      has_dims = true;
    } else if (key == "datatype") {
      if (value != "UInt32LE" && value != "Float32LE") return std::nullopt;
      facts.element = value == "UInt32LE" ? Element::uint32 : Element::float32;
      has_type = true;
    } else if (key == "file") {
      if (!value.starts_with(". ")) return std::nullopt;
      const std::optional<std::uint64_t> offset = parsed_count(value.substr(2));
      if (!offset || *offset < end + kMifEnd.size()) return std::nullopt;
      facts.data_offset = *offset;
      has_file = true;
    }
  }
  if (!has_dims || !has_type || !has_file) return std::nullopt;
  return facts;
}

// Which image a file of the directory is, by its stem.
enum class Role : std::uint8_t { index, directions, per_fixel };

class FixelDirJudge {
 public:
  FixelDirJudge(const fs::path& directory, std::string_view kind) : directory_(directory), kind_(kind) {}

  // Why the image named `name` is not one the writer makes in its `role`,
  // or none; the directions image is judged first, and sets the fixel count.
  std::optional<std::string> judge(const std::string& name, Role role) {
    const bool nifti = kind_ == ".nii";
    const std::optional<FileHead> head =
        read_file_head(directory_ / name, nifti ? kNifti2DataOffset : kLargestMifHeader);
    const std::string quoted = quoted_text(name, QuoteStyle::invisible);
    if (!head) return quoted + " cannot be read";
    const std::optional<ImageFacts> facts = nifti ? nifti2_facts(head->bytes) : mif_facts(head->bytes);
    if (!facts || !has_shape(*facts, role)) return quoted + " is not an image of one";
    if (role == Role::directions) fixels_ = facts->dims[0];
    std::uint64_t elements = 1;
    bool overflows = false;
    for (std::uint64_t size : facts->dims) overflows = overflows || __builtin_mul_overflow(elements, size, &elements);
    std::uint64_t expected = 0;
    overflows = overflows || __builtin_mul_overflow(elements, kElementBytes, &expected) ||
                __builtin_add_overflow(expected, facts->data_offset, &expected);
    if (overflows) return quoted + " holds " + decimal(head->size) + " bytes, fewer than its header gives";
    if (head->size != expected) {
      return quoted + " holds " + decimal(head->size) + " bytes, not the " + decimal(expected) +
             " that its header gives";
    }
    return std::nullopt;
  }

 private:
  bool has_shape(const ImageFacts& facts, Role role) const {
    const std::vector<std::uint64_t>& d = facts.dims;
    switch (role) {
      case Role::index:
        return facts.element == Element::uint32 && d.size() == 4 && d[3] == 2;
      case Role::directions:
        return facts.element == Element::float32 && d.size() == 3 && d[1] == 3 && d[2] == 1;
      case Role::per_fixel:
        return facts.element == Element::float32 && d.size() == 3 && d[0] == fixels_ && d[1] == 1 && d[2] == 1;
    }
    return false;
  }

  fs::path directory_;
  std::string_view kind_;
  std::uint64_t fixels_ = 0;
};

}  // namespace

DirectoryVerdict judge_mrtrix_fixel_dir(const fs::path& directory, std::span<const std::string> dpf_names) {
  auto listed = entries_of(directory);
  if (auto* why = std::get_if<std::string>(&listed)) return {*why, {}};
  const std::vector<Entry>& entries = std::get<std::vector<Entry>>(listed);
  if (entries.empty()) return {};
  // One export writes files of one kind, the kind of its index image.
  std::string_view kind;
  for (std::string_view candidate : {".nii", ".mif"}) {
    const std::string index = "index" + std::string(candidate);
    if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == index; })) {
      kind = candidate;
    }
  }
  if (kind.empty()) return {std::string("\"index.nii\" or \"index.mif\" is missing"), {}};
  const auto role_of = [&](std::string_view stem) -> std::optional<Role> {
    if (stem == "index") return Role::index;
    if (stem == "directions") return Role::directions;
    for (const std::string& name : dpf_names) {
      if (fixel_file_stem(name) == stem) return Role::per_fixel;
    }
    return std::nullopt;
  };
  std::vector<std::pair<std::string, Role>> images;
  for (const Entry& entry : entries) {
    const bool named = entry.kind == EntryKind::file && entry.name.size() > kind.size() && entry.name.ends_with(kind);
    const std::optional<Role> role =
        named ? role_of(std::string_view(entry.name).substr(0, entry.name.size() - kind.size())) : std::nullopt;
    if (!role) return {foreign_entry(entry.name, entry), {}};
    images.emplace_back(entry.name, *role);
  }
  const std::string directions = "directions" + std::string(kind);
  if (std::none_of(images.begin(), images.end(), [&](const auto& image) { return image.first == directions; })) {
    return {quoted_text(directions, QuoteStyle::invisible) + " is missing", {}};
  }
  FixelDirJudge judge(directory, kind);
  if (auto why = judge.judge(directions, Role::directions)) return {why, {}};
  for (const auto& [name, role] : images) {
    if (role == Role::directions) continue;
    if (auto why = judge.judge(name, role)) return {why, {}};
  }
  DirectoryVerdict verdict;
  for (const Entry& entry : entries) verdict.entries.push_back(judged(entry, entry.name));
  return verdict;
}

}  // namespace tul
