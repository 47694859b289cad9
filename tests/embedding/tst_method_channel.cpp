/*
 * Checks the standard method codec byte for byte and by round trip, then the Qt messenger and the
 * method channels built on it. The codec writes an EncodableValue as a tag byte followed by its
 * payload, and wraps values in call and reply envelopes. QtBinaryMessenger hands each message to
 * the handler set for its channel name and delivers the reply later through the event loop.
 * MethodChannel encodes calls over the messenger and turns replies into values or exceptions. The
 * helpers build raw messages and deep lists, and wait for replies.
 */
#include "common/wait.h"
#include "method_channel.h"
#include "qt_binary_messenger.h"
#include "standard_method_codec.h"

#include <QTest>
#include <QThread>

#include <cmath>
#include <limits>
#include <thread>

using namespace halvern;

// QTest data columns and QFETCH need these types registered with the meta-type system.
Q_DECLARE_METATYPE(halvern::EncodableValue)
Q_DECLARE_METATYPE(halvern::BinaryMessage)

namespace {
// Each int is cut to its low byte, so bytes({255}) is a single 0xff byte.
BinaryMessage bytes(std::initializer_list<int> values)
{
    BinaryMessage out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

// Takes a by value and appends b, so the caller's first message is left as it was.
BinaryMessage concat(BinaryMessage a, const BinaryMessage &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Wraps the int32 value 1 in one single-item list per level: nested(0) is 1 and nested(2) is
// [[1]].
EncodableValue nested(int depth)
{
    EncodableValue value = std::int32_t(1);
    for (int i = 0; i < depth; ++i)
        value = EncodableList{value};
    return value;
}

// Sends `message` and runs the event loop until the reply arrives.
BinaryMessage sendAndWait(BinaryMessenger &messenger, const std::string &channel, BinaryMessage message)
{
    std::optional<BinaryMessage> reply;
    messenger.send(channel, std::move(message), [&reply](BinaryMessage r) { reply = std::move(r); });
    // A timeout from waitUntil becomes an exception, so a missing reply fails the test instead of
    // reading an empty optional.
    if (!testing::waitUntil([&] { return reply.has_value(); }))
        throw std::runtime_error("no reply");
    return *reply;
}

// Wraps the call in a task so that testing::await can drive it from test code.
QCoro::Task<EncodableValue> callOn(MethodChannel &channel, std::string method, EncodableValue arguments)
{
    co_return co_await channel.call(std::move(method), std::move(arguments));
}
} // namespace

class MethodChannelTest : public QObject {
    Q_OBJECT

private slots:
    // Covers each value kind, both limits of both integer widths, and infinity. The strings of 254
    // and 70000 bytes reach the longer length prefixes announced by the size markers 254 and 255
    // in rejectsMalformedValues_data.
    void roundTripsEveryType_data()
    {
        QTest::addColumn<EncodableValue>("value");
        QTest::newRow("null") << EncodableValue();
        QTest::newRow("true") << EncodableValue(true);
        QTest::newRow("false") << EncodableValue(false);
        QTest::newRow("int32 zero") << EncodableValue(std::int32_t(0));
        QTest::newRow("int32 min") << EncodableValue(std::numeric_limits<std::int32_t>::min());
        QTest::newRow("int32 max") << EncodableValue(std::numeric_limits<std::int32_t>::max());
        QTest::newRow("int64 small") << EncodableValue(std::int64_t(3));
        QTest::newRow("int64 beyond 32 bits") << EncodableValue(std::int64_t(5'000'000'000));
        QTest::newRow("int64 min") << EncodableValue(std::numeric_limits<std::int64_t>::min());
        QTest::newRow("int64 max") << EncodableValue(std::numeric_limits<std::int64_t>::max());
        QTest::newRow("double") << EncodableValue(-1234.5678e-90);
        QTest::newRow("double infinity") << EncodableValue(std::numeric_limits<double>::infinity());
        QTest::newRow("empty string") << EncodableValue(std::string());
        QTest::newRow("utf-8 string") << EncodableValue("grüße 👋");
        QTest::newRow("string with nul") << EncodableValue(std::string("a\0b", 3));
        QTest::newRow("string of 254 bytes") << EncodableValue(std::string(254, 'x'));
        QTest::newRow("string of 70000 bytes") << EncodableValue(std::string(70000, 'y'));
        QTest::newRow("empty list") << EncodableValue(EncodableList{});
        QTest::newRow("mixed list") << EncodableValue(
            EncodableList{EncodableValue(), true, std::int32_t(7), std::int64_t(-7), 0.25, "seven"});
        EncodableList longList;
        for (int i = 0; i < 300; ++i)
            longList.push_back(std::int32_t(i));
        QTest::newRow("list of 300") << EncodableValue(longList);
        QTest::newRow("empty map") << EncodableValue(EncodableMap{});
        QTest::newRow("nested maps") << EncodableValue(
            EncodableMap{{"count", std::int32_t(3)},
                         {std::int64_t(1) << 40, EncodableMap{{"inner", EncodableList{EncodableMap{{true, 1.5}}}}}},
                         {EncodableList{"key", "list"}, EncodableValue()}});
        // maxDepth levels are still accepted; rejectsMalformedValues_data rejects one level more.
        QTest::newRow("deepest nesting accepted") << nested(StandardMethodCodec::maxDepth);
    }
    void roundTripsEveryType()
    {
        QFETCH(EncodableValue, value);
        QCOMPARE(StandardMethodCodec::decodeValue(StandardMethodCodec::encodeValue(value)), value);
    }

    // Tag 3 carries four little-endian bytes and tag 4 carries eight. Four 0xff bytes decode to -1
    // in two's complement. The bytes 00 f2 05 2a 01, read from the low end, are 0x012a05f200, that
    // is 5'000'000'000, which fits only the wider type.
    void keepsIntegerWidths()
    {
        // Both widths stay apart on the wire and after decoding.
        QCOMPARE(StandardMethodCodec::encodeValue(std::int32_t(3)), bytes({3, 3, 0, 0, 0}));
        QCOMPARE(StandardMethodCodec::encodeValue(std::int64_t(3)), bytes({4, 3, 0, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(StandardMethodCodec::decodeValue(bytes({3, 0xff, 0xff, 0xff, 0xff})),
                 EncodableValue(std::int32_t(-1)));
        const EncodableValue big = StandardMethodCodec::decodeValue(bytes({4, 0, 0xf2, 0x05, 0x2a, 1, 0, 0, 0}));
        QVERIFY(big.getIf<std::int64_t>());
        QCOMPARE(*big.getIf<std::int64_t>(), std::int64_t(5'000'000'000));
    }

    void roundTripsNotANumberAsKey()
    {
        // NaN compares unequal even to itself, so the map keeps three entries. The check compares
        // re-encoded bytes, because comparing decoded values would fail on NaN.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const EncodableMap map{{nan, "a"}, {1.0, "b"}, {-nan, "c"}};
        QCOMPARE(map.size(), std::size_t(3));
        const BinaryMessage encoded = StandardMethodCodec::encodeValue(map);
        QCOMPARE(StandardMethodCodec::encodeValue(StandardMethodCodec::decodeValue(encoded)), encoded);
    }

    void roundTripsMethodCallsAndReplies()
    {
        // 1 << 33 needs 64 bits, so the decoded arguments must keep the int64 width.
        const MethodCall call{"setUnread", EncodableMap{{"count", std::int64_t(1) << 33}}};
        const MethodCall decoded = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
        QCOMPARE(decoded.method, call.method);
        QCOMPARE(decoded.arguments, call.arguments);

        const auto success = StandardMethodCodec::decodeReply(
            StandardMethodCodec::encodeReply(MethodSuccess{EncodableList{"ok", std::int32_t(1)}}));
        QVERIFY(std::holds_alternative<MethodSuccess>(success));
        QCOMPARE(std::get<MethodSuccess>(success).value, EncodableValue(EncodableList{"ok", std::int32_t(1)}));

        const auto error = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(
            MethodErrorReply{"bad_args", "setUnread requires an int 'count'", EncodableMap{{"at", std::int32_t(2)}}}));
        QVERIFY(std::holds_alternative<MethodErrorReply>(error));
        QCOMPARE(std::get<MethodErrorReply>(error).code, std::string("bad_args"));
        QCOMPARE(std::get<MethodErrorReply>(error).message, std::string("setUnread requires an int 'count'"));
        QCOMPARE(std::get<MethodErrorReply>(error).details, EncodableValue(EncodableMap{{"at", std::int32_t(2)}}));

        // Not implemented travels as an empty reply, and an empty reply decodes back to it.
        QVERIFY(StandardMethodCodec::encodeReply(MethodNotImplemented{}).empty());
        QVERIFY(std::holds_alternative<MethodNotImplemented>(StandardMethodCodec::decodeReply({})));
    }

    // Each row must end in CodecError. Tag 7 is a string with a one-byte size, where 254 announces
    // a 16-bit size and 255 a 32-bit one; tag 12 is a list and tag 13 a map, each with a count. A
    // count larger than the bytes left must fail: two map pairs need four values, but only three
    // bytes remain. A complete value followed by any further byte is rejected as well.
    void rejectsMalformedValues_data()
    {
        QTest::addColumn<BinaryMessage>("input");
        QTest::newRow("empty") << BinaryMessage{};
        QTest::newRow("unknown tag") << bytes({5});
        QTest::newRow("int32 cut short") << bytes({3, 1, 2, 3});
        QTest::newRow("int64 cut short") << bytes({4, 1, 2, 3, 4, 5, 6, 7});
        QTest::newRow("double cut short") << bytes({6, 0, 0, 0});
        QTest::newRow("string longer than input") << bytes({7, 5, 'a', 'b'});
        QTest::newRow("16-bit size cut short") << bytes({7, 254, 1});
        QTest::newRow("32-bit size beyond input") << bytes({7, 255, 0xff, 0xff, 0xff, 0xff, 'a'});
        QTest::newRow("list claims 4 billion items") << bytes({12, 255, 0xff, 0xff, 0xff, 0xff, 0});
        QTest::newRow("list item missing") << bytes({12, 2, 0});
        QTest::newRow("map value missing") << bytes({13, 1, 7, 1, 'k'});
        QTest::newRow("map claims more pairs than bytes") << bytes({13, 2, 0, 0, 0});
        QTest::newRow("trailing byte") << bytes({0, 0});
        QTest::newRow("nesting too deep")
            << StandardMethodCodec::encodeValue(nested(StandardMethodCodec::maxDepth + 1));
        // 100000 bytes of 12 read as list tag, count 12, list tag, and so on, nesting far beyond
        // maxDepth; the decoder has to stop with CodecError rather than follow it all the way
        // down.
        BinaryMessage deep(100000, 12);
        QTest::newRow("hostile nesting") << concat(deep, bytes({1}));
    }
    void rejectsMalformedValues()
    {
        QFETCH(BinaryMessage, input);
        QVERIFY_THROWS_EXCEPTION(CodecError, StandardMethodCodec::decodeValue(input));
    }

    // A call is a method-name string followed by exactly one argument value. A reply starts with 0
    // for success, followed by a value, or 1 for an error, followed by the code and message
    // strings and a details value. Any other first byte is rejected.
    void rejectsMalformedEnvelopes_data()
    {
        QTest::addColumn<BinaryMessage>("input");
        QTest::addColumn<bool>("isCall");
        QTest::newRow("call name not a string") << bytes({3, 1, 0, 0, 0, 0}) << true;
        QTest::newRow("call without arguments") << bytes({7, 1, 'x'}) << true;
        QTest::newRow("call with trailing bytes") << bytes({7, 1, 'x', 0, 0}) << true;
        QTest::newRow("unknown reply envelope") << bytes({2, 0}) << false;
        QTest::newRow("success without value") << bytes({0}) << false;
        QTest::newRow("error code not a string") << bytes({1, 0, 7, 0, 0}) << false;
        QTest::newRow("error without message") << bytes({1, 7, 1, 'e'}) << false;
        QTest::newRow("error without details") << bytes({1, 7, 1, 'e', 7, 0}) << false;
    }
    void rejectsMalformedEnvelopes()
    {
        QFETCH(BinaryMessage, input);
        QFETCH(bool, isCall);
        if (isCall)
            QVERIFY_THROWS_EXCEPTION(CodecError, StandardMethodCodec::decodeMethodCall(input));
        else
            QVERIFY_THROWS_EXCEPTION(CodecError, StandardMethodCodec::decodeReply(input));
    }

    // In {12, 2, 0, 9} the list's second item starts at index 3 with the unknown tag 9, so the
    // error offset points there.
    void reportsTheOffsetOfTheFault()
    {
        try {
            StandardMethodCodec::decodeValue(bytes({12, 2, 0, 9}));
            QFAIL("no error");
        } catch (const CodecError &e) {
            QCOMPARE(e.offset(), std::size_t(3));
        }
    }

    // A channel with no handler answers with an empty reply. The callback runs later from the
    // event loop, never inside send itself.
    void answersNotImplementedWithoutHandler()
    {
        QtBinaryMessenger messenger;
        bool replied = false;
        messenger.send("nobody", bytes({0}), [&replied](BinaryMessage reply) {
            QVERIFY(reply.empty());
            replied = true;
        });
        QVERIFY(!replied); // never inside send
        QVERIFY(testing::waitUntil([&] { return replied; }));
    }

    // The handler replies from another std::thread, yet the reply callback must run on the thread
    // that sent the message. The worker is joined because destroying a joinable std::thread calls
    // std::terminate.
    void repliesOnTheMessengerThread()
    {
        QtBinaryMessenger messenger;
        std::thread worker;
        messenger.setMessageHandler("echo", [&worker](const BinaryMessage &message, BinaryReply reply) {
            worker = std::thread([message, reply] { reply(message); });
        });
        QThread *replyThread = nullptr;
        std::optional<BinaryMessage> received;
        messenger.send("echo", bytes({7, 1, 'x'}), [&](BinaryMessage reply) {
            replyThread = QThread::currentThread();
            received = std::move(reply);
        });
        QVERIFY(testing::waitUntil([&] { return received.has_value(); }));
        worker.join();
        QCOMPARE(*received, bytes({7, 1, 'x'}));
        QCOMPARE(replyThread, QThread::currentThread());
    }

    // A handler that drops its reply still yields one empty reply. A handler that replies twice
    // has only its first reply delivered.
    void answersOnceEvenWhenAHandlerForgetsOrRepeats()
    {
        QtBinaryMessenger messenger;
        messenger.setMessageHandler("forgetful", [](const BinaryMessage &, BinaryReply) {});
        QVERIFY(sendAndWait(messenger, "forgetful", bytes({0})).empty());

        int replies = 0;
        messenger.setMessageHandler("twice", [](const BinaryMessage &, BinaryReply reply) {
            reply(bytes({0, 1}));
            reply(bytes({0, 2}));
        });
        messenger.send("twice", bytes({0}), [&replies](BinaryMessage reply) {
            QCOMPARE(reply, bytes({0, 1}));
            ++replies;
        });
        // A second message on a handler-less channel marks when both replies would be in.
        sendAndWait(messenger, "nobody", {});
        QCOMPARE(replies, 1);
    }

    // The handler is removed after send but before delivery, so delivery finds no handler and
    // answers with an empty reply without calling the old handler.
    void removedHandlerAnswersNotImplemented()
    {
        QtBinaryMessenger messenger;
        bool handled = false;
        messenger.setMessageHandler("badge", [&handled](const BinaryMessage &, BinaryReply reply) {
            handled = true;
            reply(bytes({0, 0}));
        });
        std::optional<BinaryMessage> reply;
        messenger.send("badge", bytes({0}), [&reply](BinaryMessage r) { reply = std::move(r); });
        messenger.setMessageHandler("badge", {});
        QVERIFY(testing::waitUntil([&] { return reply.has_value(); }));
        QVERIFY(reply->empty());
        QVERIFY(!handled);
    }

    // On the host, success, error and notImplemented become, for the caller, a value, a
    // MethodCallError holding the code, message and details, and a MethodNotImplementedError. A
    // channel with no host at all also ends in MethodNotImplementedError.
    void methodCallsGiveValuesAndErrors()
    {
        QtBinaryMessenger messenger;
        MethodChannel host(messenger, "halvern/test");
        host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
            if (call.method == "double")
                result.success(std::int64_t(2) * *call.arguments.getIf<std::int64_t>());
            else if (call.method == "fail")
                result.error("overlay_failed", "0x80004005", EncodableMap{{"n", std::int32_t(1)}});
            else
                result.notImplemented();
        });
        MethodChannel app(messenger, "halvern/test");
        QCOMPARE(testing::await(callOn(app, "double", std::int64_t(21))), EncodableValue(std::int64_t(42)));
        try {
            testing::await(callOn(app, "fail", {}));
            QFAIL("no error");
        } catch (const MethodCallError &e) {
            QCOMPARE(e.reply().code, std::string("overlay_failed"));
            QCOMPARE(e.reply().message, std::string("0x80004005"));
            QCOMPARE(e.reply().details, EncodableValue(EncodableMap{{"n", std::int32_t(1)}}));
        }
        QVERIFY_THROWS_EXCEPTION(MethodNotImplementedError, testing::await(callOn(app, "other", {})));
        MethodChannel nowhere(messenger, "halvern/none");
        QVERIFY_THROWS_EXCEPTION(MethodNotImplementedError, testing::await(callOn(nowhere, "double", {})));
    }

    void malformedTrafficFailsCleanly()
    {
        QtBinaryMessenger messenger;
        bool handled = false;
        MethodChannel host(messenger, "halvern/test");
        host.setMethodCallHandler([&handled](const MethodCall &, MethodResult result) {
            handled = true;
            result.success();
        });
        // The single byte 9 is not a valid call, so the host channel answers with an error reply
        // whose code is bad_call and never runs its handler.
        const MethodReply reply = StandardMethodCodec::decodeReply(sendAndWait(messenger, "halvern/test", bytes({9})));
        QVERIFY(std::holds_alternative<MethodErrorReply>(reply));
        QCOMPARE(std::get<MethodErrorReply>(reply).code, std::string("bad_call"));
        QVERIFY(!handled);

        // The reply is a success envelope holding an int32 tag with only one of its four bytes, so
        // decoding it fails and the call ends in CodecError.
        messenger.setMessageHandler("halvern/garbage", [](const BinaryMessage &, BinaryReply r) {
            r(bytes({0, 3, 1}));
        });
        MethodChannel app(messenger, "halvern/garbage");
        QVERIFY_THROWS_EXCEPTION(CodecError, testing::await(callOn(app, "any", {})));
    }
};

QTEST_GUILESS_MAIN(MethodChannelTest)
#include "tst_method_channel.moc"
