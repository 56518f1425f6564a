// AParcel: values round trip, strings are carried as UTF-16 and refused only when cut off, array
// and string reads that find no data, bad reads fail.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BinderTestProbe.h"

using bindertest::ByteAllocator;
using bindertest::StringAllocator;

namespace {

// Drives the NDK parcel API through write, rewind and read, and pins the status codes, byte sizes
// and cursor positions that come out. Tests take an empty, self-deleting parcel from NewParcel,
// write into it, and set the position back to 0 before reading, because writes and reads share one
// cursor. Strings and arrays are read through allocator callbacks: some fill real containers,
// others record how they were called and can be told to refuse. The last tests turn to ownership
// and check how long descriptors and binders stay alive while a parcel or a reader holds them.
ndk::ScopedAParcel NewParcel() {
    return ndk::ScopedAParcel(AParcel_create());
}

// Accepts a null string and marks it with the text "<null>", so a test can tell it from an empty
// one. The buffer argument must not be touched in that case, because the reader passes no buffer
// pointer for a null string. For a real string the length counts the terminating NUL, so "ab"
// leaves three chars in the target.
bool NullableStringAllocator(void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::string*>(data);
    if (length < 0) {
        *text = "<null>";
        return true;
    }
    text->resize(static_cast<size_t>(length));
    *buffer = text->data();
    return true;
}

// Refuses a null array, which arrives with length -1; the read then fails with
// STATUS_UNEXPECTED_NULL. The vector keeps ownership of the storage, and it is resized before its
// data pointer is handed out because resizing can move the elements. The length counts elements,
// not bytes.
bool Int32Allocator(void* data, int32_t length, int32_t** buffer) {
    auto* values = static_cast<std::vector<int32_t>*>(data);
    if (length < 0) return false;
    values->resize(static_cast<size_t>(length));
    *buffer = values->data();
    return true;
}

TEST(BinderParcelTest, ValuesRoundTrip) {
    ndk::ScopedAParcel p = NewParcel();
    // Three bytes are one short of a word, so the byte array needs padding and a reader that
    // forgot it would misread everything after.
    const std::vector<int8_t> bytes = {1, -2, 3};
    const std::vector<int32_t> ints = {-1, 0, 1 << 30};
    ASSERT_EQ(AParcel_writeInt32(p.get(), -7), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint32(p.get(), 0xfffffff0u), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(p.get(), -(1LL << 40)), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint64(p.get(), 1ULL << 63), STATUS_OK);
    // Bool, byte and char16_t each fill a whole 4-byte word, so the scalars come to 4 + 4 + 8 + 8
    // + 4 + 4 + 4 + 4 + 8 = 48 bytes.
    ASSERT_EQ(AParcel_writeBool(p.get(), true), STATUS_OK);
    ASSERT_EQ(AParcel_writeByte(p.get(), -5), STATUS_OK);
    ASSERT_EQ(AParcel_writeChar(p.get(), u'\u20ac'), STATUS_OK);
    ASSERT_EQ(AParcel_writeFloat(p.get(), 1.5f), STATUS_OK);
    ASSERT_EQ(AParcel_writeDouble(p.get(), -2.25), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(p.get(), bytes.data(), 3), STATUS_OK);
    // A null pointer with length -1 stores just the length word, which is how a null array differs
    // from one with no elements (length 0).
    ASSERT_EQ(AParcel_writeByteArray(p.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32Array(p.get(), ints.data(), 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(p.get(), nullptr, -1), STATUS_OK);
    // Values take Android's sizes, 4-byte aligned: 48 for the scalars, then the arrays and the
    // null string (8 + 4 + 16 + 4).
    EXPECT_EQ(AParcel_getDataSize(p.get()), 80);

    ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
    // These have no initial values. The ASSERT on each scalar read ends the test before an unset
    // one could be compared.
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    bool b;
    int8_t i8;
    char16_t c;
    float f;
    double d;
    std::vector<int8_t> readBytes;
    std::vector<int32_t> readInts;
    std::string text;
    // The reads must follow the order of the writes exactly, since plain values carry no type tag
    // that could reveal a mismatch.
    ASSERT_EQ(AParcel_readInt32(p.get(), &i32), STATUS_OK);
    ASSERT_EQ(AParcel_readUint32(p.get(), &u32), STATUS_OK);
    ASSERT_EQ(AParcel_readInt64(p.get(), &i64), STATUS_OK);
    ASSERT_EQ(AParcel_readUint64(p.get(), &u64), STATUS_OK);
    ASSERT_EQ(AParcel_readBool(p.get(), &b), STATUS_OK);
    ASSERT_EQ(AParcel_readByte(p.get(), &i8), STATUS_OK);
    ASSERT_EQ(AParcel_readChar(p.get(), &c), STATUS_OK);
    ASSERT_EQ(AParcel_readFloat(p.get(), &f), STATUS_OK);
    ASSERT_EQ(AParcel_readDouble(p.get(), &d), STATUS_OK);
    ASSERT_EQ(AParcel_readByteArray(p.get(), &readBytes, ByteAllocator), STATUS_OK);
    // The refused null array still uses up its length word. Were the cursor left on that -1, the
    // int32 array read next would see a null array instead of its three elements.
    EXPECT_EQ(AParcel_readByteArray(p.get(), &readBytes, ByteAllocator), STATUS_UNEXPECTED_NULL);
    ASSERT_EQ(AParcel_readInt32Array(p.get(), &readInts, Int32Allocator), STATUS_OK);
    ASSERT_EQ(AParcel_readString(p.get(), &text, NullableStringAllocator), STATUS_OK);
    EXPECT_EQ(i32, -7);
    EXPECT_EQ(u32, 0xfffffff0u);
    EXPECT_EQ(i64, -(1LL << 40));
    EXPECT_EQ(u64, 1ULL << 63);
    EXPECT_TRUE(b);
    EXPECT_EQ(i8, -5);
    EXPECT_EQ(c, u'\u20ac');
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(readBytes, bytes);
    EXPECT_EQ(readInts, ints);
    EXPECT_EQ(text, "<null>");
    // All bytes written have been read, padding included, so one more int32 finds nothing left and
    // has to fail.
    EXPECT_EQ(AParcel_getDataPosition(p.get()), 80);
    EXPECT_EQ(AParcel_readInt32(p.get(), &i32), STATUS_NOT_ENOUGH_DATA);
}

// Strings travel as UTF-16, converted without checking the UTF-8: only a last sequence cut off by
// the end of the string is refused; anything else malformed is sent (and arrives garbled).
TEST(BinderParcelTest, StringsAreRefusedOnlyWhenTheLastSequenceIsCutOff) {
    // Negative, so it cannot be mistaken for a real data size; it marks rows whose size is not
    // checked.
    constexpr int32_t kAnySize = -1;
    struct Case {
        const char* name;
        // A std::string rather than a C string, because one row holds a NUL in the middle and its
        // full length has to reach the write.
        std::string text;
        binder_status_t expected;
        // The size is a 4-byte length plus two bytes for each unit and the NUL, rounded up to 4.
        // "abc" gives 4 + 8 = 12, a single unit gives 4 + 4 = 8, and a surrogate pair gives 4 + 6,
        // padded to 12.
        int32_t size;  // bytes in the parcel when written (UTF-16 units, NUL, padding)
        bool wellFormed;
    };
    // The lead byte alone decides how many bytes a sequence takes. 0xE2 takes three, so it
    // swallows "ab" and yields one unit, 8 bytes in the parcel. 0xF8 counts as a four-byte lead,
    // so "ab\xf8\x80\x80" is refused with three of its four bytes present. The literal "\xe2" "ab"
    // is split because a and b are hex digits and would otherwise join the escape.
    const Case kCases[] = {
        {"empty", "", STATUS_OK, 8, true},
        {"ascii", "abc", STATUS_OK, 12, true},
        {"two-byte", "h\xc3\xa9", STATUS_OK, 12, true},
        {"three-byte", "\xe2\x82\xac", STATUS_OK, 8, true},
        {"four-byte (surrogate pair)", "\xf0\x9d\x84\x9e", STATUS_OK, 12, true},
        {"highest code point", "\xf4\x8f\xbf\xbf", STATUS_OK, 12, true},
        {"embedded NUL", std::string("a\0b", 3), STATUS_OK, 12, true},
        // Malformed, but every sequence is complete: sent.
        {"lone continuation", "\x80", STATUS_OK, 8, false},
        {"bad continuation", "\xc3(", STATUS_OK, 8, false},
        {"lead byte takes the ASCII after it",
         "\xe2"
         "ab",
         STATUS_OK, 8, false},
        {"overlong two-byte", "\xc0\x80", STATUS_OK, 8, false},
        {"overlong three-byte", "\xe0\x80\xaf", STATUS_OK, 8, false},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", STATUS_OK, kAnySize, false},
        {"encoded surrogate", "\xed\xa0\x80", STATUS_OK, 8, false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", STATUS_OK, kAnySize, false},
        {"five-byte form (read as four and one)", "\xf8\x88\x80\x80\x80", STATUS_OK, kAnySize,
         false},
        {"0xFF and three bytes", "\xff\xfe\x80\xc0", STATUS_OK, kAnySize, false},
        // The last sequence needs more bytes than are left.
        {"truncated two-byte", "a\xc3", STATUS_BAD_VALUE, 0, false},
        {"truncated three-byte", "\xe2\x82", STATUS_BAD_VALUE, 0, false},
        {"truncated four-byte", "\xf0\x9d\x84", STATUS_BAD_VALUE, 0, false},
        {"0xFF alone", "\xff", STATUS_BAD_VALUE, 0, false},
        {"five-byte lead near the end", "ab\xf8\x80\x80", STATUS_BAD_VALUE, 0, false},
        {"lead byte as the last byte", "\xc3(\xe2", STATUS_BAD_VALUE, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeString(p.get(), c.text.data(), static_cast<int32_t>(c.text.size())),
                  c.expected);
        // Checked before refused strings are skipped below, so those rows also show that a failed
        // write leaves the parcel empty.
        if (c.size != kAnySize) {
            EXPECT_EQ(AParcel_getDataSize(p.get()), c.size);
        }
        if (c.expected != STATUS_OK) continue;
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        std::string read;
        ASSERT_EQ(AParcel_readString(p.get(), &read, StringAllocator), STATUS_OK);
        ASSERT_FALSE(read.empty());  // the allocator's buffer includes the NUL
        // Malformed text does not come back as it was sent, so for those rows only the successful
        // read and the final position are checked.
        if (c.wellFormed) {
            EXPECT_EQ(read.substr(0, read.size() - 1), c.text);
        }
        // Ending exactly at the data size shows that the read also consumed the NUL and the
        // padding.
        EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
    }
}

// Null is written only as a null pointer with length -1; any other pairing of a null pointer, or a
// negative length with real text, is refused and writes nothing. Unlike arrays, a null pointer
// with length 0 is an error here. An empty string takes 8 bytes (length, then NUL and padding)
// against 4 for a null one.
TEST(BinderParcelTest, StringWritesCheckPointerAndLength) {
    struct Case {
        const char* name;
        const char* text;
        int32_t length;
        binder_status_t expected;
        int32_t size;
    };
    const Case kCases[] = {
        {"null string", nullptr, -1, STATUS_OK, 4},
        {"null with a length", nullptr, 3, STATUS_BAD_VALUE, 0},
        {"null with length 0", nullptr, 0, STATUS_BAD_VALUE, 0},
        {"text with length -1", "abc", -1, STATUS_BAD_VALUE, 0},
        {"text with a negative length", "abc", -5, STATUS_BAD_VALUE, 0},
        {"text with length 0", "abc", 0, STATUS_OK, 8},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = NewParcel();
        EXPECT_EQ(AParcel_writeString(p.get(), c.text, c.length), c.expected);
        EXPECT_EQ(AParcel_getDataSize(p.get()), c.size);
    }
}

// What an allocator was asked for.
struct AllocatorCall {
    // Starts at 0, which matches neither of the lengths expected below (-1 and 3), so a callback
    // that never ran cannot pass.
    int32_t length = 0;
    bool hadBuffer = false;
    // Set by the test before the read to choose the callback's answer; the other fields are filled
    // in by the callback.
    bool accept = true;
    int calls = 0;
};

// Never sets *buffer, so accepting is suitable only for null strings. The readable string at the
// end of the next test is therefore read with accept turned off.
bool RecordingStringAllocator(void* data, int32_t length, char** buffer) {
    auto* call = static_cast<AllocatorCall*>(data);
    ++call->calls;
    call->length = length;
    call->hadBuffer = buffer != nullptr;
    return call->accept;
}

// Whatever holds no readable string is offered to the allocator as a null one, with no buffer.
TEST(BinderParcelTest, UnreadableStringsReadAsNull) {
    auto nullString = [](AParcel* p) { return AParcel_writeString(p, nullptr, -1); };
    // Writes nothing, so even the length word is missing.
    auto pastTheEnd = [](AParcel*) { return STATUS_OK; };
    auto truncated = [](AParcel* p) {  // claims 10 units, holds 2
        binder_status_t status = AParcel_writeInt32(p, 10);
        // On a little-endian machine this word holds the units 0x0061 and 0x0062, "ab". Ten units
        // and a NUL would need 22 bytes, and only these 4 follow the length.
        return status == STATUS_OK ? AParcel_writeInt32(p, 0x00620061) : status;
    };
    auto belowMinusOne = [](AParcel* p) { return AParcel_writeInt32(p, -2); };
    auto noTerminator = [](AParcel* p) {  // one unit "a", then "b" where the NUL belongs
        binder_status_t status = AParcel_writeInt32(p, 1);
        return status == STATUS_OK ? AParcel_writeInt32(p, 0x00620061) : status;
    };
    struct Case {
        const char* name;
        std::function<binder_status_t(AParcel*)> write;
    };
    const Case kCases[] = {
        {"null string", nullString},
        {"past the end", pastTheEnd},
        {"truncated", truncated},
        {"length below -1", belowMinusOne},
        {"no terminating NUL", noTerminator},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The allocator's answer alone decides the result, so each kind of content is read twice,
        // each time from a new parcel.
        for (bool accept : {true, false}) {
            SCOPED_TRACE(accept ? "allocator accepts" : "allocator refuses");
            ndk::ScopedAParcel p = NewParcel();
            ASSERT_EQ(c.write(p.get()), STATUS_OK);
            ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
            AllocatorCall call;
            call.accept = accept;
            // An accepting allocator turns even a damaged or missing string into STATUS_OK. A
            // reader that needs a real string has to refuse the negative length itself.
            EXPECT_EQ(AParcel_readString(p.get(), &call, RecordingStringAllocator),
                      accept ? STATUS_OK : STATUS_UNEXPECTED_NULL);
            EXPECT_EQ(call.calls, 1);
            EXPECT_EQ(call.length, -1);
            EXPECT_FALSE(call.hadBuffer);
        }
    }
    // A readable string is offered with its length and a buffer; a refusal is then NO_MEMORY.
    ndk::ScopedAParcel p = NewParcel();
    ASSERT_EQ(AParcel_writeString(p.get(), "ab", 2), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
    AllocatorCall call;
    call.accept = false;
    EXPECT_EQ(AParcel_readString(p.get(), &call, RecordingStringAllocator), STATUS_NO_MEMORY);
    // Two characters plus the terminating NUL.
    EXPECT_EQ(call.length, 3);
    EXPECT_TRUE(call.hadBuffer);
}

// Length -1 is valid only with a null pointer, and lower lengths are refused with or without one.
// A null pointer is fine with length 0, since there are no elements to read from it. Both element
// types have to follow the same rules.
TEST(BinderParcelTest, ArrayWritesCheckPointerAndLength) {
    const int8_t bytes[] = {1, 2, 3};
    const int32_t ints[] = {1, 2, 3};
    struct Case {
        const char* name;
        bool null;
        int32_t length;
        binder_status_t expected;
        // Holds for both arrays, so it covers only rows that store at most the length word. Three
        // elements take 8 bytes as int8_t but 16 as int32_t, hence the -1 that skips the check.
        int32_t size;
    };
    const Case kCases[] = {
        {"null array", true, -1, STATUS_OK, 4},
        {"empty", false, 0, STATUS_OK, 4},
        {"null pointer, length 0", true, 0, STATUS_OK, 4},
        {"three elements", false, 3, STATUS_OK, -1},
        {"length below -1", true, -2, STATUS_BAD_VALUE, 0},
        {"array, length below -1", false, -2, STATUS_BAD_VALUE, 0},
        {"array, length -1", false, -1, STATUS_BAD_VALUE, 0},
        {"null pointer, positive length", true, 2, STATUS_BAD_VALUE, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = NewParcel();
        EXPECT_EQ(AParcel_writeByteArray(p.get(), c.null ? nullptr : bytes, c.length), c.expected);
        if (c.size >= 0) {
            EXPECT_EQ(AParcel_getDataSize(p.get()), c.size);
        }
        ndk::ScopedAParcel q = NewParcel();
        EXPECT_EQ(AParcel_writeInt32Array(q.get(), c.null ? nullptr : ints, c.length), c.expected);
        if (c.size >= 0) {
            EXPECT_EQ(AParcel_getDataSize(q.get()), c.size);
        }
    }
}

struct ArrayAllocatorCall {
    int32_t length = 0;
    int calls = 0;
    bool accept = true;
    std::vector<int32_t> values;
};

// Writes *buffer for every length it accepts, -1 included, so it relies on array reads passing a
// buffer pointer even for a null array, which string reads do not do. A refusal leaves the values
// and *buffer alone.
bool RecordingInt32Allocator(void* data, int32_t length, int32_t** buffer) {
    auto* call = static_cast<ArrayAllocatorCall*>(data);
    ++call->calls;
    call->length = length;
    if (!call->accept) return false;
    // The elements start as zeros, so the 7 and 8 expected later can only have come from the
    // parcel.
    call->values.assign(length > 0 ? static_cast<size_t>(length) : 0, 0);
    *buffer = call->values.data();
    return true;
}

// A refusal means STATUS_UNEXPECTED_NULL for a null array and STATUS_NO_MEMORY for any other, even
// an empty one. The stored length is compared with the bytes left, not multiplied by the element
// size: 9 with 8 bytes left stops early, while 5 passes, reaches the allocator and fails later
// because 20 bytes are needed.
TEST(BinderParcelTest, ArrayReadsCheckTheStoredLength) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;  // the parcel's contents
        bool accept;
        binder_status_t expected;
        int allocatorCalls;
    };
    const Case kCases[] = {
        {"null array", {-1}, true, STATUS_OK, 1},
        {"null array refused", {-1}, false, STATUS_UNEXPECTED_NULL, 1},
        {"empty", {0}, true, STATUS_OK, 1},
        {"empty refused", {0}, false, STATUS_NO_MEMORY, 1},
        {"length below -1", {-2, 0, 0}, true, STATUS_BAD_VALUE, 0},
        {"two elements", {2, 7, 8}, true, STATUS_OK, 1},
        {"two elements refused", {2, 7, 8}, false, STATUS_NO_MEMORY, 1},
        // Longer than the bytes left: refused before the allocator runs.
        {"length above the bytes left", {9, 7, 8}, true, STATUS_NO_MEMORY, 0},
        // Within the bytes left counted as elements, but the data ends inside the array.
        {"data ends inside the array", {5, 7, 8}, true, STATUS_NO_MEMORY, 1},
        {"no length", {}, true, STATUS_NOT_ENOUGH_DATA, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = NewParcel();
        for (int32_t word : c.words) ASSERT_EQ(AParcel_writeInt32(p.get(), word), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        ArrayAllocatorCall call;
        call.accept = c.accept;
        EXPECT_EQ(AParcel_readInt32Array(p.get(), &call, RecordingInt32Allocator), c.expected);
        EXPECT_EQ(call.calls, c.allocatorCalls);
        // The status is tested first because the row without a length has no words[0]. For {2, 7,
        // 8} the expected values are the words after the length, {7, 8}.
        if (c.expected == STATUS_OK && c.words[0] > 0) {
            EXPECT_EQ(call.values, std::vector<int32_t>(c.words.begin() + 1, c.words.end()));
        }
    }
    // A byte array's length counts bytes: 9 bytes claimed with 8 left.
    ndk::ScopedAParcel p = NewParcel();
    for (int32_t word : {9, 0, 0}) ASSERT_EQ(AParcel_writeInt32(p.get(), word), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
    std::vector<int8_t> bytes;
    EXPECT_EQ(AParcel_readByteArray(p.get(), &bytes, ByteAllocator), STATUS_NO_MEMORY);
}

// The parcel holds a single 4-byte word, too little for a binder or a descriptor, so both reads
// run out of data instead of misusing the number.
TEST(BinderParcelTest, MalformedReadsFail) {
    ndk::ScopedAParcel p = NewParcel();
    ASSERT_EQ(AParcel_writeInt32(p.get(), 1000), STATUS_OK);  // claims 1000 elements
    struct Case {
        const char* name;
        std::function<binder_status_t()> read;
        binder_status_t expected;
    };
    AIBinder* binder = nullptr;
    int fd = -1;
    const Case kCases[] = {
        {"binder where an int is", [&] { return AParcel_readStrongBinder(p.get(), &binder); },
         STATUS_NOT_ENOUGH_DATA},
        {"descriptor where an int is",
         [&] { return AParcel_readParcelFileDescriptor(p.get(), &fd); }, STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Rewinding each time gives both reads the same starting point, however far the previous
        // failure moved the cursor.
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        EXPECT_EQ(c.read(), c.expected);
    }
    EXPECT_EQ(AParcel_setDataPosition(p.get(), -1), STATUS_BAD_VALUE);
}

// Follows one pipe end through three separate descriptors: the original, the parcel's and the
// reader's. The original is closed before the read and the parcel is gone before the result is
// used, so the final write works only if the reader got its own copy.
TEST(BinderParcelTest, DescriptorsAreDuplicatedOnWriteAndRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ndk::ScopedFileDescriptor readEnd(fds[0]);
    // Declared outside the block so that the descriptor read from the parcel outlives it.
    int fd = -1;
    {
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), fds[1]), STATUS_OK);
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -1), STATUS_OK);
        ::close(fds[1]);  // the parcel has its own
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &fd), STATUS_OK);
        // Starts at 0 so that the -1 checked below must have been stored by the read. A written -1
        // comes back as -1 with STATUS_OK, not as an error.
        int none = 0;
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &none), STATUS_OK);
        EXPECT_EQ(none, -1);
    }
    ndk::ScopedFileDescriptor owned(fd);
    ASSERT_GE(owned.get(), 0);
    ASSERT_EQ(write(owned.get(), "z", 1), 1);
    char c = 0;
    ASSERT_EQ(read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'z');
    // Once every copy is closed the pipe reports end of file.
    owned.set(-1);
    // A read returns 0 only when no write end is open any more. If the parcel had leaked its copy,
    // this call would block instead of returning.
    EXPECT_EQ(read(readEnd.get(), &c, 1), 0);
}

TEST(BinderParcelTest, BindersHoldReferencesWhileInTheParcel) {
    // Held by the test as well as the probe, so the destroyed flag can still be read once the
    // probe is gone.
    auto state = std::make_shared<bindertest::ProbeState>();
    AIBinder* raw;
    {
        ndk::SpAIBinder binder = bindertest::NewProbe(sim::ClientProcess(), state);
        raw = binder.get();
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeStrongBinder(p.get(), binder.get()), STATUS_OK);
        ASSERT_EQ(AParcel_writeStrongBinder(p.get(), nullptr), STATUS_OK);
        // One reference belongs to the local smart pointer and one to the parcel; the null binder
        // adds none.
        EXPECT_EQ(AIBinder_debugGetRefCount(raw), 2);
        // From here the parcel's reference is the only one keeping the object alive.
        binder.set(nullptr);
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        AIBinder* first = nullptr;
        // Starts as a non-null pointer so that the nullptr expected below must have been stored by
        // the read.
        AIBinder* second = raw;
        ASSERT_EQ(AParcel_readStrongBinder(p.get(), &first), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(p.get(), &second), STATUS_OK);
        EXPECT_EQ(first, raw);
        EXPECT_EQ(second, nullptr);
        // The read gave the caller a reference of its own, which must be returned by hand because
        // first is a plain pointer. The parcel keeps its own, so the object is still alive at the
        // check below.
        AIBinder_decStrong(first);
        // Declared after the parcel, so it is destroyed first and the lock is free again when the
        // parcel drops the last reference. std::mutex is not recursive, so holding it there would
        // hang if the probe's destruction locks it too.
        std::lock_guard<std::mutex> guard(state->lock);
        EXPECT_FALSE(state->destroyed);
    }
    std::lock_guard<std::mutex> guard(state->lock);
    EXPECT_TRUE(state->destroyed);
}

}  // namespace
