// Reads the next logical statement of a PostScript program: normally one line,
// but a literal name opened by a slash keeps the statement going over line
// breaks until a def (or the caller's definer name) closes it.
#pragma once

#include <cstdint>

namespace zreps {

// Bytes the statement buffer must hold: at most kStatementMaxLength characters
// and the terminator.
constexpr int32_t kStatementBufferSize = 5000;
constexpr int32_t kStatementMaxLength = kStatementBufferSize - 1;

constexpr int32_t kStatementRead = 1;
constexpr int32_t kNoStatement = -1;

// Reads from the kernel file fileHandle, one byte per read, into buffer
// (kStatementBufferSize bytes), terminated after every character stored.
// definerName (terminated, possibly empty) closes a literal name like def.
//
// Returns kStatementRead with the statement in buffer, or kNoStatement at the end
// of the file, on a read failure, on a CR not followed by LF, or when the
// statement would not fit; the buffer then holds what this call had gathered,
// or its earlier contents if it gathered nothing.
//
// The file is left just after the statement, never further: after its LF, or
// after the def that closed it (the byte looked at behind the def is given
// back), because the raster that follows the image statement starts there.
int32_t readStatement(int32_t fileHandle, char* buffer, const char* definerName) noexcept;

}  // namespace zreps
