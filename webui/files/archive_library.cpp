/*
 * Binds libarchive at run time and hands out a table of its functions. The first request opens the
 * library and looks up each function by name; the outcome, good or bad, is kept in a static that
 * later requests only read. A caller gets either the complete table or null with a reason.
 */
#include "files/archive_library.hpp"

#include <dlfcn.h>

#include <mutex>

#ifndef WEBUI_LIBARCHIVE
#define WEBUI_LIBARCHIVE "libarchive.so.13"
#endif

namespace {

// functions may be used only when ok is true: after a failed lookup the table is filled up to the
// missing name and null from there on.
struct Loaded {
  ArchiveLibrary functions{};
  bool ok = false;
  std::string error;
};

// F is deduced from the table's member, so the cast gives the symbol the signature declared in
// libarchive's header. The compiler cannot check that name belongs to that member.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(WEBUI_LIBARCHIVE) + ": no " + name;
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded l;
  // Never closed: the functions stay valid for the life of the process.
  void* h = ::dlopen(WEBUI_LIBARCHIVE, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror may return null, from which a std::string must not be built.
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : WEBUI_LIBARCHIVE ": cannot be loaded";
    return l;
  }
  ArchiveLibrary& f = l.functions;
  std::string& e = l.error;
  // The chain stops at the first missing name, which is the one error reports. A member added to
  // the table needs its own lookup here, or it stays null while ok is true.
  l.ok = resolve(h, "archive_write_new", f.write_new, e) && resolve(h, "archive_write_free", f.write_free, e) &&
         resolve(h, "archive_write_set_format_zip", f.write_set_format_zip, e) &&
         resolve(h, "archive_write_set_options", f.write_set_options, e) &&
         resolve(h, "archive_write_set_bytes_per_block", f.write_set_bytes_per_block, e) &&
         resolve(h, "archive_write_set_bytes_in_last_block", f.write_set_bytes_in_last_block, e) &&
         resolve(h, "archive_write_open", f.write_open, e) && resolve(h, "archive_write_header", f.write_header, e) &&
         resolve(h, "archive_write_data", f.write_data, e) &&
         resolve(h, "archive_write_finish_entry", f.write_finish_entry, e) &&
         resolve(h, "archive_write_close", f.write_close, e) && resolve(h, "archive_error_string", f.error_string, e) &&
         resolve(h, "archive_entry_new", f.entry_new, e) && resolve(h, "archive_entry_free", f.entry_free, e) &&
         resolve(h, "archive_entry_set_pathname_utf8", f.entry_set_pathname_utf8, e) &&
         resolve(h, "archive_entry_set_filetype", f.entry_set_filetype, e) &&
         resolve(h, "archive_entry_set_perm", f.entry_set_perm, e) &&
         resolve(h, "archive_entry_set_size", f.entry_set_size, e) &&
         resolve(h, "archive_entry_set_mtime", f.entry_set_mtime, e);
  return l;
}

}  // namespace

const ArchiveLibrary* archiveLibrary(std::string& error) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.functions;
}
