// Binders of classes that no interface code here knows, for registering where a client expects
// another interface.

#include <sim/Runtime.h>

#include <map>
#include <mutex>
#include <string>

#include "Internal.h"

namespace sim {
namespace {

// The objects keep no user data, but a class must still have both callbacks.
void* NoUserData(void*) {
    return nullptr;
}

void ForgetUserData(void*) {}

binder_status_t RefuseTransaction(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

const AIBinder_Class* ForeignClass(const std::string& descriptor) {
    static std::mutex* lock = new std::mutex();
    static auto* classes = new std::map<std::string, const AIBinder_Class*>();
    std::lock_guard<std::mutex> guard(*lock);
    const AIBinder_Class*& clazz = (*classes)[descriptor];
    if (clazz == nullptr) {
        clazz = AIBinder_Class_define(descriptor.c_str(), NoUserData, ForgetUserData,
                                      RefuseTransaction);
    }
    return clazz;
}

}  // namespace

AIBinder* NewForeignBinder(const ProcessRef& process, const char* descriptor) {
    if (descriptor == nullptr) return nullptr;
    ScopedProcess scope(process);
    return AIBinder_new(ForeignClass(descriptor), nullptr);
}

}  // namespace sim
