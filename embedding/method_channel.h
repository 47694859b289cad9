#pragma once

#include "binary_messenger.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace halvern {

// An error reply from the other side of a method channel.
class MethodCallError : public std::runtime_error {
public:
    explicit MethodCallError(MethodErrorReply reply)
        : std::runtime_error(reply.code + ": " + reply.message),
          m_reply(std::move(reply))
    {
    }
    const MethodErrorReply &reply() const { return m_reply; }

private:
    MethodErrorReply m_reply;
};

// No handler on the channel, or the handler does not know the method.
class MethodNotImplementedError : public std::runtime_error {
public:
    explicit MethodNotImplementedError(const std::string &method) : std::runtime_error(method + " not implemented") {}
};

// The answer object for one incoming method call: the first answer counts,
// later ones are ignored.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply);

    void success(EncodableValue value = {});
    void error(std::string code, std::string message, EncodableValue details = {});
    void notImplemented();

private:
    void answer(const MethodReply &reply);

    std::shared_ptr<BinaryReply> m_reply;
};

// A named channel on a messenger that carries method calls in the standard
// method encoding.
class MethodChannel {
public:
    using CallHandler = std::function<void(const MethodCall &call, MethodResult result)>;
    // The decoded reply, or the exception that kept it from being decoded.
    using ReplyHandler = std::function<void(MethodReply reply, std::exception_ptr failure)>;

    MethodChannel(BinaryMessenger &messenger, std::string name);

    const std::string &name() const { return m_name; }

    void invokeMethod(const std::string &method, EncodableValue arguments, ReplyHandler onReply);

    class CallAwaiter;
    // `co_await channel.call(...)` gives the success value and throws
    // MethodCallError, MethodNotImplementedError or CodecError otherwise.
    CallAwaiter call(std::string method, EncodableValue arguments = {});
    // An empty handler removes the current one. A call that cannot be decoded
    // is answered with the error "bad_call".
    void setMethodCallHandler(CallHandler handler);

private:
    BinaryMessenger &m_messenger;
    std::string m_name;
};

class MethodChannel::CallAwaiter {
public:
    CallAwaiter(MethodChannel &channel, std::string method, EncodableValue arguments)
        : m_channel(channel),
          m_method(std::move(method)),
          m_arguments(std::move(arguments))
    {
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter);
    EncodableValue await_resume();

private:
    MethodChannel &m_channel;
    std::string m_method;
    EncodableValue m_arguments;
    MethodReply m_reply;
    std::exception_ptr m_failure;
};

} // namespace halvern
