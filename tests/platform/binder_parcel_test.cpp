// AParcel: values round trip, strings are strict UTF-8 carried as UTF-16, bad reads fail.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "BinderTestProbe.h"

using bindertest::ByteAllocator;
using bindertest::StringAllocator;

namespace {

ndk::ScopedAParcel NewParcel() {
    return ndk::ScopedAParcel(AParcel_create());
}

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

bool Int32Allocator(void* data, int32_t length, int32_t** buffer) {
    auto* values = static_cast<std::vector<int32_t>*>(data);
    if (length < 0) return false;
    values->resize(static_cast<size_t>(length));
    *buffer = values->data();
    return true;
}

TEST(BinderParcelTest, ValuesRoundTrip) {
    ndk::ScopedAParcel p = NewParcel();
    const std::vector<int8_t> bytes = {1, -2, 3};
    const std::vector<int32_t> ints = {-1, 0, 1 << 30};
    ASSERT_EQ(AParcel_writeInt32(p.get(), -7), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint32(p.get(), 0xfffffff0u), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(p.get(), -(1LL << 40)), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint64(p.get(), 1ULL << 63), STATUS_OK);
    ASSERT_EQ(AParcel_writeBool(p.get(), true), STATUS_OK);
    ASSERT_EQ(AParcel_writeByte(p.get(), -5), STATUS_OK);
    ASSERT_EQ(AParcel_writeChar(p.get(), u'\u20ac'), STATUS_OK);
    ASSERT_EQ(AParcel_writeFloat(p.get(), 1.5f), STATUS_OK);
    ASSERT_EQ(AParcel_writeDouble(p.get(), -2.25), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(p.get(), bytes.data(), 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(p.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32Array(p.get(), ints.data(), 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(p.get(), nullptr, -1), STATUS_OK);
    // Values take Android's sizes, 4-byte aligned: 48 for the scalars, then the arrays and the
    // null string (8 + 4 + 16 + 4).
    EXPECT_EQ(AParcel_getDataSize(p.get()), 80);

    ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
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
    EXPECT_EQ(AParcel_getDataPosition(p.get()), 80);
    EXPECT_EQ(AParcel_readInt32(p.get(), &i32), STATUS_NOT_ENOUGH_DATA);
}

TEST(BinderParcelTest, StringsAreStrictUtf8AndCountAsUtf16) {
    struct Case {
        const char* name;
        std::string text;
        binder_status_t expected;
        int32_t size;  // bytes in the parcel when written
    };
    const Case kCases[] = {
        {"empty", "", STATUS_OK, 8},
        {"ascii", "abc", STATUS_OK, 12},
        {"two-byte", "h\xc3\xa9", STATUS_OK, 12},
        {"three-byte", "\xe2\x82\xac", STATUS_OK, 8},
        {"four-byte (surrogate pair)", "\xf0\x9d\x84\x9e", STATUS_OK, 12},
        {"highest code point", "\xf4\x8f\xbf\xbf", STATUS_OK, 12},
        {"embedded NUL", std::string("a\0b", 3), STATUS_OK, 12},
        {"lone continuation", "\x80", STATUS_BAD_VALUE, 0},
        {"truncated two-byte", "a\xc3", STATUS_BAD_VALUE, 0},
        {"truncated three-byte", "\xe2\x82", STATUS_BAD_VALUE, 0},
        {"bad continuation", "\xc3(", STATUS_BAD_VALUE, 0},
        {"overlong two-byte", "\xc0\x80", STATUS_BAD_VALUE, 0},
        {"overlong three-byte", "\xe0\x80\xaf", STATUS_BAD_VALUE, 0},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", STATUS_BAD_VALUE, 0},
        {"surrogate", "\xed\xa0\x80", STATUS_BAD_VALUE, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", STATUS_BAD_VALUE, 0},
        {"five-byte form", "\xf8\x88\x80\x80\x80", STATUS_BAD_VALUE, 0},
        {"0xFF", "\xff", STATUS_BAD_VALUE, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeString(p.get(), c.text.data(), static_cast<int32_t>(c.text.size())),
                  c.expected);
        EXPECT_EQ(AParcel_getDataSize(p.get()), c.size);
        if (c.expected != STATUS_OK) continue;
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        std::string read;
        ASSERT_EQ(AParcel_readString(p.get(), &read, StringAllocator), STATUS_OK);
        ASSERT_FALSE(read.empty());  // the allocator's buffer includes the NUL
        EXPECT_EQ(read.substr(0, read.size() - 1), c.text);
    }
}

TEST(BinderParcelTest, MalformedReadsFail) {
    ndk::ScopedAParcel p = NewParcel();
    ASSERT_EQ(AParcel_writeInt32(p.get(), 1000), STATUS_OK);  // claims 1000 elements
    struct Case {
        const char* name;
        std::function<binder_status_t()> read;
        binder_status_t expected;
    };
    std::vector<int8_t> bytes;
    std::string text;
    AIBinder* binder = nullptr;
    int fd = -1;
    const Case kCases[] = {
        {"array longer than the data",
         [&] { return AParcel_readByteArray(p.get(), &bytes, ByteAllocator); },
         STATUS_NOT_ENOUGH_DATA},
        {"string longer than the data",
         [&] { return AParcel_readString(p.get(), &text, StringAllocator); },
         STATUS_NOT_ENOUGH_DATA},
        {"binder where an int is", [&] { return AParcel_readStrongBinder(p.get(), &binder); },
         STATUS_NOT_ENOUGH_DATA},
        {"descriptor where an int is",
         [&] { return AParcel_readParcelFileDescriptor(p.get(), &fd); }, STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        EXPECT_EQ(c.read(), c.expected);
    }
    EXPECT_EQ(AParcel_setDataPosition(p.get(), -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeString(p.get(), nullptr, 3), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeByteArray(p.get(), nullptr, 2), STATUS_UNEXPECTED_NULL);
}

TEST(BinderParcelTest, DescriptorsAreDuplicatedOnWriteAndRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ndk::ScopedFileDescriptor readEnd(fds[0]);
    int fd = -1;
    {
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), fds[1]), STATUS_OK);
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -1), STATUS_OK);
        ::close(fds[1]);  // the parcel has its own
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &fd), STATUS_OK);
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
    EXPECT_EQ(read(readEnd.get(), &c, 1), 0);
}

TEST(BinderParcelTest, BindersHoldReferencesWhileInTheParcel) {
    auto state = std::make_shared<bindertest::ProbeState>();
    AIBinder* raw;
    {
        ndk::SpAIBinder binder = bindertest::NewProbe(sim::ClientProcess(), state);
        raw = binder.get();
        ndk::ScopedAParcel p = NewParcel();
        ASSERT_EQ(AParcel_writeStrongBinder(p.get(), binder.get()), STATUS_OK);
        ASSERT_EQ(AParcel_writeStrongBinder(p.get(), nullptr), STATUS_OK);
        EXPECT_EQ(AIBinder_debugGetRefCount(raw), 2);
        binder.set(nullptr);
        ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
        AIBinder* first = nullptr;
        AIBinder* second = raw;
        ASSERT_EQ(AParcel_readStrongBinder(p.get(), &first), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(p.get(), &second), STATUS_OK);
        EXPECT_EQ(first, raw);
        EXPECT_EQ(second, nullptr);
        AIBinder_decStrong(first);
        std::lock_guard<std::mutex> guard(state->lock);
        EXPECT_FALSE(state->destroyed);
    }
    std::lock_guard<std::mutex> guard(state->lock);
    EXPECT_TRUE(state->destroyed);
}

}  // namespace
