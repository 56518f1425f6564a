// An example vendor process using libJovClient: it starts its binder thread pool (the library
// starts no threads; events and the service's death notices arrive on the pool), registers an
// event callback and switches motion detection on. When the service restarts, the library
// registers the callback and replays the switch-on command by itself.
#include <JovClient.h>
#include <android/binder_process.h>

#include <cstdio>
#include <vector>

namespace {

void OnMotionEvent(int arg1, int arg2, const std::vector<int>& values) {
    std::printf("motion event %d %d (%zu values)\n", arg1, arg2, values.size());
}

}  // namespace

int main() {
    ABinderProcess_startThreadPool();
    // The first call connects: it waits until the service is up.
    if (JovSetCallback("jov_example_app", OnMotionEvent) != 0) return 1;
    if (JovRunCommandInt("jov_example_app", "motion-on", 1, 1) != 0) return 1;
    // Serve events from here on; the process lives as long as the device does.
    ABinderProcess_joinThreadPool();
    return 0;
}
