#pragma once
// Page services for files, paths and dialogs ("host:fs.*", "host:path.*", "host:dialog.*").
// Paths are used as given; byte lists travel as JSON arrays of numbers.
#include "core/call.hpp"

namespace tolvany::services {

// {path} -> text (UTF-8, kept as stored)
Reply fs_read_text_file(const Call& call);
// {path} -> list of bytes
Reply fs_read_file(const Call& call);
// {path, contents: text} -> null; the old contents stay whole when the write fails
Reply fs_write_text_file(const Call& call);
// {path, contents: list of bytes} -> null; as fs_write_text_file
Reply fs_write_file(const Call& call);
// {path, recursive?} -> null
Reply fs_mkdir(const Call& call);
// {path} -> null; files only
Reply fs_remove(const Call& call);
// {path} -> flag
Reply fs_exists(const Call& call);

// {} -> the program's own folder
Reply path_resource_dir(const Call& call);
// {} -> the application's cache / data folder
Reply path_app_cache_dir(const Call& call);
Reply path_app_data_dir(const Call& call);
// {parts: [text]} -> the parts joined with "/"
Reply path_join(const Call& call);
// {} -> "/"
Reply path_sep(const Call& call);

// {title?, defaultPath?, multiple?, directory?, filters?: [{name, extensions}]}
// -> null when cancelled, else a path (or a list of paths with `multiple`)
Reply dialog_open(const Call& call);
// {title?, defaultPath?, filters?} -> null when cancelled, else the chosen path
Reply dialog_save(const Call& call);

}  // namespace tolvany::services
