// Uses only the library's public header. With no JOV service on this machine the library cannot
// connect, so the call answers -13.
#include <JovClient.h>

#include <cstdio>

int main() {
    int result = JovRunCommandInt("consumer", "motion-on", 1, 2);
    std::printf("JovRunCommandInt without a service: %d\n", result);
    return result == -13 ? 0 : 1;
}
