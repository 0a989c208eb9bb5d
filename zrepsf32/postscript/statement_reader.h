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

// How a call of readStatement ended, and where: byte counts of this call,
// counted back from the file's position afterwards, so that the reader needs
// no seek of its own to tell them.
enum class StatementEnd : uint8_t {
    Complete,           // a statement stands in the buffer
    EndOfFile,          // no byte came (a read that delivers none)
    ReadFailed,         // the kernel's read failed
    LoneCarriageReturn, // a CR not followed by LF
    TooLong,            // the statement would not fit in the buffer
};
struct StatementStop {
    StatementEnd end = StatementEnd::Complete;
    int32_t consumed = 0;       // bytes this call took from the file, net of the one given back
    int32_t firstStoredAt = -1; // the byte of the statement's first stored character, counted from the call's first byte
    int32_t openSlashAt = -1;   // at the end of the file, or of the buffer, with a name still open: the byte of the
                                // slash that opened the earliest one still open, counted likewise; -1 otherwise
};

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
//
// When `stop` is given, it tells how the call ended, for the reason a caller
// gives when the statements run out.
int32_t readStatement(int32_t fileHandle, char* buffer, const char* definerName,
                      StatementStop* stop = nullptr) noexcept;

}  // namespace zreps
