#pragma once
// The audit trail on disk: one JSON object per line, appended to one file
// with a single write each and rotated by size into numbered files
// ("audit.log.1" is the newest of those), a bounded number of files kept.
// Ids increase by one per entry and go on from the newest file at start-up,
// so an id is never given out twice while the files are kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audit {

struct TrailLimits {
  // A file that would grow past this is rotated before the entry is written.
  std::uint64_t maxFileBytes = 4 * 1024 * 1024;
  // The live file and the rotated ones; the oldest goes at each rotation.
  int keptFiles = 5;
};

// Called with each entry as written (compact JSON, no line feed), in id
// order, while the trail's lock is held.
using EntrySink = std::function<void(std::string_view entry)>;

// One page of entries, newest first.
struct Page {
  std::vector<std::string> entries;   // compact JSON objects as stored
  std::optional<std::uint64_t> next;  // the `before` that gives the next page; none at the oldest
};

class Trail {
 public:
  explicit Trail(std::string path, TrailLimits limits = {}, EntrySink sink = {});
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Learns the last id from the newest file that holds one and opens the
  // live file for appending. A file that cannot be opened is logged; every
  // append tries again.
  void open();

  // Appends one entry: fields is a compact JSON object with at least one
  // member, which gets "id" and "time" put in front. Returns the id. A
  // failed write is logged once (until writing works again) and never
  // reported to the caller: the action goes on, the entry still reaches the
  // sink.
  std::uint64_t append(std::string_view fields, std::string_view time);

  // Entries with an id below before (all when none), newest first, at most
  // limit, across every kept file.
  Page read(std::optional<std::uint64_t> before, std::size_t limit) const;

  // Calls visit with every line that starts like an entry with an id below
  // before (all when none), newest first, across every kept file, until it
  // returns false. The lines are as stored and not checked further: one
  // pass over the files for callers that pick a few entries out of many.
  void scan(std::optional<std::uint64_t> before, const std::function<bool(std::string_view line)>& visit) const;

  std::uint64_t lastId() const;
  // "audit.log", "audit.log.1", ...: the files in order from newest to oldest.
  std::string fileName(int index) const;

 private:
  bool openLive();
  void rotate();
  void noteFailure(const std::string& message);

  const std::string path_;
  const TrailLimits limits_;
  const EntrySink sink_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t lastId_ = 0;
  bool failing_ = false;
};

// The id an entry line starts with ({"id":N,...}); none when it has none.
std::optional<std::uint64_t> entryId(std::string_view line);

}  // namespace audit
