#pragma once
// libarchive, loaded the first time an archive is made. Linked in, it would
// bring the dozen libraries it needs (XML, ICU, every compressor) into the
// server at start: about 1.6 MiB of resident memory, for a download that an
// operator asks for now and then.
#include <archive.h>
#include <archive_entry.h>

#include <string>

struct ArchiveLibrary {
  decltype(&archive_write_new) write_new;
  decltype(&archive_write_free) write_free;
  decltype(&archive_write_set_format_zip) write_set_format_zip;
  decltype(&archive_write_set_options) write_set_options;
  decltype(&archive_write_set_bytes_per_block) write_set_bytes_per_block;
  decltype(&archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&archive_write_open) write_open;
  decltype(&archive_write_header) write_header;
  decltype(&archive_write_data) write_data;
  decltype(&archive_write_finish_entry) write_finish_entry;
  decltype(&archive_write_close) write_close;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_new) entry_new;
  decltype(&archive_entry_free) entry_free;
  decltype(&archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
  decltype(&archive_entry_set_filetype) entry_set_filetype;
  decltype(&archive_entry_set_perm) entry_set_perm;
  decltype(&archive_entry_set_size) entry_set_size;
  decltype(&archive_entry_set_mtime) entry_set_mtime;
};

// The library, loaded once; null when it cannot be, with the reason in
// error (the same reason on every call).
const ArchiveLibrary* archiveLibrary(std::string& error);
