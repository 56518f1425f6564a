#pragma once

// libJovClient: the client side of the vendor JOV service (vendor.vantu.hardware.jov.IJOV).
//
// The library connects on first use, links itself to the service's death and, when the service
// restarts, registers every callback again and replays every switch-on command still in force.
// Every function is thread-safe. All but the two feature switches serialise on one lock that is
// held across the service call, so they may block while the service is starting or busy. The
// library starts no threads: the host process must run the binder thread pool
// (ABinderProcess_startThreadPool), or no event and no death notice arrives.
//
// Result values:
//    0   success
//    >0 / <0 (other than below)  the service's own non-zero result, unchanged
//  -22   a service call failed before the service delivered a result (transaction or status
//        failed, or the connection is dead until the recovery has run); a call that failed with
//        binder's "dead object" ends its connection, even when the service lives and passed that
//        status on: the call returns -22, and the next call into the library first reconnects
//        and replays on its calling thread (it may so wait for the next instance); also a bad
//        argument (null name, caller or cmd, negative len, null data with a positive len),
//        rejected before anything is done
//  -13   no connection to the service could be made (it is not declared, or no interface was
//        obtained); JovFmsqWriter also returns it for a null data or a len of 0; also every call
//        made while the process exits (the library's state is being torn down)
//  -14   JovFmsqWriter: the shared-memory queue is unusable
//  JovFmsqWriter: 1 written, 0 not written: at once when the block is longer than the
//        connection's queue (which holds two of the first block written on the connection, or of
//        the longest block written on an earlier connection if that is longer), so it never fits
//        on this connection; after waiting 500 ms when the queue stays full

#include "JovTypes.h"

extern "C" {

// Registers fn under name (replacing an earlier one); a null fn withdraws the registration.
// The registration is remembered and sent again after a service restart, whatever the service
// answered.
int JovSetCallback(const char* name, JovEventCallback fn);

// Runs cmd for caller with the len bytes at data as payload; out receives the service's output.
// A successful "motion-on" / "camera-on" with a ',' in its payload is replayed after a service
// restart until the matching "motion-off" / "camera-off" of the same caller and first field.
int JovRunCommand(const char* caller, const char* cmd, const uint8_t* data, int len,
                  JovByteBuffer& out);

// Runs cmd with the payload text "a,b" (decimal).
int JovRunCommandInt(const char* caller, const char* cmd, int a, int b);

// Runs cmd with the bytes of str (without its terminator) as payload; null is an empty payload.
int JovRunCommandStr(const char* caller, const char* cmd, const char* str);

// Fetches the datum name with arg into out.
int JovGetData(const char* name, int arg, JovByteBuffer& out);

// Writes len bytes into the shared-memory queue to the service, configuring it on first use.
int JovFmsqWriter(uint8_t* data, int len);

// 1 when bit (taken modulo 64) of the motion configuration is set, else 0. The value is fetched
// (JovGetData("motion_config")) by the first call after each new connection and after each death
// the library has handled, and cached for that connection; a cached call takes no lock and never
// blocks. A call that finds the value not cached fetches it (threads that find so at the same
// moment each fetch), and a fetch waits like any other call: for the lock, for a recovery that
// is due, and, when nothing is connected (after a death whose recovery had nothing to send),
// for the next service instance; so the first call after a death may wait for the next instance.
// Calls that find a fetch under way answer 0 at once. From the moment the library handles a
// death (its recovery takes the lock, at once unless a call is in progress), no call answers
// with the dead instance's value. The first call into the library made through a switch fetches
// again at the next call.
int JovMotionEnable(int bit);

// 1 when the AR configuration is non-zero, else 0. Fetched and cached as JovMotionEnable's
// ("ar_config").
int JovArEnable();

}  // extern "C"
