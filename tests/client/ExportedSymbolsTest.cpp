// The dynamic symbol table of libJovClient.so holds the entry points and the wrapper class, and
// nothing else.

#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JovClient.h"

namespace {

// The checks run a command-line tool on the very library file this process has loaded and read its
// text output. The path comes from the address of an entry point, the tool's output is collected
// through a pipe, and each test then parses it line by line. Fatal assertions work only in
// functions returning void, so the helpers hand back their results through pointers, and callers
// wrap them in ASSERT_NO_FATAL_FAILURE to stop when a helper has failed.
std::string Demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // Plain C names such as JovSetCallback are not mangled, so demangling fails for them and they
    // are kept as they are.
    if (status != 0 || text == nullptr) return name;
    std::string result(text);
    // The demangler allocates its result with malloc when it is given no buffer, so it must be
    // released with free after the copy.
    std::free(text);
    return result;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // compare limits the length to what the text has, so a text shorter than the prefix is simply
    // unequal and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The path of the loaded libJovClient.so.
void FindLibrary(std::string* library) {
    void* entry = dlsym(RTLD_DEFAULT, "JovSetCallback");
    ASSERT_NE(entry, nullptr);
    Dl_info info{};
    // Unlike most C calls, dladdr returns 0 on failure.
    ASSERT_NE(dladdr(entry, &info), 0);
    *library = info.dli_fname;
    // If the entry point were linked into the test program or came from another library, the tools
    // would inspect the wrong file.
    ASSERT_NE(library->find("libJovClient.so"), std::string::npos) << *library;
}

// The standard output of a tool run on the library.
void RunOnLibrary(const std::string& tool, std::string* output) {
    std::string library;
    ASSERT_NO_FATAL_FAILURE(FindLibrary(&library));
    // The quotes keep a path with spaces together as one shell word.
    const std::string command = tool + " '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output->append(buffer, n);
    // pclose waits for the tool and gives its exit status. A tool that is missing or fails ends
    // the test here, instead of leaving an empty output to be judged.
    ASSERT_EQ(pclose(pipe), 0) << command;
}

TEST(ExportedSymbolsTest, OnlyTheEntryPointsAndTheWrapperClass) {
    std::string output;
    ASSERT_NO_FATAL_FAILURE(RunOnLibrary("nm -D --defined-only", &output));

    std::set<std::string> symbols;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        symbols.insert(Demangle(name.substr(0, name.find('@'))));
    }

    const std::set<std::string> entryPoints = {
        "JovSetCallback", "JovRunCommand", "JovRunCommandInt", "JovRunCommandStr",
        "JovGetData",     "JovFmsqWriter", "JovMotionEnable",  "JovArEnable"};
    const std::set<std::string> classData = {
        "vtable for AidlJovHalWrapper", "typeinfo for AidlJovHalWrapper",
        "typeinfo name for AidlJovHalWrapper", "vtable for IJovHalWrapper",
        "typeinfo for IJovHalWrapper", "typeinfo name for IJovHalWrapper",
        // What a class deriving from IJovHalWrapper outside the library needs besides these.
        "IJovHalWrapper::~IJovHalWrapper()"};
    // The class's constructors, destructors, operations and death entry; no private helper.
    const std::vector<std::string> members = {"AidlJovHalWrapper()",
                                              "~AidlJovHalWrapper()",
                                              "Connect(",
                                              "Disconnect(",
                                              "SetJOVCallback(",
                                              "RunJOVCommand(",
                                              "GetJOVData(",
                                              "SendFmqData(",
                                              "ServiceDied(void*)",
                                              "LastCommandMetDeadService(",
                                              "LostByDeadObject(",
                                              "TakeRecovery("};
    auto isMember = [&](const std::string& symbol) {
        for (const std::string& member : members) {
            if (StartsWith(symbol, "AidlJovHalWrapper::" + member)) return true;
        }
        return false;
    };
    for (const std::string& symbol : symbols) {
        const bool allowed =
            entryPoints.count(symbol) != 0 || classData.count(symbol) != 0 || isMember(symbol);
        EXPECT_TRUE(allowed) << "exported: " << symbol;
    }
    for (const std::string& symbol : entryPoints) EXPECT_EQ(symbols.count(symbol), 1u) << symbol;
    for (const std::string& symbol : classData) EXPECT_EQ(symbols.count(symbol), 1u) << symbol;
    for (const std::string& member : members) {
        const std::string prefix = "AidlJovHalWrapper::" + member;
        bool found = false;
        for (const std::string& symbol : symbols) found = found || StartsWith(symbol, prefix);
        EXPECT_TRUE(found) << prefix;
    }
}

// The service holds callback objects whose code lives in the library: once loaded, it must stay
// mapped even when the host closes it.
TEST(ExportedSymbolsTest, LibraryStaysLoaded) {
    std::string output;
    ASSERT_NO_FATAL_FAILURE(RunOnLibrary("readelf -d", &output));
    bool nodelete = false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Both texts must be on the same line, so that NODELETE counts only as one of the FLAGS_1
        // entries, which tell the loader to keep the library mapped after dlclose.
        nodelete = nodelete || (line.find("(FLAGS_1)") != std::string::npos &&
                                line.find("NODELETE") != std::string::npos);
    }
    EXPECT_TRUE(nodelete) << output;
}

}  // namespace
