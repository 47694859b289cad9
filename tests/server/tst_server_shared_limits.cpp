#include "broker.h"
#include "common/wait.h"
#include "client_limits.h"
#include "raw_client.h"
#include "server_harness.h"
#include "test_postgres.h"
#include "test_redis.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Shared allowances that answer as told, and note what they were asked.
class FakeAllowances : public SharedAllowances {
public:
    std::function<bool()> answer = [] { return true; };
    QStringList keys;
    double burst = 0;
    double perSecond = 0;

    bool take(const QString &key, double askedBurst, double askedPerSecond) override
    {
        keys.append(key);
        burst = askedBurst;
        perSecond = askedPerSecond;
        return answer();
    }
};

const QByteArray newIdentity(R"({"type":"hello","id":null,"secret":null})");

QByteArray helloOf(const QByteArray &welcome)
{
    const Json json = parseJson(QString::fromUtf8(welcome));
    Json hello = {{"type", "hello"}, {"id", json["id"]}, {"secret", json["secret"]}};
    return QByteArray::fromStdString(hello.dump());
}

// Whether a sign-in with `hello` from `from` to `url` is welcomed; when it
// is, the welcome's text in `welcome`. A refusal is an error and a close, at once.
bool welcomed(const QUrl &url, const QHostAddress &from, const QByteArray &hello, QByteArray *welcome = nullptr)
{
    RawClient client(url, from);
    if (!client.waitOpen())
        return false;
    client.sendText(hello);
    const auto answer = [&]() -> QByteArray {
        for (const QByteArray &text : client.texts()) {
            if (text.contains("\"welcome\"") || text.contains("\"error\""))
                return text;
        }
        return {};
    };
    if (!waitUntil([&] { return !answer().isEmpty() || client.isClosed(); }, 5000))
        return false;
    if (welcome)
        *welcome = answer();
    return answer().contains("\"welcome\"");
}

} // namespace

// The limits that must hold for the whole cluster: new identities per
// address, sign-ins per identity and per address.
class ServerSharedLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void countsInTheSharedAllowances()
    {
        ServerSettings settings = testSettings();
        settings.identityBurst = 3;
        settings.identitiesPerMinute = 6;
        settings.identitySignInsPerMinute = 10;
        ClientLimits limits(settings);
        FakeAllowances shared;
        limits.share(&shared);
        const QHostAddress address(QStringLiteral("2001:db8:1:2:3::9"));

        shared.answer = [] { return false; };
        QVERIFY(!limits.takeNewIdentity(address));
        QCOMPARE(shared.keys, QStringList{"identities:2001:db8:1:2::/64"});
        QCOMPARE(shared.burst, 3.0);
        QCOMPARE(shared.perSecond, 0.1);
        shared.keys.clear();
        shared.answer = [] { return true; };
        QVERIFY(limits.takeSignIn(address, QStringLiteral("alice")));
        QCOMPARE(shared.keys, (QStringList{"sign-ins:alice", "address-sign-ins:2001:db8:1:2::/64"}));
    }

    void countsAloneWhileTheSharedAllowancesFail()
    {
        ServerSettings settings = testSettings();
        settings.identityBurst = 2;
        settings.identitiesPerMinute = 0;
        ClientLimits limits(settings);
        FakeAllowances shared;
        shared.answer = []() -> bool { throw BrokerError("broker connection lost"); };
        limits.share(&shared);
        const QHostAddress address(QStringLiteral("192.0.2.1"));
        // The node's own bucket, not an open door and not a closed one.
        QVERIFY(limits.takeNewIdentity(address));
        QVERIFY(limits.takeNewIdentity(address));
        QVERIFY(!limits.takeNewIdentity(address));
        shared.answer = [] { return true; };
        QVERIFY(limits.takeNewIdentity(address));
    }

    void nodesShareTheirAllowances_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::newRow("new identities per address") << "identities";
        QTest::newRow("sign-ins per identity") << "identity sign-ins";
        QTest::newRow("sign-ins per address") << "address sign-ins";
    }

    // Two nodes on one Redis: attempts spread over both get no more than one
    // node would give.
    void nodesShareTheirAllowances()
    {
        QFETCH(QString, limit);
        if (const QString missing = missingClusterServices(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        TestPostgres postgres;
        QVERIFY2(postgres.problem().isEmpty(), qPrintable(postgres.problem()));
        TestRedis redis;
        QVERIFY2(redis.problem().isEmpty(), qPrintable(redis.problem()));
        ServerSettings settings = testSettings();
        settings.postgres = postgres.newDatabase();
        settings.redis = redis.address().socketPath;
        // Four of each allowed at once, none more for a minute and more.
        settings.identityBurst = limit == QLatin1String("identities") ? 4 : 1000;
        settings.identitiesPerMinute = 0.5;
        settings.identitySignInsPerMinute = limit == QLatin1String("identity sign-ins") ? 4 : 1000;
        settings.addressSignInsPerMinute = limit == QLatin1String("address sign-ins") ? 4 : 1000;
        std::vector<std::unique_ptr<TestServer>> nodes;
        for (const char *name : {"node-a", "node-b"}) {
            settings.node = QString::fromLatin1(name);
            nodes.push_back(std::make_unique<TestServer>(settings));
        }
        const QHostAddress from(QStringLiteral("127.0.0.7"));
        QByteArray first;
        // Sign-ins per identity are counted for one known identity, from addresses of its own.
        const bool perIdentity = limit == QLatin1String("identity sign-ins");
        if (perIdentity)
            QVERIFY(welcomed(nodes[0]->url(), QHostAddress(QStringLiteral("127.0.0.8")), newIdentity, &first));
        int granted = 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const QUrl url = nodes[size_t(attempt % 2)]->url();
            const QByteArray hello = perIdentity ? helloOf(first) : newIdentity;
            granted +=
                welcomed(url, perIdentity ? QHostAddress(QStringLiteral("127.0.1.%1").arg(attempt + 1)) : from, hello)
                    ? 1
                    : 0;
        }
        QCOMPARE(granted, 4);
    }
};

QTEST_GUILESS_MAIN(ServerSharedLimitsTest)
#include "tst_server_shared_limits.moc"
