#pragma once
// Putting a finished output in the place of its target without ever losing
// what stood there. A target must name a new entry (not ".", "..", the
// working folder or one of its ancestors); the parent folders it needs are
// made, and those left empty removed again when the export ends; the output is written
// beside the target under a short hidden name and then moved in:
//   1. the output is moved to the target's name, which must be free;
//   2. if something stands there and overwriting is allowed, the old target
//      is moved aside under a hidden name (one rename) and judged there, the
//      output is moved in (one rename), and only then is what was judged of
//      the old target removed: the entries judged, then the folders they
//      emptied. If a step fails, the old target is moved back where it was.
//      What cannot be removed, or was put in the old target after it was
//      judged, stays under its hidden name, and the write reports it rather
//      than failing.
// Every rename refuses to replace what it finds, so that another writer
// racing for the same target is noticed rather than overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/core_error.hpp"
#include "tul/directory_verdict.hpp"

namespace orvane {

// Removes a path and all below it, ignoring failure: the clean-up of an
// output that will not be used.
void remove_quietly(const std::filesystem::path& path);

// The path as it is used on disk: trailing separators dropped.
std::filesystem::path without_trailing_separators(const std::filesystem::path& target);

// Refused before anything is touched: a target whose last component is
// ".", ".." or missing, and the working folder or any of its ancestors.
CoreResult<Ok> check_target_path(const std::filesystem::path& target);

// What stands at a path, the path itself judged (a final symbolic link is
// not followed): nothing, a directory, a symbolic link, a FIFO, socket or
// device node (`special`), or anything else (a file).
enum class TargetKind : std::uint8_t { none, directory, link, special, other };
TargetKind target_kind(const std::filesystem::path& target);

// The missing parent folders of a target, made by one call and removed again
// (deepest first, each only while empty) when the object goes away: after a
// failure all of them, after a success those the output does not stand in
// (the "t2" of "L/t2/../t3").
class ParentFolders {
 public:
  ParentFolders() = default;
  ParentFolders(const ParentFolders&) = delete;
  ParentFolders& operator=(const ParentFolders&) = delete;
  ~ParentFolders();

  // Makes `folder` and its missing ancestors.
  CoreResult<Ok> create(const std::filesystem::path& folder);

 private:
  std::vector<std::filesystem::path> made_;  // outermost first
};

// A fresh hidden name beside the target: ".orvane-{role}-{pid}-{n}{suffix}",
// n counting the calls of the process. Its length does not depend on the
// target's name, so any name the file system takes leaves room for it.
std::filesystem::path hidden_sibling(const std::filesystem::path& target, std::string_view role,
                                     std::string_view suffix = {});

// What is written at a target, for the refusals: the name of its format
// and, for a directory output, which directories it may replace: those that
// hold only what an export of its format writes. `judge_directory` tells
// why a directory is not one (naming the entry), or gives the entries it
// judged when it is; it is empty for a file output, which never replaces a
// directory. A directory output never replaces a file either; it replaces a
// symbolic link (never what the link leads to).
struct TargetRule {
  std::string_view format_name;
  std::function<tul::DirectoryVerdict(const std::filesystem::path&)> judge_directory;
  bool directory_output() const { return static_cast<bool>(judge_directory); }
};

// The refusals made before an export starts: the target's path, a FIFO, a
// socket or a device node at the target (no output replaces one, with or
// without `overwrite`), a folder where a file output would go, a file where a
// directory output would go, an existing target without `overwrite`, and a
// directory the output may not replace. What stands at the target is judged
// at the path without its trailing separators ("out/" is "out").
CoreResult<Ok> check_target(const std::filesystem::path& target, bool overwrite, const TargetRule& rule);

// What a replacement left behind: what is left of the old target, moved
// aside under its hidden name, once the new output was in place (what could
// not be removed, and what was put there after it was judged), and the
// system's reason. The output stands; what is left is the caller's
// to report.
struct LeftBehind {
  std::filesystem::path target;
  std::filesystem::path kept_at;
  std::error_code error;
};

// The warning that tells a caller what was left behind and why.
std::string left_behind_warning(const LeftBehind& left);

// A finished write: the output stands at its target.
struct Placed {
  std::optional<LeftBehind> left_behind;
};

// Moves the finished `output` (a file or a directory beside the target) to
// `target` by the steps above. `overwrite` allows replacing what stands
// there: a file output replaces a file in one rename; a directory output
// replaces what `rule` allows. On failure `output` is removed and the old
// target is where it was.
CoreResult<Placed> move_into_place(const std::filesystem::path& output, const std::filesystem::path& target,
                                   bool overwrite, const TargetRule& rule);

// A test seam: the steps of a replacement, one of which can be made to fail
// with a given system error number as if the system had refused it.
enum class ReplaceStep : std::uint8_t { move_aside, move_in, remove_old };
void set_replace_fault_for_testing(std::optional<ReplaceStep> step, int error_number);

// A test seam: `action` runs right before `step`, given the path where the
// old target stands at that moment (the target itself before it is moved
// aside, its hidden name after), as another process acting meanwhile would.
using ReplaceInterlude = std::function<void(const std::filesystem::path& old_target)>;
void set_replace_interlude_for_testing(std::optional<ReplaceStep> step, ReplaceInterlude action);

}  // namespace orvane
