#pragma once

// Types shared by the public header of libJovClient and the service wrapper. Includes no binder
// or platform header, so host code can use it as it is.

#include <cstdint>
#include <vector>

// The host's event function: two integers and an array of integers sent by the service. The array
// is valid only while the function runs.
typedef void (*JovEventCallback)(int arg1, int arg2, const std::vector<int>& values);

// Called once after the service died.
typedef void (*DeathNotifyFn)();

// Payloads, command outputs and fetched data.
typedef std::vector<uint8_t> JovByteBuffer;
