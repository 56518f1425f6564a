#pragma once

// The platform's rules for strings: which strings the parcel refuses to write, and what the
// service receives for the others. Names, callers and commands travel as UTF-16, and everything
// the model knows about that conversion is here.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace jovfuzz {

// A string the parcel refuses to write: the call fails with -22 before anything is sent. The
// conversion does not check the UTF-8: each lead byte's top bits give its sequence length, and
// only a string whose last sequence is cut off is refused. Anything else malformed is sent and
// arrives garbled.
inline bool ParcelRefuses(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        if (text.size() - i < length) return true;
        i += length;
    }
    return false;
}

inline bool ReceivedAllocator(void* data, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* text = static_cast<std::string*>(data);
    text->resize(static_cast<size_t>(length) - 1);
    *buffer = text->data();
    return true;
}

// What the service receives for a string the parcel accepted (the garbling is the parcel's).
inline std::string AsReceived(const std::string& text) {
    // ASCII crosses unchanged; only other bytes need the parcel's own conversion.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        return text;
    }
    ndk::ScopedAParcel parcel(AParcel_create());
    std::string received;
    if (AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())) ==
            STATUS_OK &&
        AParcel_setDataPosition(parcel.get(), 0) == STATUS_OK) {
        AParcel_readString(parcel.get(), &received, ReceivedAllocator);
    }
    return received;
}

}  // namespace jovfuzz
