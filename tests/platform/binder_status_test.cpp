// Status objects and how a status crosses in a reply.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds one status per way the factory functions can be called and reads every part back through
// the getters. Codes outside the known sets are folded: fromStatus(-12345) keeps
// EX_TRANSACTION_FAILED but its transport status becomes STATUS_UNKNOWN_ERROR, and exception -77
// becomes EX_TRANSACTION_FAILED with STATUS_FAILED_TRANSACTION.
TEST(BinderStatusTest, Constructors) {
    struct Case {
        const char* name;
        ndk::ScopedAStatus status;
        bool ok;
        binder_exception_t exception;
        // STATUS_OK in each row whose exception is not EX_TRANSACTION_FAILED: an EX_ILLEGAL_STATE
        // status is an error, yet has no transport failure.
        binder_status_t transport;
        // 0 unless the exception is EX_SERVICE_SPECIFIC. There 0 is a code like others, so
        // "service specific 0" is still not ok; only the exception tells the two apart.
        int32_t serviceSpecific;
        const char* message;
    };
    Case cases[] = {
        {"ok", ndk::ScopedAStatus::ok(), true, EX_NONE, STATUS_OK, 0, ""},
        {"fromStatus ok", ndk::ScopedAStatus::fromStatus(STATUS_OK), true, EX_NONE, STATUS_OK, 0,
         ""},
        {"fromStatus dead", ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT), false,
         EX_TRANSACTION_FAILED, STATUS_DEAD_OBJECT, 0, ""},
        {"fromStatus unknown value", ndk::ScopedAStatus::fromStatus(-12345), false,
         EX_TRANSACTION_FAILED, STATUS_UNKNOWN_ERROR, 0, ""},
        {"exception EX_NONE", ndk::ScopedAStatus::fromExceptionCode(EX_NONE), true, EX_NONE,
         STATUS_OK, 0, ""},
        {"exception transaction failed",
         ndk::ScopedAStatus::fromExceptionCode(EX_TRANSACTION_FAILED), false, EX_TRANSACTION_FAILED,
         STATUS_FAILED_TRANSACTION, 0, ""},
        {"unknown exception", ndk::ScopedAStatus::fromExceptionCode(-77), false,
         EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0, ""},
        {"unknown positive exception", ndk::ScopedAStatus::fromExceptionCode(5), false,
         EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0, ""},
        {"unknown exception with message",
         ndk::ScopedAStatus::fromExceptionCodeWithMessage(-128, "fat"), false,
         EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0, "fat"},
        {"exception with message",
         ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "bad"), false,
         EX_ILLEGAL_STATE, STATUS_OK, 0, "bad"},
        {"service specific 0", ndk::ScopedAStatus::fromServiceSpecificError(0), false,
         EX_SERVICE_SPECIFIC, STATUS_OK, 0, ""},
        {"service specific with message",
         ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-3, "why"), false,
         EX_SERVICE_SPECIFIC, STATUS_OK, -3, "why"},
    };
    // By reference, since a ScopedAStatus owns its AStatus and cannot be copied.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.isOk(), c.ok);
        EXPECT_EQ(c.status.getExceptionCode(), c.exception);
        EXPECT_EQ(c.status.getStatus(), c.transport);
        EXPECT_EQ(c.status.getServiceSpecificError(), c.serviceSpecific);
        // A status made without a message must give an empty string, not null. A null ends the
        // whole test here, so the later rows would not run.
        ASSERT_NE(c.status.getMessage(), nullptr);
        EXPECT_STREQ(c.status.getMessage(), c.message);
        // Holds for the ok rows too, whose description is "No error".
        EXPECT_FALSE(c.status.getDescription().empty());
    }
}

// A ScopedAStatus is the sole owner of an AStatus or holds null; a move hands the pointer over.
TEST(BinderStatusTest, ScopedStatusOwnership) {
    ndk::ScopedAStatus empty;
    // A default-constructed object holds no status, which does not count as success; a successful
    // one has to come from ScopedAStatus::ok().
    EXPECT_FALSE(empty.isOk());
    ndk::ScopedAStatus error = ndk::ScopedAStatus::fromServiceSpecificError(4);
    ndk::ScopedAStatus moved = std::move(error);
    // The source must be left null, or both destructors would delete the same AStatus.
    EXPECT_EQ(error.get(), nullptr);
    EXPECT_EQ(moved.getServiceSpecificError(), 4);
    std::ostringstream out;
    out << moved;
    // With the description format checked in DescriptionsUseThePlatformsNames, the text is
    // "Status(-8, EX_SERVICE_SPECIFIC): '4: '", so the only 4 in it is the error code.
    EXPECT_NE(out.str().find('4'), std::string::npos);
}

// Writes each status as a reply would carry it, reads it back from the start and compares. The
// part after the header is checked as well, because a reply's results follow there.
TEST(BinderStatusTest, StatusHeaderRoundTrip) {
    struct Case {
        const char* name;
        ndk::ScopedAStatus status;
        binder_status_t writeResult;  // a transport failure is returned, not written
        // This and the two fields below describe the status as read back. The "transport" row
        // never gets that far, so its values are only fillers.
        binder_exception_t exception;
        int32_t serviceSpecific;
        const char* message;
    };
    Case cases[] = {
        {"ok", ndk::ScopedAStatus::ok(), STATUS_OK, EX_NONE, 0, ""},
        {"service specific", ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "seven"),
         STATUS_OK, EX_SERVICE_SPECIFIC, 7, "seven"},
        {"exception", ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, "no"),
         STATUS_OK, EX_SECURITY, 0, "no"},
        {"transport", ndk::ScopedAStatus::fromStatus(STATUS_NO_MEMORY), STATUS_NO_MEMORY, EX_NONE,
         0, ""},
        {"parcelable", ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_PARCELABLE, "p"),
         STATUS_OK, EX_PARCELABLE, 0, "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), c.status.get()), c.writeResult);
        // A transport failure has no form in the parcel: the write returns it to the caller and
        // must leave the parcel empty.
        if (c.writeResult != STATUS_OK) {
            EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
            continue;
        }
        // Stands for the first result. If reading the header took a word too many or too few, the
        // last read of the loop would not give 99.
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 99), STATUS_OK);
        // Reads and writes share one position, which the writes left at the end.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        ndk::ScopedAStatus read;
        // getR() passes the address of the held pointer, so the status that the read creates is
        // owned, and later deleted, by `read`.
        ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
        EXPECT_EQ(read.getExceptionCode(), c.exception);
        EXPECT_EQ(read.getServiceSpecificError(), c.serviceSpecific);
        EXPECT_STREQ(read.getMessage(), c.message);
        int32_t after = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &after), STATUS_OK);
        EXPECT_EQ(after, 99);
    }
}

// An exception outside the known set that arrives in a reply reads as EX_TRANSACTION_FAILED, but
// it carries no transport status.
TEST(BinderStatusTest, UnknownExceptionFromAReplyReadsAsTransactionFailed) {
    // The reply is put together word by word, as fromExceptionCode(-77) would already have turned
    // the code into EX_TRANSACTION_FAILED before anything was written.
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), -77), STATUS_OK);        // exception
    ASSERT_EQ(AParcel_writeString(parcel.get(), "odd", 3), STATUS_OK);  // message
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);          // no stack trace
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ndk::ScopedAStatus read;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    EXPECT_FALSE(read.isOk());
    EXPECT_EQ(read.getExceptionCode(), EX_TRANSACTION_FAILED);
    // Here the same code differs from the constructors' case, where -77 gives
    // STATUS_FAILED_TRANSACTION.
    EXPECT_EQ(read.getStatus(), STATUS_OK);
    EXPECT_STREQ(read.getMessage(), "odd");
}

// X2: a reply whose exception code is -128 carries a header, whose size counts itself; the reader
// skips it and the status reads as no error, with the results right after the header.
TEST(BinderStatusTest, ReplyHeaderIsSkippedAndReadsAsNoError) {
    struct Case {
        const char* name;
        // The size is in bytes: {12, 7, 8} is three words of 4. With the exception code at offset
        // 0 the header spans 4 to 15, and the result 42 lies at 16.
        std::vector<int32_t> header;  // after the exception code, its size first
    };
    const Case kCases[] = {
        {"header of its size alone", {4}},
        {"header of three words", {12, 7, 8}},
        {"header holding what looks like an error", {16, EX_SECURITY, -1, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), -128), STATUS_OK);
        for (int32_t word : c.header) ASSERT_EQ(AParcel_writeInt32(parcel.get(), word), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 42), STATUS_OK);  // the first result
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        ndk::ScopedAStatus read;
        ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
        // The words inside the header must not be interpreted: the third row has EX_SECURITY right
        // after the size and still reads as ok.
        EXPECT_TRUE(read.isOk());
        EXPECT_EQ(read.getExceptionCode(), EX_NONE);
        int32_t result = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &result), STATUS_OK);
        EXPECT_EQ(result, 42);
    }
    // An exception code of -128 given to the constructors is an unknown one.
    ndk::ScopedAStatus made(AStatus_fromExceptionCode(-128));
    EXPECT_EQ(made.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(made.getStatus(), STATUS_FAILED_TRANSACTION);
}

// Each row is a header that stops early or holds a bad size. The order of the words is exception,
// message length, UTF-16 characters with a terminator padded to 4 bytes, stack trace size, then
// the service-specific code or the parcelable's size. An empty message thus takes two zero words,
// a null one the single word -1.
TEST(BinderStatusTest, StatusHeadersThatCannotBeReadFail) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
        binder_status_t expected;
    };
    // In the first row, length 5 needs (5 + 1) * 2 = 12 bytes of characters but only 4 are there.
    // In the second, 0x610061 is two letters 'a', so the place of the terminator after one
    // character is not zero.
    const Case kCases[] = {
        {"message cut off by the end", {EX_SECURITY, 5, 0x610061}, STATUS_UNEXPECTED_NULL},
        {"message without its end", {EX_SECURITY, 1, 0x610061}, STATUS_UNEXPECTED_NULL},
        {"null message, no stack trace size", {EX_SECURITY, -1}, STATUS_NOT_ENOUGH_DATA},
        {"negative stack trace size", {EX_SECURITY, 0, 0, -4}, STATUS_UNKNOWN_ERROR},
        {"stack trace past the end", {EX_SECURITY, 0, 0, 64}, STATUS_UNKNOWN_ERROR},
        {"no service-specific code", {EX_SERVICE_SPECIFIC, 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
        {"no parcelable size", {EX_PARCELABLE, 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
        {"negative parcelable size", {EX_PARCELABLE, 0, 0, 0, -4}, STATUS_UNKNOWN_ERROR},
        {"parcelable past the end", {EX_PARCELABLE, 0, 0, 0, 64}, STATUS_UNKNOWN_ERROR},
        {"nothing", {}, STATUS_NOT_ENOUGH_DATA},
        {"reply header without its size", {-128}, STATUS_NOT_ENOUGH_DATA},
        {"reply header of negative size", {-128, -4}, STATUS_UNKNOWN_ERROR},
        {"reply header past the end", {-128, 12}, STATUS_UNKNOWN_ERROR},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        // For the row without words nothing is written, and the read already fails at the
        // exception code.
        for (int32_t word : c.words) ASSERT_EQ(AParcel_writeInt32(parcel.get(), word), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        // A plain pointer, so that the test can see that a failed read hands out no status the
        // caller would have to delete.
        AStatus* read = nullptr;
        EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), &read), c.expected);
        EXPECT_EQ(read, nullptr);
    }
}

// X8: an exception reply whose message is a null string is that exception with an empty message;
// what follows the header is read as usual.
TEST(BinderStatusTest, NullMessageReadsAsAnEmptyOne) {
    struct Case {
        const char* name;
        // A null message is the length -1 with no characters after it, so the stack trace size
        // comes next.
        std::vector<int32_t> words;  // the header, then 42
        binder_exception_t exception;
        int32_t serviceSpecific;
    };
    // In the last row the stack trace size 8 counts its own word and the 5 after it, so reading
    // goes on at 42. A size of 0 means there is no trace and only the size word is passed over.
    const Case kCases[] = {
        {"exception", {EX_SECURITY, -1, 0, 42}, EX_SECURITY, 0},
        {"service specific", {EX_SERVICE_SPECIFIC, -1, 0, 7, 42}, EX_SERVICE_SPECIFIC, 7},
        {"parcelable", {EX_PARCELABLE, -1, 0, 0, 42}, EX_PARCELABLE, 0},
        {"with a stack trace", {EX_ILLEGAL_STATE, -1, 8, 5, 42}, EX_ILLEGAL_STATE, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        for (int32_t word : c.words) ASSERT_EQ(AParcel_writeInt32(parcel.get(), word), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        ndk::ScopedAStatus read;
        ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
        EXPECT_EQ(read.getExceptionCode(), c.exception);
        EXPECT_EQ(read.getServiceSpecificError(), c.serviceSpecific);
        EXPECT_STREQ(read.getMessage(), "");
        int32_t after = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &after), STATUS_OK);
        // Shows that the optional parts were passed over exactly: in the "service specific" row, a
        // reader that left the 7 unread would get 7 here.
        EXPECT_EQ(after, 42);
    }
}

// X9: an EX_PARCELABLE header ends with the size of the parcelable's data, 0 as none is sent: 20
// bytes for an empty message. A transaction-failed status read from a reply carries no error
// code: written back into a reply it writes nothing and gives that code, STATUS_OK.
TEST(BinderStatusTest, ParcelableLayoutAndForwardedTransactionFailure) {
    struct Layout {
        const char* message;
        // Five parts: exception 4, message length 4, characters, stack trace size 4, parcelable
        // size 4. The characters are UTF-16 with a terminator, padded to 4: "" takes 2 bytes,
        // padded to 4, in all 20; "ab" takes 6, padded to 8, in all 24; "abc" takes exactly 8,
        // also 24.
        int32_t size;
    };
    for (const Layout& l : {Layout{"", 20}, Layout{"ab", 24}, Layout{"abc", 24}}) {
        SCOPED_TRACE(l.message);
        ndk::ScopedAStatus status(AStatus_fromExceptionCodeWithMessage(EX_PARCELABLE, l.message));
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), l.size);
        // The parcelable's size is the last word of the header.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), l.size - 4), STATUS_OK);
        // Starts at -1 so that the 0 expected below can only come from the parcel.
        int32_t parcelableSize = -1;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &parcelableSize), STATUS_OK);
        EXPECT_EQ(parcelableSize, 0);
    }

    ndk::ScopedAParcel reply(AParcel_create());
    // Exception, empty message (length and padded terminator) and no stack trace. Written by hand
    // because AParcel_writeStatusHeader returns a transport failure instead of writing it.
    for (int32_t word : {static_cast<int32_t>(EX_TRANSACTION_FAILED), 0, 0, 0}) {
        ASSERT_EQ(AParcel_writeInt32(reply.get(), word), STATUS_OK);
    }
    ASSERT_EQ(AParcel_setDataPosition(reply.get(), 0), STATUS_OK);
    ndk::ScopedAStatus read;
    ASSERT_EQ(AParcel_readStatusHeader(reply.get(), read.getR()), STATUS_OK);
    EXPECT_EQ(read.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(read.getStatus(), STATUS_OK);
    ndk::ScopedAParcel forwarded(AParcel_create());
    EXPECT_EQ(AParcel_writeStatusHeader(forwarded.get(), read.get()), STATUS_OK);
    // The same parcel is used for the next write too, which must also leave it empty.
    EXPECT_EQ(AParcel_getDataSize(forwarded.get()), 0);
    // A status made with a transport failure still gives its own.
    ndk::ScopedAStatus made = ndk::ScopedAStatus::fromExceptionCode(EX_TRANSACTION_FAILED);
    EXPECT_EQ(AParcel_writeStatusHeader(forwarded.get(), made.get()), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(AParcel_getDataSize(forwarded.get()), 0);
}

// Descriptions name statuses as the platform's status-to-string does.
TEST(BinderStatusTest, DescriptionsUseThePlatformsNames) {
    // The text has the exception's number and name, then in quotes the detail that fits it: the
    // transport status's name for EX_TRANSACTION_FAILED, the code and message for
    // EX_SERVICE_SPECIFIC, otherwise the message alone. After "DEAD_OBJECT: " comes nothing, as
    // that status has no message.
    struct Case {
        ndk::ScopedAStatus status;
        std::string description;
    };
    Case cases[] = {
        {ndk::ScopedAStatus::ok(), "No error"},
        {ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT),
         "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '"},
        {ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_ERROR),
         "Status(-129, EX_TRANSACTION_FAILED): 'UNKNOWN_ERROR: '"},
        {ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL),
         "Status(-129, EX_TRANSACTION_FAILED): 'UNEXPECTED_NULL: '"},
        {ndk::ScopedAStatus::fromExceptionCode(EX_TRANSACTION_FAILED),
         "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION: '"},
        {ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-3, "why"),
         "Status(-8, EX_SERVICE_SPECIFIC): '-3: why'"},
        {ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "bad"),
         "Status(-5, EX_ILLEGAL_STATE): 'bad'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.status.getDescription(), c.description);
        // Streaming a status must give the same text as getDescription().
        std::ostringstream out;
        out << c.status;
        EXPECT_EQ(out.str(), c.description);
    }
}

}  // namespace
