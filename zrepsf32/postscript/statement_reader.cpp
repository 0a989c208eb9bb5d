// The statement reader: a line gatherer that knows just enough PostScript to
// keep a multi-line definition together. It reads one byte per kernel read so
// that it never holds bytes that belong to whatever follows the statement.
#include "zrepsf32/postscript/statement_reader.h"

#include "frame/filter_support.h"
#include "frame/kernel.h"

namespace zreps {

namespace {

constexpr uint8_t kTab = 0x09;
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kSlash = 0x2F;
constexpr uint8_t kOpenBrace = 0x7B;
constexpr uint8_t kCloseBrace = 0x7D;

bool isLetter(uint8_t byte) noexcept { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }
bool isDigit(uint8_t byte) noexcept { return byte >= '0' && byte <= '9'; }
// A byte that may start the next statement; anything else (control bytes and
// the upper half) still belongs to the statement being read.
bool startsNextStatement(uint8_t byte) noexcept { return byte >= 0x20 && byte <= 0x7F; }

// Any count but 1 ends the reading; a negative one says the read itself failed.
enum class ByteRead : uint8_t { Taken, EndOfFile, Failed };
ByteRead readByte(int32_t fileHandle, uint8_t* byte) noexcept {
    const int32_t count = zrRead(fileHandle, byte, 1);
    if (count == 1) return ByteRead::Taken;
    return count < 0 ? ByteRead::Failed : ByteRead::EndOfFile;
}
StatementEnd endOf(ByteRead read) noexcept {
    return read == ByteRead::Failed ? StatementEnd::ReadFailed : StatementEnd::EndOfFile;
}

// The statement gathered so far, kept terminated after every character so that
// a failed call leaves a readable text behind.
class StatementText {
public:
    explicit StatementText(char* buffer) noexcept : buffer_(buffer) {}
    int32_t length() const noexcept { return length_; }
    void append(uint8_t byte) noexcept {
        buffer_[length_++] = static_cast<char>(byte);
        buffer_[length_] = '\0';
    }
    bool endsWith(const char* tail, int32_t tailLength) const noexcept {
        if (length_ < tailLength) return false;
        const char* from = buffer_ + length_ - tailLength;
        for (int32_t i = 0; i < tailLength; ++i)
            if (from[i] != tail[i]) return false;
        return true;
    }

private:
    char* buffer_;
    int32_t length_ = 0;
};

}  // namespace

int32_t readStatement(int32_t fileHandle, char* buffer, const char* definerName, StatementStop* stop) noexcept {
    const int32_t definerLength = textLengthOf(definerName);
    StatementText text(buffer);
    int32_t openCount = 0;      // literal names opened by a slash and not yet closed
    int32_t braceDepth = 0;     // may go below 0 on stray closing braces
    bool blankPending = false;  // one blank owed before the next stored character
    bool slashPending = false;  // one slash owed before the next stored character
    bool letterSeen = false;
    int32_t blanksInserted = 0;
    int32_t lastSlashAt = 0;    // stored length when the latest slash was read

    // Where things happened, in bytes of this call, for `stop`.
    int32_t consumed = 0;
    int32_t slashReadAt = -1;     // the latest slash
    int32_t earliestOpenAt = -1;  // the slash that opened the earliest name still open
    int32_t firstStoredAt = -1;
    auto finish = [&](int32_t result, StatementEnd end) noexcept {
        if (stop != nullptr) {
            stop->end = end;
            stop->consumed = consumed;
            stop->firstStoredAt = firstStoredAt;
            const bool runsOn = end == StatementEnd::EndOfFile || end == StatementEnd::TooLong;
            stop->openSlashAt = runsOn && openCount > 0 ? earliestOpenAt : -1;
        }
        return result;
    };
    auto take = [&](uint8_t* byte) noexcept {
        const ByteRead read = readByte(fileHandle, byte);
        if (read == ByteRead::Taken) ++consumed;
        return read;
    };
    auto closeOne = [&]() noexcept {
        if (--openCount == 0) earliestOpenAt = -1;
    };

    for (;;) {
        uint8_t byte = 0;
        if (const ByteRead read = take(&byte); read != ByteRead::Taken) return finish(kNoStatement, endOf(read));
        if (text.length() > kStatementMaxLength - 1) return finish(kNoStatement, StatementEnd::TooLong);
        if (isLetter(byte)) letterSeen = true;

        if (byte == kSlash) {
            if (openCount++ == 0) earliestOpenAt = consumed - 1;
            lastSlashAt = text.length();
            slashReadAt = consumed - 1;
            slashPending = true;
            continue;
        }
        if (byte == kOpenBrace) {
            ++braceDepth;
            continue;
        }
        if (byte == kCloseBrace) {
            --braceDepth;
            continue;
        }
        if ((byte == kBlank || byte == kTab) && text.length() > 0) {
            blankPending = true;
            continue;
        }
        if (byte == kCarriageReturn) {
            uint8_t next = 0;
            const ByteRead read = take(&next);
            if (read != ByteRead::Taken) return finish(kNoStatement, endOf(read));
            if (next != kLineFeed) return finish(kNoStatement, StatementEnd::LoneCarriageReturn);
            byte = kLineFeed;  // a CR LF pair is one line break
        }
        if (byte == kLineFeed) {
            if (openCount > 0) {
                blankPending = true;
                continue;
            }
            // A line without a letter does not end: the next line is joined on
            // directly, without a blank.
            if (text.length() > 0 && letterSeen) return finish(kStatementRead, StatementEnd::Complete);
            continue;
        }

        // An owed blank with nothing stored stays owed until something is.
        const bool storeBlank = blankPending && text.length() > 0;
        const int32_t needed = (storeBlank ? 1 : 0) + (slashPending ? 1 : 0) + 1;
        // The owed blank and slash come in together with this byte; if they do
        // not all fit, the statement is too long and nothing of it is stored.
        if (text.length() + needed > kStatementMaxLength) return finish(kNoStatement, StatementEnd::TooLong);
        if (text.length() == 0) firstStoredAt = slashPending ? slashReadAt : consumed - 1;
        if (storeBlank) {
            text.append(kBlank);
            blankPending = false;
            ++blanksInserted;
        }
        if (slashPending) {
            text.append(kSlash);
            if (isDigit(byte)) closeOne();  // a slash before a digit opens nothing
        }
        text.append(byte);
        slashPending = false;

        bool closed = false;
        if ((braceDepth == 0 || lastSlashAt > 0) && text.endsWith("def", 3) && openCount > 0) {
            closeOne();
            closed = true;
        } else if (braceDepth == 0 && definerLength > 0 && text.length() > definerLength && openCount > 0 &&
                   text.endsWith(definerName, definerLength)) {
            // Exactly two inserted blanks is the shape "/name value definer", which
            // closes everything that was opened.
            if (blanksInserted == 2) {
                openCount = 0;
                earliestOpenAt = -1;
            } else {
                closeOne();
            }
            closed = true;
        }
        if (!closed || openCount > 0) continue;

        // Look at the byte behind the closing word: a printable one starts the
        // next statement and is given back; a control byte or one of the upper
        // half is taken into this statement by the next turn of the loop.
        uint8_t ahead = 0;
        if (const ByteRead read = take(&ahead); read != ByteRead::Taken) return finish(kNoStatement, endOf(read));
        zrSeek(fileHandle, -1, ZR_SEEK_CUR);
        --consumed;
        if (startsNextStatement(ahead)) return finish(kStatementRead, StatementEnd::Complete);
    }
}

}  // namespace zreps
