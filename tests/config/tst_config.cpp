/*
 * Checks three entry points: picking the profile name from command-line arguments, the messages
 * AppConfig::fromJson gives for each malformed config, and loadAppConfig reading config.json from
 * a folder. Most checks are data-driven. Each _data slot adds rows, and the slot of the same name
 * fetches them and compares one result. Error cases go through formatErrorMessage, which runs a
 * lambda and yields the text of what it throws.
 */
#include "common/format_error.h"
#include "common/wait.h"
#include "config.h"
#include "core/errors.h"
#include "identity/profile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvern;

namespace {
// A valid server_url followed by the ice_servers key. A row appends only the list under test and
// the closing brace.
const QString stun = QStringLiteral("\"server_url\":\"ws://127.0.0.1:8765/\",\"ice_servers\":");

// Parses first, then validates, so errors from either step reach the caller.
AppConfig configFrom(const QString &text)
{
    return AppConfig::fromJson(parseJson(text));
}
} // namespace

class ConfigTest : public QObject {
    Q_OBJECT

private slots:
    void profileNameFromArgs_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QStringList{} << "default";
        QTest::newRow("separate") << QStringList{"--profile", "alice"} << "alice";
        QTest::newRow("joined") << QStringList{"--profile=alice"} << "alice";
        // The last --profile wins, whichever of the two forms it uses.
        QTest::newRow("last wins, joined last") << QStringList{"--profile", "a", "x", "--profile=b"} << "b";
        QTest::newRow("last wins, separate last") << QStringList{"--profile=a", "--profile", "b"} << "b";
        // The argument after a separate --profile is taken as the value even when it looks like an
        // option.
        QTest::newRow("consumed value not an option") << QStringList{"--profile", "--verbose"} << "--verbose";
        // Only the long option counts; "-p" is ignored.
        QTest::newRow("other args ignored") << QStringList{"-p", "bob", "--verbose"} << "default";
        // 32 characters is the largest name accepted; the 33-character row below is rejected.
        QTest::newRow("32 characters") << QStringList{"--profile=" + QString(32, u'a')} << QString(32, u'a');
        QTest::newRow("dash and underscore") << QStringList{"--profile", "A-z_09"} << "A-z_09";
    }
    void profileNameFromArgs()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QCOMPARE(halvern::profileNameFromArgs(args), expected);
    }

    void invalidProfileNames_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // A --profile with nothing after it gives an empty name, which is rejected like an
        // explicit empty value.
        QTest::newRow("option last") << QStringList{"--profile"} << "--profile: invalid profile name \"\"";
        QTest::newRow("joined empty") << QStringList{"--profile="} << "--profile: invalid profile name \"\"";
        QTest::newRow("33 characters") << QStringList{"--profile=" + QString(33, u'b')}
                                       << "--profile: invalid profile name \"" + QString(33, u'b') + "\"";
        QTest::newRow("dot") << QStringList{"--profile=a.b"} << "--profile: invalid profile name \"a.b\"";
        QTest::newRow("slash") << QStringList{"--profile", "../x"} << "--profile: invalid profile name \"../x\"";
        QTest::newRow("space") << QStringList{"--profile", "a b"} << "--profile: invalid profile name \"a b\"";
        // The rejected name appears in the message unchanged, non-ASCII character included.
        QTest::newRow("non-ascii") << QStringList{"--profile", QString::fromUtf16(u"j\u00F6rg")}
                                   << QString::fromUtf16(u"--profile: invalid profile name \"j\u00F6rg\"");
        QTest::newRow("trailing newline")
            << QStringList{"--profile", "a\n"} << "--profile: invalid profile name \"a\n\"";
    }
    void invalidProfileNames()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QCOMPARE(testing::formatErrorMessage([&] { halvern::profileNameFromArgs(args); }), message);
    }

    void configErrors_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        const QString p = QStringLiteral("config.json: ");
        // A missing value, a number and an empty string all give the same message.
        QTest::newRow("server_url missing")
            << "{\"ice_servers\":[]}" << p + "\"server_url\" must be a non-empty string";
        QTest::newRow("server_url number")
            << "{\"server_url\":5,\"ice_servers\":[]}" << p + "\"server_url\" must be a non-empty string";
        QTest::newRow("server_url empty")
            << "{\"server_url\":\"\",\"ice_servers\":[]}" << p + "\"server_url\" must be a non-empty string";
        const QString noUri = p + "\"server_url\" is not a valid URI with a scheme and a host ";
        // Without "//" QUrl reads "example.org" as a path, so both scheme and host come out empty.
        QTest::newRow("bare host") << "{\"server_url\":\"example.org\",\"ice_servers\":[]}"
                                   << noUri + "(scheme \"\", host \"\", port none)";
        QTest::newRow("empty host") << "{\"server_url\":\"ws:///path\",\"ice_servers\":[]}"
                                    << noUri + "(scheme \"ws\", host \"\", port none)";
        // The message reaches the log: the password and the path stay out of it.
        QTest::newRow("user information") << "{\"server_url\":\"wss://alice:s3cret@:8765/private\",\"ice_servers\":[]}"
                                          << noUri + "(scheme \"wss\", host \"\", port 8765)";
        QTest::newRow("ice_servers missing")
            << "{\"server_url\":\"ws://h/\"}" << p + "\"ice_servers\" must be present and be a list";
        QTest::newRow("ice_servers object")
            << "{\"server_url\":\"ws://h/\",\"ice_servers\":{}}" << p + "\"ice_servers\" must be present and be a list";
        // Rows that share the `stun` prefix reach the ice_servers checks only because server_url
        // is already valid.
        QTest::newRow("entry not object")
            << "{" + stun + "[\"stun:x\"]}" << p + "each \"ice_servers\" entry must be a JSON object";
        // The "urls" messages differ by shape: an empty string, an empty list, a bad element, or a
        // value that is neither string nor list.
        QTest::newRow("urls empty string")
            << "{" + stun + "[{\"urls\":\"\"}]}" << p + "\"ice_servers\" entry \"urls\" must be a non-empty string";
        QTest::newRow("urls missing")
            << "{" + stun + "[{}]}"
            << p + "\"ice_servers\" entry \"urls\" must be a non-empty string or list of strings";
        QTest::newRow("urls number")
            << "{" + stun + "[{\"urls\":1}]}"
            << p + "\"ice_servers\" entry \"urls\" must be a non-empty string or list of strings";
        QTest::newRow("urls empty list") << "{" + stun + "[{\"urls\":[]}]}"
                                         << p + "\"ice_servers\" entry \"urls\" must be a non-empty list";
        QTest::newRow("urls element empty") << "{" + stun + "[{\"urls\":[\"stun:a\",\"\"]}]}"
                                            << p + "\"ice_servers\" entry \"urls\" must contain only non-empty strings";
        QTest::newRow("urls element number")
            << "{" + stun + "[{\"urls\":[3]}]}"
            << p + "\"ice_servers\" entry \"urls\" must contain only non-empty strings";
        // Optional fields that are present must be non-empty strings, even on a STUN entry that
        // does not need them; null counts as present.
        QTest::newRow("username null") << "{" + stun + "[{\"urls\":\"stun:a\",\"username\":null}]}"
                                       << p + "\"ice_servers\" entry \"username\" must be a non-empty string";
        QTest::newRow("username empty on stun") << "{" + stun + "[{\"urls\":\"stun:a\",\"username\":\"\"}]}"
                                                << p + "\"ice_servers\" entry \"username\" must be a non-empty string";
        QTest::newRow("credential number") << "{" + stun + "[{\"urls\":\"stun:a\",\"credential\":7}]}"
                                           << p + "\"ice_servers\" entry \"credential\" must be a non-empty string";
        const QString turn =
            p + "\"ice_servers\" entry has a turn:/turns: URL and requires non-empty \"username\" and \"credential\"";
        // Surrounding blanks and upper case still make this a TURN URL, so credentials become
        // mandatory.
        QTest::newRow("turn without credentials") << "{" + stun + "[{\"urls\":\" TURN:t.example:3478 \"}]}" << turn;
        // One turns: URL in a list is enough to require both fields; a username alone fails.
        QTest::newRow("turns with username only")
            << "{" + stun + "[{\"urls\":[\"stun:a\",\"turns:t\"],\"username\":\"u\"}]}" << turn;
        // The first entry is valid, so this message can only come from the second: every entry is
        // checked.
        QTest::newRow("second entry bad") << "{" + stun + "[{\"urls\":\"stun:a\"},{\"urls\":[]}]}"
                                          << p + "\"ice_servers\" entry \"urls\" must be a non-empty list";
    }
    void configErrors()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        QCOMPARE(testing::formatErrorMessage([&] { configFrom(json); }), message);
    }

    void configKeepsEntriesAsWritten()
    {
        // The unknown "extra" key is ignored. URLs are kept exactly as written, blanks and case
        // included, and a single string becomes a one-element list.
        const AppConfig config =
            configFrom("{\"server_url\":\"wss://chat.example.org:9/x\",\"extra\":1,\"ice_servers\":["
                       "{\"urls\":\"stun:s.example:3478\"},"
                       "{\"urls\":[\" TURN:T.example:3478 \",\"turns:t2\"],\"username\":\"u\",\"credential\":\"c\"}]}");
        QCOMPARE(config.serverUrl(), QUrl(QStringLiteral("wss://chat.example.org:9/x")));
        QCOMPARE(config.iceServers().size(), 2);
        // Absent username and credential stay nullopt, not empty strings.
        QCOMPARE(config.iceServers()[0], (IceServer{{"stun:s.example:3478"}, std::nullopt, std::nullopt}));
        QCOMPARE(config.iceServers()[1],
                 (IceServer{{" TURN:T.example:3478 ", "turns:t2"}, QStringLiteral("u"), QStringLiteral("c")}));
        // An empty ice_servers list is valid.
        QVERIFY(configFrom("{\"server_url\":\"ws://h\",\"ice_servers\":[]}").iceServers().isEmpty());
    }

    void loadAppConfigReadsAssetsFolder()
    {
        QTemporaryDir assets;
        // Truncating makes each call replace the whole previous file. A QVERIFY failure inside the
        // lambda leaves only the lambda, not the test.
        const auto writeConfig = [&](const QByteArray &bytes) {
            QFile file(assets.filePath(QStringLiteral("config.json")));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        };
        writeConfig("{\"server_url\":\"ws://127.0.0.1:8765/\",\"ice_servers\":[]}");
        QCOMPARE(testing::await(loadAppConfig(assets.path())).serverUrl(),
                 QUrl(QStringLiteral("ws://127.0.0.1:8765/")));

        writeConfig("{\"server_url\": ");
        try {
            testing::await(loadAppConfig(assets.path()));
            QFAIL("accepted");
        } catch (const FormatError &e) {
            // The 15 characters "{", "\"server_url\"", ":" and " " end the text, and the parser
            // reports that end.
            QCOMPARE(e.offset(), std::optional<qint64>(15)); // the end of the text
        }
        // Start-up logs its failure: the text around the fault, a credential
        // here, must not be in the error.
        const auto failure = [&]() -> QString {
            try {
                testing::await(loadAppConfig(assets.path()));
            } catch (...) {
                return errorText(std::current_exception());
            }
            return QStringLiteral("(accepted)");
        };
        // The fault is the comma before "]". Offset 96 is that "]", which sits after the
        // credential, so the message must hold only the offset.
        writeConfig("{\"server_url\":\"ws://h\",\"ice_servers\":[{\"urls\":\"turn:t\",\"username\":\"u\","
                    "\"credential\":\"Sesame-42\"},]}");
        QCOMPARE(failure(), QStringLiteral("config.json: not valid JSON, offset=96"));
        // Offset 60 is the byte right after "Sesame-" inside the credential string. Again only the
        // offset is reported.
        writeConfig("{\"server_url\":\"ws://h\",\"ice_servers\":[{\"credential\":\"Sesame-\xff\"}]}");
        QCOMPARE(failure(), QStringLiteral("config.json: not valid JSON, offset=60"));
        // A top-level array is rejected; only the exception type matters here.
        writeConfig("[1]");
        QVERIFY_THROWS_EXCEPTION(std::exception, testing::await(loadAppConfig(assets.path())));
        // A folder that does not exist fails as well.
        QVERIFY_THROWS_EXCEPTION(std::exception, testing::await(loadAppConfig(assets.path() + QLatin1String("/none"))));
    }
};

QTEST_GUILESS_MAIN(ConfigTest)
#include "tst_config.moc"
