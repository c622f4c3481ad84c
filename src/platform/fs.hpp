#pragma once
// Plain file and folder operations shared by the command groups and the page's services. Failures
// are the system error text (platform/sys_error.hpp); a name holding a NUL byte is refused with
// kNulInName, since the system would take it cut short and so name another file.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::platform {

// The attributes of `path`, following links; false when they cannot be read.
bool attributes(const std::string& path, struct ::stat& st);

// The whole file as bytes.
Result<std::vector<std::uint8_t>> read_bytes(const std::string& path);

// Creates `path` and every missing folder above it; an existing folder is no error.
Status create_dir_all(const std::string& path);

// Names of a folder's entries in the system's listing order ("." and ".." left out), kept when
// valid UTF-8 and accepted by `keep(full_path)`.
Result<std::vector<std::string>> list_entries(const std::string& dir,
                                              const std::function<bool(const std::string& full_path)>& keep);

}  // namespace tolvany::platform
