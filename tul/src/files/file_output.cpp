/*
 * Writes whole files and creates directory trees, turning failures into Io errors that carry the
 * system's error text and the path. It also lists a directory as entries sorted by name and
 * classified by kind, reads a bounded head of a regular file, and builds the messages about
 * entries that do not belong where an export writes. Array and group names are refused unless they
 * are one plain file-name component. A listing works through a single directory descriptor: the
 * folder is opened without following a link, and each entry is then examined relative to that
 * descriptor, also without following links, so the entry itself is what gets classified.
 */
#include "files/file_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "tul/message.hpp"

namespace tul {
namespace {

// Wraps an errno value in the system category, so the message is the operating system's own text,
// paired with the path.
TulError errno_error(int code, const std::filesystem::path& path) {
  return TulError::io(std::error_code(code, std::system_category()), path.string());
}

}  // namespace

Result<Ok> write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // O_TRUNC makes a shorter rewrite drop the old tail. Mode 0644 applies only when the file is
  // created, and the umask still reduces it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(errno, path);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  // One logical write; the loop only resumes what the kernel split.
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      // A write interrupted by a signal before it wrote anything is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int code = errno;
      ::close(fd);
      return errno_error(code, path);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as well, under its own errno, even after every byte was accepted.
  if (::close(fd) != 0) return errno_error(errno, path);
  return Ok{};
}

Result<Ok> create_directory_tree(const std::filesystem::path& path) {
  std::error_code code;
  // The error_code overload keeps create_directories from throwing. An existing directory leaves
  // the code clear.
  std::filesystem::create_directories(path, code);
  if (code) return TulError::io(code, path.string());
  return Ok{};
}

namespace {

// What the system says of `name` inside the open folder `folder`, the name
// itself judged (no link followed, nothing mounted on the way).
bool entry_status(int folder, const char* name, struct statx& info) {
  // AT_SYMLINK_NOFOLLOW makes a link describe itself rather than its target, and AT_NO_AUTOMOUNT
  // keeps the query from triggering an automount.
  return ::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME, &info) == 0;
}

// Whether a listed entry is the root of a mount, as the system says. A
// system too old to say is asked only of folders, by their device: files
// may report the device of the layer they come from (overlay file systems)
// wherever they stand.
bool is_mount_root(const struct statx& entry, const struct statx& folder) {
  // The mask says whether the kernel filled in the mount-root attribute at all. Only then is the
  // attribute bit itself believed.
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Fallback: a folder whose device differs from the listed folder's device lies on another file
  // system.
  return S_ISDIR(entry.stx_mode) &&
         (entry.stx_dev_major != folder.stx_dev_major || entry.stx_dev_minor != folder.stx_dev_minor);
}

std::string unlisted(int code) {
  return "it cannot be listed: " + std::error_code(code, std::generic_category()).message();
}

}  // namespace

std::variant<std::vector<Entry>, std::string> entries_of(const std::filesystem::path& directory) {
  // O_NOFOLLOW makes a symbolic link standing in place of the directory fail to open, instead of
  // listing its target. O_DIRECTORY refuses anything that is not a directory.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unlisted(errno);
  // On success the DIR stream owns fd, so from here on cleanup is closedir alone.
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    const int code = errno;
    ::close(fd);
    return unlisted(code);
  }
  struct statx self {};
  // The folder's own status supplies the device that is_mount_root's fallback compares against.
  if (!entry_status(fd, ".", self)) {
    const int code = errno;
    ::closedir(stream);
    return unlisted(code);
  }
  std::vector<Entry> entries;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on error. Clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (!item) {
      failure = errno;
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct statx info {};
    if (!entry_status(fd, item->d_name, info)) {
      if (errno == ENOENT) continue;  // gone since it was listed
      // Any other status failure ends the listing, and the whole call reports it.
      failure = errno;
      break;
    }
    EntryKind kind = EntryKind::other;
    // Mount roots are tested first, so a mounted folder is reported as a mount rather than a
    // folder.
    if (is_mount_root(info, self)) {
      kind = EntryKind::mount;
    } else if (S_ISREG(info.stx_mode)) {
      kind = EntryKind::file;
    } else if (S_ISDIR(info.stx_mode)) {
      kind = EntryKind::directory;
    } else if (S_ISLNK(info.stx_mode)) {
      kind = EntryKind::link;
    } else if (S_ISFIFO(info.stx_mode)) {
      kind = EntryKind::fifo;
    }
    entries.push_back(Entry{std::string(name), kind, makedev(info.stx_dev_major, info.stx_dev_minor),
                            info.stx_ino, info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec, info.stx_size});
  }
  ::closedir(stream);
  // A failure part-way through discards the partial list.
  if (failure != 0) return unlisted(failure);
  // Byte-wise name order makes the result independent of the order readdir returns entries.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Keeps the path, whether the entry is a folder, and its device, inode and change time. The size
// and the finer kind are dropped.
JudgedEntry judged(const Entry& entry, const std::filesystem::path& relative) {
  return JudgedEntry{relative, entry.kind == EntryKind::directory, entry.device, entry.inode, entry.changed_seconds,
                     entry.changed_nanoseconds};
}

std::optional<FileHead> read_file_head(const std::filesystem::path& path, std::size_t most) {
  // O_NONBLOCK keeps the open from waiting on a FIFO's writer. fstat then rejects anything that is
  // not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<FileHead> head;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // The buffer holds min(most, size) bytes. For example, most 4096 with a 100-byte file gives
    // 100 bytes and a size of 100, while a 10 MB file gives 4096 bytes and its full size.
    head = FileHead{std::string(std::min<std::uint64_t>(most, static_cast<std::uint64_t>(info.st_size)), '\0'),
                    static_cast<std::uint64_t>(info.st_size)};
    std::size_t done = 0;
    while (head && done < head->bytes.size()) {
      const ssize_t n = ::read(fd, head->bytes.data() + done, head->bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        head.reset();  // a read error, or a file cut short meanwhile
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  // nullopt when the path does not open, is not a regular file, or cannot be read in full.
  return head;
}

std::string foreign_entry(std::string_view relative) {
  return quoted_text(relative, QuoteStyle::invisible) + " is not part of one";
}

namespace {

std::string_view kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::file:
      return "a file";
    case EntryKind::directory:
      return "a folder";
    case EntryKind::mount:
      return "a mount point";
    case EntryKind::link:
      return "a symbolic link";
    case EntryKind::fifo:
      return "a FIFO";
    case EntryKind::other:
      break;
  }
  return "a special file";
}

}  // namespace

std::string foreign_entry(std::string_view relative, const Entry& entry) {
  // Only mounts, links and FIFOs get their kind named. A plain file, a folder or any other entry
  // gets the generic "not part of one" wording.
  if (entry.kind == EntryKind::mount || entry.kind == EntryKind::link || entry.kind == EntryKind::fifo) {
    return quoted_text(relative, QuoteStyle::invisible) + " is " + std::string(kind_text(entry.kind));
  }
  return foreign_entry(relative);
}

std::string misplaced_entry(std::string_view relative, const Entry& entry, EntryKind made) {
  // A mount keeps the foreign-entry wording rather than being described as a mismatch of kinds.
  if (entry.kind == EntryKind::mount) return foreign_entry(relative, entry);
  // For example, a file standing where a folder is made reads as the quoted path, then "is a file,
  // where an export writes a folder".
  return quoted_text(relative, QuoteStyle::invisible) + " is " + std::string(kind_text(entry.kind)) +
         ", where an export writes " + std::string(kind_text(made));
}

bool is_plain_component_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Bytes below 0x20 (NUL among them), DEL, both slash kinds and the colon are refused.
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\' || byte == ':') return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

Result<Ok> check_component_name(std::string_view what, std::string_view group, std::string_view name) {
  if (is_plain_component_name(name)) return Ok{};
  // Any `what` other than "group" is worded as an array name.
  std::string message = what == "group" ? "group name '" : "array name '";
  message += name;
  message += "' in '";
  message += group;
  message += "' is not a plain file name (empty, '.', '..', or holding '/', '\\', ':', NUL or a control character)";
  return TulError::invalid_argument(std::move(message));
}

}  // namespace tul
