// A table with one call of each of the binding's 100 declarations, in declaration order, and
// the call as the recording stand-in logs it when it arrives intact.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// What a declaration handed back: nothing, an integer or a text.
using BindingResult = std::variant<std::monostate, int32_t, QString>;

struct BindingCall {
    template <typename Call>
    BindingCall(const char* entry, Call call, std::string logged)
        : entry(entry), logged(std::move(logged)) {
        invoke = [call]() -> BindingResult {
            if constexpr (std::is_void_v<decltype(call())>) {
                call();
                return {};
            } else {
                return call();
            }
        };
    }
    const char* entry;
    std::string logged;
    std::function<BindingResult()> invoke;
};

// Text arguments are `text` (the second of two is "r+b"), which the stand-in logs as
// `loggedText`: its bytes in the locale's encoding, escaped as the stand-in escapes them.
// `buffer` is the caller's memory handed to the stream calls, logged by address.
std::vector<BindingCall> bindingCalls(const QString& text, const std::string& loggedText,
                                      void* buffer);

// An address as the stand-in logs it.
std::string loggedAddress(const void* address);
