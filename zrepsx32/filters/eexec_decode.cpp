// eexec decryption: the encrypted section of a Type 1 font that a program
// embeds (`currentfile eexec`), in hexadecimal or binary form, decrypted with
// the fixed public key (r = 55665, c1 = 52845, c2 = 22719), its first four
// plain bytes dropped.
//
// The section ends where the font's trailer begins: a run of 64 '0'
// characters (white space between them allowed in the hexadecimal form),
// which a ciphertext does not hold by chance. The filter stops after that run
// and gives the rest of the trailer (the other zeros and `cleartomark`) back
// to its upstream, so that the program goes on there; an upstream that ends
// first ends the data (inside a run of zeros: a trailer cut short, whose
// zeros are not ciphertext).
#include "zrepsx32/filters/filter_base.h"

namespace zreps::wide::detail {
namespace {

constexpr int32_t kTrailerZeros = 64;

int32_t hexValue(uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class EexecDecode final : public DecodeFilterBase {
public:
    explicit EexecDecode(ByteSource& upstream) : input_(upstream) {}

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        while (made < capacity) {
            // Zeros held back as the possible start of the trailer, which
            // turned out to be ciphertext.
            if (heldZeros_ > 0 && releasing_) {
                --heldZeros_;
                made += cipherCharacter('0', out + made);
                continue;
            }
            releasing_ = false;
            int32_t c;
            if (pending_ >= 0) {
                c = pending_;
                pending_ = -1;
            } else if (form_ != Form::Unknown && replayed_ < headCount_) {
                c = head_[replayed_++];
            } else {
                const int32_t available = input_.fill();
                if (available <= 0) {
                    if (available == 0 && form_ == Form::Unknown && headCount_ > 0) {
                        form_ = Form::Binary;  // fewer than four bytes: not hexadecimal
                        continue;
                    }
                    finish(available);
                    return made;
                }
                c = input_.bytes[input_.pos++];
            }
            if (form_ == Form::Unknown) {
                // White space ahead of the section is skipped; then four hex
                // digits make the hexadecimal form.
                if (headCount_ == 0 && isWhiteSpace(static_cast<uint8_t>(c))) continue;
                head_[headCount_++] = static_cast<uint8_t>(c);
                if (headCount_ == 4) {
                    bool hex = true;
                    for (uint8_t b : head_) hex = hex && hexValue(b) >= 0;
                    form_ = hex ? Form::Hex : Form::Binary;
                }
                continue;
            }
            if (form_ == Form::Hex && isWhiteSpace(static_cast<uint8_t>(c))) continue;
            if (c == '0') {
                if (++heldZeros_ == kTrailerZeros) {
                    heldZeros_ = 0;
                    // The trailer: what follows its first zeros is the program's.
                    if (replayed_ >= headCount_) input_.giveBack();
                    finish(0);
                    return made;
                }
                continue;
            }
            if (heldZeros_ > 0) {
                pending_ = c;
                releasing_ = true;
                continue;
            }
            if (form_ == Form::Hex && hexValue(static_cast<uint8_t>(c)) < 0) {
                finish(FLT_ERR_FORMAT);
                return made;
            }
            made += cipherCharacter(static_cast<uint8_t>(c), out + made);
        }
        return made;
    }

private:
    enum class Form { Unknown, Binary, Hex };

    // Takes one character of ciphertext (a byte, or a hex digit); 1 when it
    // completed a plain byte at *out.
    int32_t cipherCharacter(uint8_t c, uint8_t* out) noexcept {
        uint8_t cipher = c;
        if (form_ == Form::Hex) {
            const int32_t value = hexValue(c);
            if (!haveHigh_) {
                high_ = static_cast<uint8_t>(value);
                haveHigh_ = true;
                return 0;
            }
            haveHigh_ = false;
            cipher = static_cast<uint8_t>(high_ << 4 | value);
        }
        const auto plain = static_cast<uint8_t>(cipher ^ (key_ >> 8));
        key_ = static_cast<uint16_t>((cipher + key_) * 52845u + 22719u);
        if (dropped_ < 4) {
            ++dropped_;
            return 0;
        }
        *out = plain;
        return 1;
    }

    InputWindow input_;
    Form form_ = Form::Unknown;
    uint8_t head_[4] = {};
    int32_t headCount_ = 0;
    int32_t replayed_ = 0;
    int32_t heldZeros_ = 0;
    bool releasing_ = false;
    int32_t pending_ = -1;
    uint16_t key_ = 55665;
    int32_t dropped_ = 0;
    uint8_t high_ = 0;
    bool haveHigh_ = false;
};

}  // namespace

ByteSource* openEexecDecode(const FilterParameters&, ByteSource& upstream) noexcept {
    return createFilter<EexecDecode>(upstream);
}

}  // namespace zreps::wide::detail
