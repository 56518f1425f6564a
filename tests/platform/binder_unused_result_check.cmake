# The platform headers mark the calls that hand out an object the caller must release (death
# recipients, binders, classes, weak references, statuses, status descriptions) with
# warn_unused_result, so code that drops one fails to build with -Werror. For each call: a source that uses the result compiles,
# and one that ignores it fails with an unused-result diagnostic. (The diagnostic comes after
# parsing, so the sources are compiled, not only checked for syntax.)
#
#   cmake -DCXX=<compiler> -DINCLUDE=<platform/include> -DWORK=<scratch dir> -P <this file>

set(calls
    "AIBinder_DeathRecipient_new(OnDied)"
    "AIBinder_new(clazz, nullptr)"
    "AIBinder_Class_define(\"jov.test.IUnused\", OnCreate, OnDestroy, OnTransact)"
    "AIBinder_Weak_new(binder)"
    "AIBinder_Weak_promote(weak)"
    "AStatus_newOk()"
    "AStatus_fromExceptionCode(EX_ILLEGAL_STATE)"
    "AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, \"m\")"
    "AStatus_fromServiceSpecificError(1)"
    "AStatus_fromServiceSpecificErrorWithMessage(1, \"m\")"
    "AStatus_fromStatus(STATUS_DEAD_OBJECT)"
    "AStatus_getDescription(status)")

set(prelude [=[
#include <android/binder_ibinder.h>
#include <android/binder_status.h>
void OnDied(void*) {}
void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
binder_status_t OnTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
]=])

file(MAKE_DIRECTORY "${WORK}")
set(failures "")
set(index 0)
foreach(call IN LISTS calls)
    math(EXPR index "${index} + 1")
    foreach(kind used ignored)
        if(kind STREQUAL "used")
            set(statement "auto* result = ${call}; (void)result;")
        else()
            set(statement "${call};")
        endif()
        set(source "${WORK}/call${index}_${kind}.cpp")
        file(WRITE "${source}" "${prelude}
void Use(const AIBinder_Class* clazz, AIBinder* binder, AIBinder_Weak* weak,
         const AStatus* status) {
    (void)clazz; (void)binder; (void)weak; (void)status;
    ${statement}
}
")
        execute_process(
            COMMAND "${CXX}" -std=c++17 -c -o "${source}.o" -Wall -Werror=unused-result
                    "-I${INCLUDE}" "${source}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(kind STREQUAL "used" AND NOT result EQUAL 0)
            string(APPEND failures "${call}: using the result does not compile:\n${output}\n")
        elseif(kind STREQUAL "ignored")
            if(result EQUAL 0)
                string(APPEND failures "${call}: ignoring the result compiles\n")
            elseif(NOT output MATCHES "unused[-_ ]result|warn_unused_result")
                string(APPEND failures "${call}: fails for another reason:\n${output}\n")
            endif()
        endif()
    endforeach()
endforeach()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
list(LENGTH calls count)
message(STATUS "${count} calls are marked warn_unused_result")
