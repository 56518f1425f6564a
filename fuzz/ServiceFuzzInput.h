#pragma once

// Reading a fuzz input of the service target: bytes, and the integers worth trying as the
// service's results. Reading past the end gives zero bytes.

#include <climits>
#include <cstddef>
#include <cstdint>

namespace svcfuzz {

class Input {
public:
    Input() = default;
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
                return -22;
            case 5:
                return -13;
            case 6: {
                uint32_t v = 0;
                for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
                return static_cast<int32_t>(v);
            }
            default:
                return Byte() % 3;
        }
    }

private:
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mPos = 0;
};

}  // namespace svcfuzz
