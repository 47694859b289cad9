/*
 * Carries method calls over a byte messenger. Outgoing calls are encoded with StandardMethodCodec,
 * and their replies are decoded into a MethodReply, either for a callback or for a coroutine
 * through CallAwaiter. Incoming messages are decoded into a MethodCall and passed to the handler
 * together with a MethodResult, which encodes and sends only the first answer.
 */
#include "method_channel.h"

namespace halvern {

// Held in a shared_ptr so that every copy of the result shares one reply and one answered state.
MethodResult::MethodResult(BinaryReply reply) : m_reply(std::make_shared<BinaryReply>(std::move(reply)))
{
}

void MethodResult::success(EncodableValue value)
{
    answer(MethodSuccess{std::move(value)});
}

void MethodResult::error(std::string code, std::string message, EncodableValue details)
{
    answer(MethodErrorReply{std::move(code), std::move(message), std::move(details)});
}

void MethodResult::notImplemented()
{
    answer(MethodNotImplemented{});
}

void MethodResult::answer(const MethodReply &reply)
{
    if (!*m_reply)
        return;
    // Emptied before sending, so an answer given from inside `send` finds no reply and is dropped.
    BinaryReply send = std::move(*m_reply);
    *m_reply = nullptr;
    send(StandardMethodCodec::encodeReply(reply));
}

MethodChannel::MethodChannel(BinaryMessenger &messenger, std::string name)
    : m_messenger(messenger),
      m_name(std::move(name))
{
}

void MethodChannel::invokeMethod(const std::string &method, EncodableValue arguments, ReplyHandler onReply)
{
    m_messenger.send(m_name, StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)}),
                     [onReply = std::move(onReply)](BinaryMessage message) {
                         MethodReply reply;
                         try {
                             reply = StandardMethodCodec::decodeReply(message);
                         } catch (const CodecError &) {
                             // The placeholder reply is ignored by await_resume, which rethrows
                             // the stored exception first.
                             onReply(MethodNotImplemented{}, std::current_exception());
                             return;
                         }
                         onReply(std::move(reply), nullptr);
                     });
}

void MethodChannel::setMethodCallHandler(CallHandler handler)
{
    if (!handler) {
        m_messenger.setMessageHandler(m_name, {});
        return;
    }
    m_messenger.setMessageHandler(m_name,
                                  [handler = std::move(handler)](const BinaryMessage &message, BinaryReply reply) {
                                      MethodResult result(std::move(reply));
                                      MethodCall call;
                                      try {
                                          call = StandardMethodCodec::decodeMethodCall(message);
                                      } catch (const CodecError &e) {
                                          // The caller gets the decode error text as the error
                                          // message; the handler never sees the call.
                                          result.error("bad_call", e.what());
                                          return;
                                      }
                                      handler(call, std::move(result));
                                  });
}

MethodChannel::CallAwaiter MethodChannel::call(std::string method, EncodableValue arguments)
{
    return CallAwaiter(*this, std::move(method), std::move(arguments));
}

void MethodChannel::CallAwaiter::await_suspend(std::coroutine_handle<> waiter)
{
    m_channel.invokeMethod(m_method, std::move(m_arguments),
                           [this, waiter](MethodReply reply, std::exception_ptr failure) {
                               m_reply = std::move(reply);
                               m_failure = failure;
                               waiter.resume();
                           });
}

EncodableValue MethodChannel::CallAwaiter::await_resume()
{
    // Checked first, because a decode failure leaves `m_reply` holding a not-implemented
    // placeholder.
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (auto *success = std::get_if<MethodSuccess>(&m_reply))
        return std::move(success->value);
    if (auto *error = std::get_if<MethodErrorReply>(&m_reply))
        throw MethodCallError(std::move(*error));
    // Reached for MethodNotImplemented, including the empty reply that decodeReply maps to it.
    throw MethodNotImplementedError(m_method);
}

} // namespace halvern
