#pragma once

#include <filesystem>
#include <string_view>

// What of the memory tree never leaves the machine, by the memory push or by a bundle: the one
// rule both apply, so that neither carries what the other keeps back.
namespace zorv::core {

// Whether a path relative to the home ("/" between segments, any case) is machine-local or
// secret: databases, keys, certificates and model weights by their extension, leftovers of
// interrupted atomic writes (`*.tmp`), anything under a `.git`, `.zorv`, `certs`, `models`,
// `snapshots` or `.snapshots` folder or an `agents` folder outside `01_MEMORY/`, the isolation
// markers, the token, the machine's own files and the home file locks, at any depth.
bool is_machine_local_path(std::string_view rel_path);

// Whether `path`, a file under `home`, lies in an isolated folder: one of its folders, up to
// the home, holds a `.zorv/isolated` entry or an `isolated` file. Links are not followed.
bool is_in_isolated_folder(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace zorv::core
