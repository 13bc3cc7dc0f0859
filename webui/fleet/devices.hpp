#pragma once
// The board list file and the one lock that serialises every access to it.
#include <mutex>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

inline constexpr const char* kDevicesFile = "devices.json";

// Parses a whole board list document: a JSON array whose elements are
// objects or null, or null itself. Anything else is an error whose text says
// what was met.
Result<json::Value> parseDeviceList(std::string_view text);

// What became of a cycle's probe results at the write-back.
struct WriteBack {
  bool dropped = false;  // the list was gone or unreadable by then
  Error writeError;      // the list was merged but could not be stored
};

// The board list file behind its lock. Every read and write of the file, by
// the endpoint and by the monitor alike, goes through here; the lock is held
// for the file operation alone, never while a body is read or a board probed.
class DeviceStore {
 public:
  explicit DeviceStore(std::string path = kDevicesFile) : path_(std::move(path)), file_(path_) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  const std::string& path() const { return path_; }
  // The file's bytes as they are (Error::code ENOENT when there is none).
  Result<std::string> read() const;
  // Replaces the file with the list, in the pretty form.
  Error write(const json::Value& list);
  // The monitor's write-back, in one hold of the lock: the list as the file
  // holds it now takes the probe results of the snapshot (mergeProbeResults)
  // and is stored again. A list that is gone or no longer parses drops them.
  WriteBack mergeBack(const json::Value& snapshot);

 private:
  // Serializes the writers; a reader needs no lock, as every write
  // replaces the file in one step.
  std::mutex mutex_;
  std::string path_;
  CachedFile file_;
};

// The process's board list, shared by the devices endpoint and the monitor.
extern DeviceStore deviceStore;
