// Standard error of the process.
#pragma once

#include "lib/utils/error.h"
#include "platform/fs.h"

namespace k7::platform {

// Makes `file` the process's standard error: everything written to standard error
// from now on, crash reports included, lands in it.
Error RedirectStderr(const File& file);

// The standard error the process was started with, as a descriptor of its own that
// stays when RedirectStderr points standard error elsewhere. `journal`: it is a stream
// of the system's journal (Linux: the one systemd names in JOURNAL_STREAM), which
// takes a "<N>" priority prefix at the start of each line.
struct Console {
  File file;
  bool journal = false;
};
Result<Console> OpenConsole();

}  // namespace k7::platform
