// The one decision of what the page may make Korvo reach: a path is opened once, where the
// opened descriptor really lies is checked against the granted folders, and the caller reads from
// that descriptor, so a link swapped in after the check leads nowhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/handles.h"

namespace korvo::grant {

// The lexically normalised form of an absolute path: "." and empty components dropped, ".."
// removes the previous component (never above "/"), no trailing "/". Nothing for a relative
// path or one holding a NUL.
std::optional<std::string> normalize_absolute(std::string_view path);

// The non-empty components of a path, in order ("/a//b/" gives "a", "b").
std::vector<std::string_view> split_components(std::string_view s);

// Whether the absolute, normalised `path` is `folder` itself or lies below it, comparing whole
// components (so "/a/bc" is not within "/a/b"); case-sensitive.
bool within(std::string_view path, std::string_view folder);

// How the real location of a path is found: following a final symlink (reading, listing) or
// not (renaming, trashing, where the link itself is what is meant).
enum class Follow { Final, NotFinal };

// The path with its existing part resolved through symlinks (realpath of the longest existing
// prefix, the rest appended).
std::string resolve_existing(const std::string& normalized, Follow follow);

// A folder as named (normalised) and where it lies now (its links resolved): the two forms a path
// is compared with, since either may be how the page names what lies inside. Empty for a relative
// path or one holding a NUL.
std::vector<std::string> forms_of(std::string_view folder);

// Where an open descriptor lies now, as the kernel names it; empty when it cannot tell (the
// file was deleted, or /proc is not there).
std::string location(int fd);

// A name that opens the very file `fd` holds open, for readers that take a path.
std::string descriptor_path(int fd);

// Where a path really lies: the folder of a scope its real location lies in and the rest
// below it ("" for the folder itself). Nothing in either was a symlink when it was resolved.
struct Located {
  std::string base;
  std::string rel;
};

// Opens a located path with the kernel resolving it beneath its base and following no symlink on
// the way (the base itself is reached without symlinks too), so a folder swapped for a symlink
// after the check makes the open fail (ELOOP, EXDEV) instead of leading out of the scope. An
// invalid descriptor and errno on failure.
UniqueFd open_located(const Located& at, int flags);

// The folder holding a located path, opened as above, and the path's own name in it: what is
// renamed or tested without following a final symlink. The base of the scope itself is named
// in its parent.
struct LocatedEntry {
  UniqueFd dir;
  std::string name;
};
LocatedEntry open_located_parent(const Located& at);

// What is to be done with the path; it decides how the path is opened.
enum class Use {
  List,   // a folder, its final link followed
  Read,   // a file's bytes, its final link followed; opened non-blocking, so a FIFO never holds
  Entry,  // the entry itself (a link is the link): its folder is opened, its name kept
};

enum class Verdict {
  Opened,     // inside: read from `fd`
  Forbidden,  // outside the grants, or cannot be told to lie inside; nothing more is said
  Withheld,   // inside, but it is or holds a withheld folder
  Failed,     // inside, and the open failed with `error`
};

struct Decision {
  Verdict verdict = Verdict::Forbidden;
  UniqueFd fd;       // List: the folder; Read: the file; Entry: the folder holding the entry
  std::string real;  // where it lies (Entry: the real folder joined with `name`)
  std::string name;  // Entry: the entry's name in `fd`
  int error = 0;     // Failed: the open's errno
};

struct Folders {
  std::vector<std::string> granted;   // each reached with everything below it, as recorded
  std::vector<std::string> withheld;  // never reached, nor a folder holding one (Entry only)
  bool below_only = false;            // a granted folder itself is outside (what it holds is in)
};

// The one answer to a path the page may not reach, whatever the command: it says nothing of what
// lies there.
std::string forbidden_text(std::string_view path);

// The folders a command that takes a path from the page reads or watches in: those the user
// granted, nothing withheld.
Folders granted(const AppHandle& app);

// Decides on `path` as the page named it. A path that is relative, holds a NUL or lies outside
// every granted folder as written is refused without touching the file system; one inside is
// opened and refused when the descriptor turns out to lie outside (a link leading out). A failed
// open is Failed only where the walk that failed stood inside: the verdict never rests on a
// second look at the name.
Decision open(std::string_view path, Use use, const Folders& folders);

}  // namespace korvo::grant
