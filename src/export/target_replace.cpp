#include "export/target_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "tul/component_name.hpp"
#include "tul/message.hpp"
#include "tul/text.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Attempts at finding a hidden name nobody holds.
constexpr int kNameAttempts = 64;
// Attempts at judging a folder that other writers keep moving.
constexpr int kJudgingAttempts = 16;

std::string shown(const fs::path& path) { return tul::utf8_lossy(path.string(), tul::Utf8Replacement::byte); }

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

struct ReplaceFault {
  std::optional<ReplaceStep> step;
  int error_number = 0;
  std::optional<ReplaceStep> interlude_step;
  ReplaceInterlude interlude;
};

std::mutex& fault_mutex() {
  static std::mutex instance;
  return instance;
}

ReplaceFault& fault() {
  static ReplaceFault instance;
  return instance;
}

// The injected failure of `step`, if a test asked for one.
std::error_code injected(ReplaceStep step) {
  const std::lock_guard<std::mutex> lock(fault_mutex());
  if (fault().step == step) return std::error_code(fault().error_number, std::generic_category());
  return {};
}

// The action a test asked to run before `step` of replacing an old target,
// given where that old target stands, then the step's injected failure.
std::error_code injected(ReplaceStep step, const fs::path& old_target) {
  ReplaceInterlude action;
  {
    const std::lock_guard<std::mutex> lock(fault_mutex());
    if (fault().interlude_step == step) action = fault().interlude;
  }
  if (action) action(old_target);
  return injected(step);
}

// Renames `from` to `to` only while nothing stands at `to`. Where the file
// system lacks the no-replace rename, a directory is renamed plainly (which
// replaces at most an empty directory, so nothing is lost) and a file is
// linked and unlinked (a link never replaces); without hard links either, a
// file is renamed once nothing is found at `to`.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int code = errno;
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) return std::error_code(code, std::generic_category());
  if (target_kind(from) == TargetKind::directory) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
  }
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST || target_kind(to) != TargetKind::none) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return last_error();
}

bool is_taken(std::error_code code) {
  return code == std::errc::file_exists || code == std::errc::directory_not_empty;
}

CoreError replaced_by_another_writer(const fs::path& target) {
  return CoreError::other(shown(target) +
                          " was replaced by another writer during the export; nothing was lost, and the output of "
                          "this export was discarded");
}

CoreError existing_target_refusal(const fs::path& target) {
  return CoreError::other("refusing to overwrite existing " + shown(target) +
                          " \xE2\x80\x94 pass overwrite=True to replace");
}

// A file output never replaces a folder, with or without `overwrite`.
CoreError folder_refusal(const fs::path& target, const TargetRule& rule) {
  return CoreError::other("refusing to overwrite " + shown(target) + ": it is a folder, and the " +
                          std::string(rule.format_name) +
                          " format writes a file; remove it yourself or choose another path");
}

// What a FIFO, a socket or a device node is called in a refusal; none for
// any other kind of entry.
std::optional<std::string_view> special_kind_text(fs::file_type type) {
  if (type == fs::file_type::fifo) return "a FIFO";
  if (type == fs::file_type::socket) return "a socket";
  if (type == fs::file_type::character) return "a character device";
  if (type == fs::file_type::block) return "a block device";
  return std::nullopt;
}

TargetKind kind_of(const fs::file_status& status) {
  if (!fs::exists(status)) return TargetKind::none;
  if (status.type() == fs::file_type::directory) return TargetKind::directory;
  if (status.type() == fs::file_type::symlink) return TargetKind::link;
  return special_kind_text(status.type()) ? TargetKind::special : TargetKind::other;
}

// No output replaces a FIFO, a socket or a device node, with or without
// `overwrite`: moving a file over one would take its name from whatever
// reads or writes through it (a copy of /dev/null, or the node itself).
CoreError special_refusal(std::string_view kind, const fs::path& target, const TargetRule& rule) {
  return CoreError::other("refusing to overwrite " + shown(target) + ": it is " + std::string(kind) + ", and the " +
                          std::string(rule.format_name) + " format writes " +
                          (rule.directory_output() ? "a folder" : "a file") +
                          "; remove it yourself or choose another path");
}

// A directory output never replaces a file, with or without `overwrite`.
CoreError file_refusal(const fs::path& target, const TargetRule& rule) {
  return CoreError::other("refusing to overwrite " + shown(target) + ": it is a file, and the " +
                          std::string(rule.format_name) +
                          " format writes a folder; remove it yourself or choose another path");
}

// The refusal of what stands at `path` by its kind alone: a FIFO, a socket
// or a device node, a folder where a file output goes, a file where a
// directory output goes. `path` is what is looked at (the target without
// its trailing separators, or where it was moved aside); `target` is named.
std::optional<CoreError> kind_refusal(const fs::path& path, const fs::path& target, const TargetRule& rule) {
  std::error_code code;
  const fs::file_status status = fs::symlink_status(path, code);
  if (code) return std::nullopt;
  const TargetKind kind = kind_of(status);
  if (kind == TargetKind::special) return special_refusal(*special_kind_text(status.type()), target, rule);
  if (kind == TargetKind::directory && !rule.directory_output()) return folder_refusal(target, rule);
  if (kind == TargetKind::other && rule.directory_output()) return file_refusal(target, rule);
  return std::nullopt;
}

// Which folder stands at a path: its device and inode; none for anything
// but a directory.
struct FolderIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

// What judging the entry at `path` found: the refusal of a directory at
// `target` (looked at under `path`) that the output may not replace, or the
// entries judged of one it may.
struct Judged {
  std::optional<CoreError> refusal;
  std::vector<tul::JudgedEntry> entries;
};

Judged judge_directory(const fs::path& path, const fs::path& target, const TargetRule& rule) {
  if (!rule.directory_output()) return {};
  tul::DirectoryVerdict verdict;
  for (int attempt = 0; attempt < kJudgingAttempts; ++attempt) {
    const std::optional<FolderIdentity> before = folder_identity(path);
    if (!before) return {};
    verdict = rule.judge_directory(path);
    // A verdict counts only for a folder that stood at the path all along:
    // another writer may move it away (and then remove it) meanwhile.
    if (folder_identity(path) == before) break;
    if (!verdict.foreign) verdict.entries.clear();  // judged of another folder: removes nothing
  }
  if (!verdict.foreign) return {std::nullopt, std::move(verdict.entries)};
  if (!verdict.unwritten_maps.empty()) {
    std::string names;
    for (const std::string& name : verdict.unwritten_maps) {
      names += (names.empty() ? "" : ", ") + tul::quoted_text(name, tul::QuoteStyle::invisible);
    }
    return {CoreError::other("refusing to overwrite " + shown(target) + ": the folder holds maps this call does not " +
                             "write (" + names + "), which it would lose; remove it yourself or choose another path"),
            {}};
  }
  return {CoreError::other("refusing to overwrite " + shown(target) + ": it is a folder that was not written by a " +
                           std::string(rule.format_name) + " export (" + *verdict.foreign +
                           "); remove it yourself or choose another path"),
          {}};
}

std::optional<CoreError> refusal_of(const fs::path& path, const fs::path& target, const TargetRule& rule) {
  if (auto refused = kind_refusal(path, target, rule)) return refused;
  return judge_directory(path, target, rule).refusal;
}

// An open folder, closed when it goes away.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  OpenFolder& operator=(OpenFolder&&) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Whether `info` is of the judged entry: the same folder, or the same file
// unchanged since (a folder changes as what it holds is removed).
bool is_judged(const struct stat& info, const tul::JudgedEntry& entry) {
  if (info.st_dev != static_cast<dev_t>(entry.device) || info.st_ino != static_cast<ino_t>(entry.inode) ||
      S_ISDIR(info.st_mode) != entry.directory) {
    return false;
  }
  return entry.directory ||
         (info.st_ctim.tv_sec == entry.changed_seconds && info.st_ctim.tv_nsec == entry.changed_nanoseconds);
}

// Removes from the folder `old` the entries that were judged and still are
// the files and folders judged (each folder, given after what it holds, only
// once it is empty), then `old` itself once it is empty. Nothing else is
// removed or looked into: an entry put there after it was judged, and a
// folder that another file system or folder was mounted on, stay. The first
// failure, other than an entry gone already, or none when `old` is gone.
std::error_code remove_judged(const fs::path& old, const std::vector<tul::JudgedEntry>& entries) {
  std::error_code first;
  const auto note = [&](int code) {
    if (!first && code != ENOENT) first = std::error_code(code, std::generic_category());
  };
  {
    const OpenFolder root(::open(old.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd() < 0) return std::error_code(errno, std::generic_category());
    for (const tul::JudgedEntry& entry : entries) {
      // Each folder on the way must be the judged one, opened without
      // following a link.
      std::vector<OpenFolder> chain;
      int at = root.fd();
      fs::path prefix;
      bool reached = true;
      for (const fs::path& part : entry.relative.parent_path()) {
        prefix /= part;
        chain.emplace_back(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        const auto folder = std::find_if(entries.begin(), entries.end(),
                                         [&](const tul::JudgedEntry& e) { return e.relative == prefix; });
        if (chain.back().fd() < 0 || ::fstat(chain.back().fd(), &info) != 0 || folder == entries.end() ||
            !is_judged(info, *folder)) {
          reached = false;
          break;
        }
        at = chain.back().fd();
      }
      if (!reached) continue;
      const fs::path name = entry.relative.filename();
      struct stat info {};
      if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        note(errno);
        continue;
      }
      if (!is_judged(info, entry)) continue;  // not what was judged
      if (::unlinkat(at, name.c_str(), entry.directory ? AT_REMOVEDIR : 0) != 0) note(errno);
    }
  }
  if (::rmdir(old.c_str()) != 0) note(errno);
  return first;
}

// Removes the old target moved aside to `aside`: a link itself, or what was
// judged of a folder. The first failure, or none when nothing is left.
std::error_code remove_old(const fs::path& aside, const std::vector<tul::JudgedEntry>& judged) {
  if (target_kind(aside) != TargetKind::directory) {
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  return remove_judged(aside, judged);
}

// Moves the old target aside, the output in, and removes the old target.
CoreResult<Placed> replace_existing(const fs::path& output, const fs::path& target, const TargetRule& rule) {
  if (auto refused = refusal_of(target, target, rule)) {
    remove_quietly(output);
    return unexpected(*refused);
  }

  fs::path aside;
  std::error_code code = injected(ReplaceStep::move_aside, target);
  for (int attempt = 0; !code && attempt < kNameAttempts; ++attempt) {
    aside = hidden_sibling(target, "old");
    code = rename_no_replace(target, aside);
    if (!is_taken(code)) break;
  }
  if (code == std::errc::no_such_file_or_directory) {
    // Gone since it was found: another writer has moved it.
    remove_quietly(output);
    return unexpected(replaced_by_another_writer(target));
  }
  if (code) {
    remove_quietly(output);
    return unexpected(CoreError::io(code, "moving the existing " + shown(target) + " aside; it was left as it was"));
  }

  // What was moved aside is judged again: it may have changed since it was
  // first looked at, and nothing but what this judging finds to be a
  // previous export is ever removed.
  std::optional<CoreError> refused = kind_refusal(aside, target, rule);
  Judged judged;
  if (!refused) {
    judged = judge_directory(aside, target, rule);
    refused = std::move(judged.refusal);
  }
  if (refused) {
    remove_quietly(output);
    if (rename_no_replace(aside, target)) {
      return unexpected(CoreError::other(refused->message() + "; it could not be moved back and is kept at " +
                                         shown(aside)));
    }
    return unexpected(*refused);
  }

  code = injected(ReplaceStep::move_in, aside);
  if (!code) code = rename_no_replace(output, target);
  if (is_taken(code)) {
    // Another writer put its own output there meanwhile: that complete
    // output stays, and the old target, which both meant to replace, goes.
    remove_quietly(output);
    if (remove_old(aside, judged.entries) && target_kind(aside) != TargetKind::none) {
      return unexpected(CoreError::other(replaced_by_another_writer(target).message() + "; what is left of the "
                                         "previous one is at " + shown(aside) + ": remove it yourself"));
    }
    return unexpected(replaced_by_another_writer(target));
  }
  if (code) {
    remove_quietly(output);
    if (const std::error_code back = rename_no_replace(aside, target); back) {
      return unexpected(CoreError::io(code, "moving the new output to " + shown(target) +
                                                "; the previous one could not be moved back and is kept at " +
                                                shown(aside)));
    }
    return unexpected(
        CoreError::io(code, "moving the new output to " + shown(target) + "; the previous one was moved back"));
  }

  // The new output is in place; what cannot be removed of the old target
  // stays under its hidden name rather than failing a finished export, and
  // is reported.
  code = injected(ReplaceStep::remove_old, aside);
  if (!code) code = remove_old(aside, judged.entries);
  if (code && target_kind(aside) != TargetKind::none) return Placed{LeftBehind{target, aside, code}};
  return Placed{};
}

}  // namespace

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

fs::path without_trailing_separators(const fs::path& target) {
  std::vector<fs::path> parts(target.begin(), target.end());
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  fs::path out;
  for (const fs::path& part : parts) out /= part;
  return out;
}

CoreResult<Ok> check_target_path(const fs::path& target) {
  if (target.empty()) return unexpected(CoreError::other("refusing to write: the path is empty"));
  const fs::path clean = without_trailing_separators(target);
  const fs::path last = clean.filename();
  if (last.empty() || last == "." || last == "..") {
    return unexpected(CoreError::other("refusing to write to " + shown(target) +
                                       ": the path must end in the name of a file or folder, not in \".\", \"..\" "
                                       "or a separator alone"));
  }
  // A name longer than a file system holds would fail only at the final
  // move (or when a parent folder is made), after the whole computation.
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    const std::size_t bytes = it->native().size();
    if (bytes <= tul::kMaxComponentBytes) continue;
    const bool is_last = std::next(it) == clean.end();
    return unexpected(CoreError::other(tul::format_message(
        "refusing to write to {}: {} holds {} bytes, and a file system holds at most {} bytes in one name",
        {shown(target), is_last ? "its last name" : "a folder name in it", std::to_string(bytes),
         std::to_string(tul::kMaxComponentBytes)})));
  }
  std::error_code code;
  const fs::path current = fs::current_path(code);
  if (code) return Ok{};  // no working folder to protect
  const fs::path working = fs::canonical(current, code);
  if (code) return Ok{};
  const fs::path parent = clean.has_parent_path() ? clean.parent_path() : fs::path(".");
  const fs::path folder = fs::weakly_canonical(fs::absolute(parent), code);
  if (code) return Ok{};
  const fs::path resolved = folder / last;
  // The final component is not resolved: a link of that name is what gets
  // replaced, never what it leads to.
  const auto [at, rest] = std::mismatch(resolved.begin(), resolved.end(), working.begin(), working.end());
  if (at == resolved.end()) {
    return unexpected(CoreError::other("refusing to write to " + shown(target) +
                                       ": it is the working folder or one of its ancestors"));
  }
  return Ok{};
}

TargetKind target_kind(const fs::path& target) {
  std::error_code code;
  const fs::file_status status = fs::symlink_status(target, code);
  if (code) return TargetKind::none;
  return kind_of(status);
}

ParentFolders::~ParentFolders() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

CoreResult<Ok> ParentFolders::create(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && target_kind(p) == TargetKind::none; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code code;
    if (fs::create_directory(*it, code)) {
      made_.push_back(*it);
    } else if (code) {
      return unexpected(CoreError::io(code, "creating the parent directory " + shown(folder)));
    }
  }
  return Ok{};
}

fs::path hidden_sibling(const fs::path& target, std::string_view role, std::string_view suffix) {
  static std::atomic<std::uint64_t> calls{0};
  std::string name = ".orvane-";
  name += role;
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(calls.fetch_add(1, std::memory_order_relaxed));
  name += suffix;
  const fs::path clean = without_trailing_separators(target);
  return clean.has_parent_path() ? clean.parent_path() / name : fs::path(name);
}

std::string left_behind_warning(const LeftBehind& left) {
  return shown(left.target) + " holds the new output, but the previous one could not be removed (" +
         left.error.message() + "); what is left of it is at " + shown(left.kept_at) + ": remove it yourself";
}

CoreResult<Ok> check_target(const fs::path& target, bool overwrite, const TargetRule& rule) {
  if (auto checked = check_target_path(target); !checked) return checked;
  const fs::path clean = without_trailing_separators(target);
  // "x.mif/" names a folder: a file written as "x.mif" is not what was asked.
  if (!rule.directory_output() && target.native().ends_with('/')) {
    return unexpected(CoreError::other("refusing to write to " + shown(target) +
                                       ": the trailing separator names a folder, and the " +
                                       std::string(rule.format_name) +
                                       " format writes a file; drop the separator or choose a folder format"));
  }
  if (target_kind(clean) == TargetKind::none) return Ok{};
  if (auto refused = kind_refusal(clean, target, rule)) return unexpected(*refused);
  if (!overwrite) return unexpected(existing_target_refusal(target));
  if (auto refused = judge_directory(clean, clean, rule).refusal) return unexpected(*refused);
  return Ok{};
}

CoreResult<Placed> move_into_place(const fs::path& output, const fs::path& target, bool overwrite,
                                   const TargetRule& rule) {
  const fs::path clean = without_trailing_separators(target);
  const bool directory = target_kind(output) == TargetKind::directory;
  const bool replacing = directory && overwrite;
  if (replacing && target_kind(clean) != TargetKind::none) return replace_existing(output, clean, rule);
  // Judged again right before the move: what was put there since the checks
  // is refused as they refuse it (a file's rename would replace a FIFO).
  if (auto refused = kind_refusal(clean, target, rule)) {
    remove_quietly(output);
    return unexpected(*refused);
  }
  std::error_code code = injected(ReplaceStep::move_in);
  if (!code) {
    // A file replaces a file in one rename, so the target is never missing.
    code = overwrite && !directory ? (::rename(output.c_str(), clean.c_str()) == 0 ? std::error_code() : last_error())
                                   : rename_no_replace(output, clean);
  }
  if (!code) return Placed{};
  // Taken since it was found free: by another writer, or by the user.
  if (replacing && is_taken(code)) return replace_existing(output, clean, rule);
  remove_quietly(output);
  // A folder (or, for a directory output, a file) put there since the
  // checks: refused as the checks refuse it.
  if (auto refused = kind_refusal(clean, target, rule)) return unexpected(*refused);
  if (is_taken(code) && !overwrite) return unexpected(existing_target_refusal(target));
  return unexpected(CoreError::io(code, "moving the new output to " + shown(target)));
}

void set_replace_fault_for_testing(std::optional<ReplaceStep> step, int error_number) {
  const std::lock_guard<std::mutex> lock(fault_mutex());
  fault().step = step;
  fault().error_number = error_number;
}

void set_replace_interlude_for_testing(std::optional<ReplaceStep> step, ReplaceInterlude action) {
  const std::lock_guard<std::mutex> lock(fault_mutex());
  fault().interlude_step = step;
  fault().interlude = std::move(action);
}

}  // namespace orvane
