// jovctl for the device (Android.bp): the commands on the library's exported functions, against
// whatever IJOV service is registered. The library's log goes to logcat.

#include <memory>

#include "JovctlCommands.h"

namespace {

std::unique_ptr<JovctlCommands> MakeCommands(bool /*device*/) {
    return std::make_unique<JovctlCommands>();
}

}  // namespace

int main(int argc, char** argv) {
    JovctlMain(argc, argv, {false, false, MakeCommands});
}
