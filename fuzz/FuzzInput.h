#pragma once

// Reading a fuzz input: the bytes give small numbers, the integers worth trying at the library's
// boundaries, and strings built from the tokens that matter to it. Reading past the end gives
// zero bytes, so a step cut off by the end of the input still reads whole.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jovfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool Empty() const { return mPos >= mSize; }
    uint8_t Byte() { return Empty() ? 0 : mData[mPos++]; }

    int32_t Int() {
        switch (Byte() % 8) {
            case 0:
                return 0;
            case 1:
                return static_cast<int32_t>(Byte()) - 128;
            case 2:
                return INT32_MIN;
            case 3:
                return INT32_MAX;
            case 4:
                return -1;
            case 5:
                return 1;
            case 6: {
                uint32_t v = 0;
                for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
                return static_cast<int32_t>(v);
            }
            default:
                return Byte() % 4;
        }
    }

    std::string Raw(size_t max) {
        const size_t length = Byte() % (max + 1);
        std::string bytes;
        while (bytes.size() < length && !Empty()) bytes.push_back(static_cast<char>(Byte()));
        return bytes;
    }

    // Text with the bytes that matter to the library: zero bytes, commas, dashes, bytes from 0x80
    // up, "jovd" and its look-alikes, the four commands and their look-alikes, printf directives,
    // empty strings and, now and then, a very long one.
    std::string Text() {
        static const std::vector<std::string> kTokens = {
            "",
            "jovd",
            "JOVD",
            "jovd2",
            "jovd ",
            "app",
            "svc",
            "motion-on",
            "motion-off",
            "camera-on",
            "camera-off",
            "Motion-on",
            "motion-on ",
            "motion-on-x",
            "-",
            ",",
            "3,1",
            "0,1",
            "3",
            ",5",
            "3,1,7",
            "%s%n%p",
            "%n%n%n%n",
            "\x80",
            "\xff\xfe",
            "\xc3\xa9",
            "\xed\xa0\x80",
            std::string(1, '\0'),
            std::string("3\0,1", 4),
            "a",
            "b",
            "B",
            "ab",
            "motion_config",
            "ar_config",
        };
        const uint8_t selector = Byte();
        switch (selector % 16) {
            case 10:
            case 11:
            case 12:
                return Raw(32);
            case 13: {
                std::string text = kTokens[Byte() % kTokens.size()];
                return text + kTokens[Byte() % kTokens.size()];
            }
            case 14: {
                std::string text = kTokens[Byte() % kTokens.size()];
                return text + Raw(16);
            }
            case 15: {
                // A 64 KiB string costs a hundred times a short call; one in 64 keeps it rare.
                const size_t length = Byte() % 64 == 0 ? 64 * 1024 : 1024;
                return std::string(length, static_cast<char>(Byte()));
            }
            default:
                return kTokens[Byte() % kTokens.size()];
        }
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

}  // namespace jovfuzz
