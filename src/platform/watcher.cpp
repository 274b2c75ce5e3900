/*
 * Turns inotify records into named events. The add methods record which path each watch descriptor
 * stands for, and poll uses that table to name what it reads. One read can bring several events;
 * they queue in pending_ and leave one per call, so a caller woken by the descriptor has to poll
 * until it gets nullopt.
 */
#include "platform/watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrivo {

std::string WatchEvent::text() const {
  std::string ops;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!ops.empty()) ops += '|';
    ops += name;
  };
  add(create, "CREATE");
  add(write, "WRITE");
  add(remove, "REMOVE");
  add(rename, "RENAME");
  add(chmod, "CHMOD");
  return ops + " \"" + name + "\"";
}

Watcher::Watcher() { fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)); }

Watcher::~Watcher() { close(); }

// Events already queued stay, and poll still hands them out.
void Watcher::close() { fd_.reset(); }

std::string Watcher::addFile(const std::string& path) {
  // The watch follows the inode, not the name: a new file renamed over this path shows up only
  // through a directory watch.
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd < 0) return std::strerror(errno);
  watches_.emplace_back(wd, path);
  return {};
}

std::string Watcher::addDirectory(const std::string& path) {
  int wd = ::inotify_add_watch(
      fd_.get(), path.c_str(),
      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd < 0) return std::strerror(errno);
  // The slash tells poll to append the entry name: "." is kept as "./", and "a" in it becomes
  // "./a".
  watches_.emplace_back(wd, path + "/");
  return {};
}

std::optional<WatchEvent> Watcher::poll(std::string& error) {
  if (pending_.empty() && fd_) {
    alignas(inotify_event) char buffer[8192];
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno != EAGAIN && errno != EINTR) error = std::strerror(errno);
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* raw = reinterpret_cast<inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      // Events were lost here; the rest of the batch is still taken.
      if (raw->mask & IN_Q_OVERFLOW) {
        error = "inotify queue overflow";
        continue;
      }
      std::string base;
      bool known = false;
      for (auto& [wd, path] : watches_)
        if (wd == raw->wd) base = path, known = true;
      if (!known) continue;
      WatchEvent event;
      event.name = raw->len > 0 && !base.empty() && base.back() == '/' ? base + raw->name : base;
      // A file renamed into place is new to the directory, as a fresh copy is.
      event.create = raw->mask & (IN_CREATE | IN_MOVED_TO);
      event.write = raw->mask & IN_MODIFY;
      event.remove = raw->mask & (IN_DELETE | IN_DELETE_SELF);
      event.rename = raw->mask & (IN_MOVED_FROM | IN_MOVE_SELF);
      event.chmod = raw->mask & IN_ATTRIB;
      // Drops records with none of these flags, such as the IN_IGNORED that follows a deleted
      // file's watch.
      if (event.create || event.write || event.remove || event.rename || event.chmod) pending_.push_back(event);
    }
  }
  if (pending_.empty()) return std::nullopt;
  WatchEvent event = pending_.front();
  pending_.erase(pending_.begin());
  return event;
}

}  // namespace ostrivo
