// For tests and fuzzing only: a plain reading of the image header resolution,
// step by step with copied texts and linear lookups, and without any of the
// remembered walks that make the module's scan linear. The two must always
// agree; this one is simple enough to check by reading.
#pragma once

#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "zrepsf32/postscript/statement_reader.h"
#include "zrepsf32/postscript/word_picker.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zreps::testing {

// Reads a PostScript program statement by statement, keeps its definitions as text, and works out
// image size and depth from the first statement whose trailing words lead to image or colorimage.
// Comments are skipped and definitions go into a table; other statements are scanned from the end,
// with a defined name replaced by its body. The operands are then picked by word position from the
// text where that scan stopped. Definitions, the definer name, the last picked word and the
// operand shift carry over between statements.
struct PlainOutcome {
    int32_t result = FLT_NOT_RECOGNISED;
    int32_t positionAfter = -1;
};

// Use a new object for each program, because run clears none of the state an earlier run left.
class PlainResolution {
public:
    // Resolves the program on the open handle into info, as fltInfo's
    // PostScript branch does.
    PlainOutcome run(int32_t handle, FileInfo* info) {
        PlainOutcome outcome;
        outcome.result = resolve(handle, info);
        outcome.positionAfter = zrSeek(handle, 0, ZR_SEEK_CUR);
        return outcome;
    }

private:
    // Words of any length; those longer than 99 characters are passed over
    // below, as the module does with its 100-byte word buffers.
    static constexpr size_t kLongestWord = 99;
    static constexpr size_t kLongestDefinerName = 11;
    static constexpr size_t kTableCapacity = 500;

    static bool pick(const std::string& text, int32_t n, std::string* word) {
        WordSpan span{};
        if (text.empty() && n == kLastWord) return true;  // the word stays as it was
        if (findWord(text.data(), static_cast<int32_t>(text.size()), n, &span) != kWordPicked) return false;
        *word = text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.length));
        return true;
    }
    static std::string nameOf(const std::string& text) {
        std::string name;
        pick(text, 1, &name);
        return name;
    }
    // Searches from the oldest entry, so the first definition of a name wins over later ones.
    int32_t lookUp(const std::string& word) const {
        if (word.size() > kLongestWord) return -1;
        for (size_t i = 0; i < table_.size(); ++i) {
            if (table_[i].empty()) continue;
            if (nameOf(table_[i]) == word) return static_cast<int32_t>(i);
        }
        return -1;
    }
    std::string bodyOf(int32_t entry) const {
        const std::string& text = table_[static_cast<size_t>(entry)];
        const std::string name = nameOf(text);
        return name.size() < text.size() ? text.substr(name.size() + 1) : "";
    }
    // Brackets are skipped and the value wraps at 32 bits: "[10" and "4294967306" both give 10,
    // while "4294967295" gives -1 and is then looked up as a name.
    static int32_t numberValue(const std::string& word) {
        uint32_t value = 0;
        for (char c : word) {
            if (c >= '0' && c <= '9')
                value = value * 10 + static_cast<uint32_t>(c - '0');
            else if (c != '[' && c != ']')
                return -1;
        }
        return static_cast<int32_t>(value);
    }
    bool operand(const std::string& scan, int32_t position, int32_t fallback, int32_t* value) {
        std::string source = scan;
        bool fallbackTaken = false;
        std::vector<bool> followed(table_.size(), false);
        for (;;) {
            if (!pick(source, position, &current_)) return false;
            if (current_.size() > kLongestWord) return false;
            const int32_t number = numberValue(current_);
            if (number > 0) {
                *value = number;
                return true;
            }
            // A zero restarts the search once, at the fallback position of the original text. The
            // followed marks are kept, so meeting an earlier entry again fails.
            if (number == 0 && fallback > 0) {
                if (fallbackTaken) return false;
                fallbackTaken = true;
                source = scan;
                position = fallback;
                continue;
            }
            const int32_t entry = lookUp(current_);
            if (entry < 0 || followed[static_cast<size_t>(entry)]) return false;
            followed[static_cast<size_t>(entry)] = true;
            source = table_[static_cast<size_t>(entry)];
            // Word 1 of a stored text is its own name, so the value is word 2.
            position = 2;
        }
    }
    void store(const std::string& statement) {
        if (table_.size() == kTableCapacity) return;
        const size_t length = statement.size();
        // Cuts the slash and the closing " def", so "/w 10 def" is stored as "w 10".
        std::string text = length > 5 ? statement.substr(1, length - 5) : "";
        const size_t withoutDef = length - 4;
        // For "/bd {bind def} bind def", 23 characters long, the search runs up to index 9 and
        // finds "bind def" at 5. Without the second "bind" it stops at 4 and misses it.
        for (size_t at = 1; withoutDef >= 11 && at <= withoutDef - 10; ++at) {
            const std::string eight = statement.substr(at, 8);
            if (eight != "bind def" && eight != "load def") continue;
            const std::string name = nameOf(text);
            text = name + " def";
            definer_ = name.size() <= kLongestDefinerName ? name : "";
            break;
        }
        table_.push_back(text);
    }
    int32_t resolve(int32_t handle, FileInfo* info) {
        std::vector<char> buffer(kStatementBufferSize, '\0');
        zrSeek(handle, 0, ZR_SEEK_SET);
        // The first statement is read and dropped, whatever it holds.
        readStatement(handle, buffer.data(), definer_.c_str());
        for (;;) {
            if (readStatement(handle, buffer.data(), definer_.c_str()) != kStatementRead) return FLT_NOT_RECOGNISED;
            const std::string statement = buffer.data();
            const size_t length = statement.size();
            if (statement[0] == '%') continue;
            if (statement[0] == '/' && length >= 3 && statement.compare(length - 3, 3, "def") == 0) {
                store(statement);
                continue;
            }
            std::string scan = statement;
            std::vector<bool> taken(table_.size(), false);
            int32_t components = 0;
            bool found = false;
            for (;;) {
                pick(scan, kLastWord, &current_);
                if (current_ == "image") {
                    components = 1;
                    found = true;
                    break;
                }
                if (current_ == "colorimage") {
                    // With "3 colorimage" at the end, the twelfth character from the end is the
                    // digit 3.
                    components = scan.size() >= 12 ? static_cast<uint8_t>(scan[scan.size() - 12]) - 48 : 1;
                    found = true;
                    break;
                }
                const int32_t entry = lookUp(current_);
                if (entry >= 0) {
                    // Meeting an entry twice means a cycle; this gives up the statement, not the
                    // program.
                    if (taken[static_cast<size_t>(entry)]) break;
                    taken[static_cast<size_t>(entry)] = true;
                    scan = bodyOf(entry);
                    bool tookWord = pick(scan, 3, &current_);
                    if (!tookWord && pick(scan, 2, &current_)) {
                        tookWord = true;
                        // A two-word body is narrowed to its second word, so its first word is
                        // never scanned.
                        scan = current_;
                    }
                    if (tookWord && current_ == "image") offset_ = 1;
                    continue;
                }
                if (scan.size() <= current_.size()) break;
                // Removes the last word and the separator before it, so the next pass sees the
                // word before.
                scan.resize(scan.size() - current_.size() - 1);
            }
            if (!found) continue;
            if (scan.compare(0, 5, "gsave") == 0) ++offset_;
            int32_t width = 0, height = 0, bits = 0;
            // Without a shift, words 1 to 3 are width, height and bits, and the matrix starts at
            // word 4. In "0 20 8 [10 0 0 -20 0 20]" a zero width therefore falls back to "[10",
            // and a zero height would use word 9, "20]".
            if (!operand(scan, offset_ + 1, offset_ + 4, &width)) return FLT_NOT_RECOGNISED;
            // Stored before height is resolved, so a later failure still leaves the width in info.
            info->width = width;
            if (!operand(scan, offset_ + 2, offset_ + 9, &height)) return FLT_NOT_RECOGNISED;
            info->height = height;
            if (!operand(scan, offset_ + 3, 0, &bits)) return FLT_NOT_RECOGNISED;
            info->bitsPerPixel = bits == 8 ? components * 8 : bits;
            info->format = FMT_EPS_RASTER;
            // Rows are padded to 4 bytes: width 10 at 24 bits gives 271 / 32 * 4 = 32 bytes, or
            // 640 for 20 rows. Unsigned arithmetic lets huge sizes wrap.
            const uint32_t rowBits = static_cast<uint32_t>(width) * static_cast<uint32_t>(info->bitsPerPixel) + 31u;
            info->imageSize = static_cast<int32_t>(rowBits / 32u * 4u * static_cast<uint32_t>(height));
            std::memcpy(info->compression, "None", 5);
            return FLT_OK;
        }
    }

    std::vector<std::string> table_;
    std::string definer_;
    std::string current_;
    // Words to skip before the width; once a body sets it to 1, it stays so for later statements.
    int32_t offset_ = 0;
};

}  // namespace zreps::testing
