// File access. Every read of the content tree goes through the functions of
// this header (read a file, list a directory, does a path exist, its size and
// modification time, open a file for serving), and so do the server's own
// writes: one place in which the content snapshot is kept coherent. Reads
// are answered from the snapshot when it is on (configureContentSnapshot)
// and can answer for the path, else from the disk; ContentAccess::Disk asks
// the disk whatever the snapshot holds.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrivo {

struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  bool isLink = false;  // only from linkInfo, and in a listing
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  std::int64_t modifiedSeconds() const { return modifiedNs / 1000000000; }
  std::int64_t modifiedMillis() const { return modifiedNs / 1000000; }
};

// --- The content snapshot ---

enum class ContentAccess { Snapshot, Disk };

// Turns the snapshot on with a bound on the memory of what it holds, or off
// (every read goes to the disk). Called at start, before the first request.
// Returns the reason when it cannot be had (then reads go to the disk).
std::string configureContentSnapshot(bool enabled, std::size_t capacityBytes);
// Empty when reads below `dir` are answered from the snapshot, else why not
// (the snapshot is off, no watch can be placed, a network file system...).
std::string contentSnapshotWhyNot(const std::string& dir);
// Bytes held by the snapshot now.
std::size_t contentSnapshotMemory();

// What this request has read of the content so far: for each tree (the
// first component of a path) the generation it had at the first read. A
// tree's generation is raised whenever something the snapshot held of it
// goes (a change, the memory bound); while none of the stamp's trees has a
// new one, every read that the snapshot held answers as before.
struct ContentStamp {
  std::uint64_t all = 0;  // raised when everything goes
  std::vector<std::pair<std::string, std::uint64_t>> trees;
};
// nullopt when there is no snapshot.
std::optional<ContentStamp> contentReadStamp();
// After taking the pending notifications (once per request): true when no
// tree of the stamp has a new generation.
bool contentStampCurrent(const ContentStamp& stamp);
// What this request read, for telling later whether any of it changed;
// when the request changed the content itself (a download list written),
// the generations after its own changes, so that they do not count.
std::optional<ContentStamp> contentStampAfterRequest();
// After taking the pending notifications (once per request): when a change
// notification last came for a tree of the stamp, whether or not it touched
// anything a read had held (a file written again after a first write);
// nullopt when none came since the start, or without a snapshot.
std::optional<std::chrono::steady_clock::time_point> contentLastChange(const ContentStamp& stamp);
// True when every read of the content in this request so far was answered
// from what the snapshot holds, so that a change of it raises its tree's
// generation.
bool contentReadsHeld();

// A reading of the clock on which the drains of the change notifications
// are stamped: take it right after a read of a connection returned bytes,
// and give it to the ContentArrivalScope of the requests they carry.
std::uint64_t contentArrivalStamp();

// One request's reads on this thread: the pending change notifications are
// taken at its first read, not before every read, so an edit that finished
// before the request began is seen and the request sees one state of the
// tree (its own writes included).
class ContentReadScope {
 public:
  ContentReadScope();
  ~ContentReadScope();
  ContentReadScope(const ContentReadScope&) = delete;
  ContentReadScope& operator=(const ContentReadScope&) = delete;
};

// The requests that came in one read of a connection (the streams of one
// HTTP/2 read): the pending change notifications are taken once, at the
// first read of the first of them, and serve the others too. All of them
// were sent before that read, so an edit that finished before any of them
// was sent is seen by each.
//
// Given an arrival stamp (contentArrivalStamp, taken after a read of the
// connection that brought bytes of these requests), a drain this thread
// began after the stamp serves them already: the edit's notification was
// queued before the edit returned, so before the client sent the bytes and
// before that read returned them; a drain begun later took it.
class ContentArrivalScope {
 public:
  ContentArrivalScope();
  explicit ContentArrivalScope(std::uint64_t arrival);
  ~ContentArrivalScope();
  ContentArrivalScope(const ContentArrivalScope&) = delete;
  ContentArrivalScope& operator=(const ContentArrivalScope&) = delete;
};

// --- Reading ---

// Bytes that never change once made, shared by whoever holds them: the
// content snapshot, a kept page, and every answer being written from them.
// A holder that drops or replaces its copy leaves the others theirs.
using SharedBytes = std::shared_ptr<const std::string>;

// A small regular file whole, with its size and time of the same state.
struct HeldFile {
  FileInfo info;
  SharedBytes content;  // never null
};
// The file from the content snapshot when it is a regular file (not a link)
// of at most maxSize bytes that the snapshot can hold; nullopt otherwise,
// and then the caller reads the disk.
std::optional<HeldFile> heldSmallFile(const std::string& path, std::size_t maxSize);

// Reads a whole file; false when it cannot be read (missing, a directory).
bool readFile(const std::string& path, std::string& out, ContentAccess access = ContentAccess::Snapshot);

// Whether the path names anything (through links).
bool pathExists(const std::string& path, ContentAccess access = ContentAccess::Snapshot);

// What the path names, through links; nullopt when it names nothing.
std::optional<FileInfo> fileInfo(const std::string& path, ContentAccess access = ContentAccess::Snapshot);
// The entry itself, a link not followed.
std::optional<FileInfo> linkInfo(const std::string& path, ContentAccess access = ContentAccess::Snapshot);

// The entry names of a directory, without "." and "..", in the order the
// file system gives them; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& dir,
                                                  ContentAccess access = ContentAccess::Snapshot);

struct DirEntry {
  std::string name;
  // Through links: a link to a file lists as that file, a link to a
  // directory as a directory; isLink tells the link itself apart.
  FileInfo info;
  bool hasInfo = false;  // false when the entry vanished or cannot be looked at
};
// The entries with what each one is; one look-up per entry more than listNames.
std::optional<std::vector<DirEntry>> listEntries(const std::string& dir,
                                                 ContentAccess access = ContentAccess::Snapshot);

// Opens a regular file for serving; -1 for anything else (missing, a
// directory, a pipe). The caller owns the descriptor.
int openRegularFile(const std::string& path, FileInfo& info);

// --- Writing ---
//
// Every write, rename and removal below resolves the directory it works in
// beneath the working directory (openat2 with RESOLVE_BENEATH; where the
// kernel lacks it, a walk that opens each component with O_NOFOLLOW and so
// follows no link at all), then acts on the last element itself: a link
// that stays inside is followed, one that leaves makes the call fail with
// EXDEV, and a link at the last element is replaced or removed, never
// written through. The working directory's own entries are the operator's:
// a top-level link (a shared upload/ or cert/, a site directory kept
// elsewhere) is followed, and beneath it the same rule holds with its
// target as the root. The server names its files relative to the working
// directory; an absolute path is taken as it is. Reading follows links
// wherever they go.

// Called once per refused path (EXDEV above), from the thread that tried;
// the paths told so far are forgotten with each call of this.
void reportRefusedWrites(std::function<void(const std::string& path)> report);
// Tests: resolve by the component walk even where openat2 exists.
void resolveWritesByWalkOnly(bool on);

struct WriteOptions {
  mode_t mode = 0644;
  bool exactMode = false;  // the mode whatever the umask says
  bool sync = false;       // on the disk before the rename
};
// Writes a file whole: the bytes that `fill` writes to the descriptor go to
// a temporary file beside `target`, which is then renamed over it, so a
// reader sees the old file or the whole new one and a failure leaves
// nothing behind. errno tells why when it returns false.
bool writeFileWhole(const std::string& target, const WriteOptions& options, const std::function<bool(int fd)>& fill);
bool writeFileWhole(const std::string& target, const std::string& content, const WriteOptions& options = {});
// A byte copy of `from`, written whole as above.
bool copyFileWhole(const std::string& from, const std::string& to, const WriteOptions& options = {});

// Writes all of data to fd; false on an error.
bool writeAll(int fd, const char* data, std::size_t size);

// Moves `from` to `to` only when `to` does not exist, as one step.
// Returns 0 on success, else the errno value (EEXIST when `to` exists).
int renameNoReplace(const std::string& from, const std::string& to);

// mkdir with mode 0777 less the umask; true only when this call made it
// (errno is EEXIST when it was there already).
bool makeDirectory(const std::string& path);
// Creates a new file, failing with EEXIST when the name is taken; -1 on failure.
int createNewFile(const std::string& path, mode_t mode);
// True when it was removed.
bool removeFile(const std::string& path);
// Only an empty directory goes.
void removeDirectory(const std::string& path);
// A file or a directory with everything below it (links not followed); a
// path that names nothing is no error. The reason in `error` on failure.
bool removeTree(const std::string& path, std::string& error);
// Every missing directory of a path, outermost first; the failing step's
// text ("mkdir <part>: <reason>") in `error`.
bool makeDirectories(const std::string& path, std::string& error);

// Whether path is the very file that standard output writes to.
bool isStandardOutput(const std::string& path);

}  // namespace ostrivo
