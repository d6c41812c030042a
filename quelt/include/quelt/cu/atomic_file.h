// Replacing a whole file so that a reader or a crash sees either the old or
// the new content, never a part: write a temporary file beside it, flush it,
// rename it into place, flush the directory.
#ifndef QUELT_CU_ATOMIC_FILE_H
#define QUELT_CU_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quelt_cu {

// Writes content to path (as given; the caller applies the root), creating
// missing directories. Returns "" on success, else what failed (with the
// system's reason); the old file then stays as it was.
std::string writeFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Removes the temporary files (path + ".XXXXXX") that writes of path left
// behind when their process was killed. Only for the file's single writer,
// at its start, before it writes. Gives how many were removed.
size_t removeStaleTemporaries(const std::string& path);

}  // namespace quelt_cu

#endif
