// The liblog stand-in and LogCapture.

#include <LogCapture.h>
#include <android/log.h>
#include <gtest/gtest.h>
#include <sim/Log.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Sends lines through the log calls and checks what arrives at the current sink: a LogCapture
// while one lives, stderr otherwise. A capture takes over the sink when constructed and gives it
// back when destroyed, so scopes decide where a line goes. This tag has to be the one that Texts()
// selects by default, since the tests call it without naming a tag.
constexpr const char* kTag = "jov_vantu-client";

TEST(LogTest, CapturesLinesInOrderWithPriorityAndTag) {
    jovtest::LogCapture capture;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "failed: %d", -32);
    __android_log_write(ANDROID_LOG_INFO, "other", "plain");
    __android_log_print(ANDROID_LOG_FATAL, kTag, "%s", "still running");  // does not abort
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].tag, kTag);
    EXPECT_EQ(lines[0].text, "failed: -32");
    EXPECT_EQ(lines[1].tag, "other");
    // The line under "other" is left out here, while an empty tag selects all three.
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"failed: -32", "still running"}));
    EXPECT_EQ(capture.Texts("").size(), 3u);
    EXPECT_EQ(capture.Count("plain"), 1u);
    EXPECT_EQ(capture.CountContaining("ed"), 1u);
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogTest, ArgumentsAreNeverFormats) {
    jovtest::LogCapture capture;
    // If this were used as a format, %s and %d would read arguments that do not exist and %n would
    // write through one.
    const char* hostile = "100%s %n%d";
    __android_log_print(ANDROID_LOG_INFO, kTag, "caller=%s", hostile);
    __android_log_write(ANDROID_LOG_INFO, kTag, hostile);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"caller=100%s %n%d", "100%s %n%d"}));
}

TEST(LogTest, LongMessagesAreCutAt1023Bytes) {
    jovtest::LogCapture capture;
    const std::string longText(3000, 'x');
    __android_log_print(ANDROID_LOG_WARN, kTag, "%s", longText.c_str());
    __android_log_write(ANDROID_LOG_WARN, kTag, longText.c_str());
    // The longest text that passes uncut; the 3000-byte ones above lose their last 1977 bytes.
    const std::string exact(1023, 'y');
    __android_log_print(ANDROID_LOG_WARN, kTag, "%s", exact.c_str());
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], longText.substr(0, 1023));
    EXPECT_EQ(texts[1], longText.substr(0, 1023));
    EXPECT_EQ(texts[2], exact);
}

TEST(LogTest, CaptureIsThreadSafeAndKeepsEachThreadsOrder) {
    jovtest::LogCapture capture;
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                __android_log_print(ANDROID_LOG_DEBUG, kTag, "%d %d", t, i);
            }
        });
    }
    // Each line has one space between its two numbers, so this waits for all 8 * 200 = 1600 lines.
    ASSERT_TRUE(capture.WaitFor(" ", std::chrono::seconds(30), kThreads * kLines));
    for (auto& thread : threads) thread.join();
    std::vector<int> next(kThreads, 0);
    for (const std::string& text : capture.Texts()) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(text.c_str(), "%d %d", &t, &i), 2);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Lines of different threads may interleave in any way, but each thread's own numbers must
        // run 0, 1, 2 and so on. A lost, repeated or swapped line breaks the match with that
        // thread's counter.
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    }
}

TEST(LogTest, DefaultSinkWritesLogcatLinesToStderr) {
    {
        jovtest::LogCapture capture;
        __android_log_print(ANDROID_LOG_INFO, kTag, "captured");
    }
    // Without a capture the default sink is back.
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_INFO, kTag, "hello %d", 1);
    __android_log_write(ANDROID_LOG_ERROR, kTag, "bad");
    // A line is the priority's letter, the tag, a colon and the text. The sink ends each with a
    // newline, which the messages do not carry.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "I jov_vantu-client: hello 1\nE jov_vantu-client: bad\n");
}

TEST(LogTest, EchoingCaptureAlsoWritesToStderr) {
    testing::internal::CaptureStderr();
    {
        jovtest::LogCapture capture(/*echo=*/true);
        __android_log_print(ANDROID_LOG_WARN, kTag, "both");
        EXPECT_EQ(capture.Count("both"), 1u);
    }
    // Compares the whole output, so a line echoed twice would fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "W jov_vantu-client: both\n");
}

}  // namespace
