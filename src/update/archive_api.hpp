// The libarchive functions the package reader calls, resolved from "libarchive.so.13" on first
// use. Linking it would load it (and its compression libraries) at every start of the program;
// only an update needs it. Internal to update: nothing else includes libarchive headers.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"

namespace zarn::update::detail {

struct ArchiveAPI {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_support_format_empty) support_format_empty;
  decltype(&archive_read_open_memory) open_memory;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_filter_code) filter_code;
  decltype(&archive_filter_count) filter_count;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_size) entry_size;
};

// Loads the library once; later calls return the same table or the same error.
Result<const ArchiveAPI*> Archive();

}  // namespace zarn::update::detail
