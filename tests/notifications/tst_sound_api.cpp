/*
 * Tests the sound API in two ways: PlayerSoundApi driven by fake players that log each action to a
 * shared journal, and PlaybinPlayer on a fakesink playing the real assets. The fake factory
 * numbers each player it makes and can be told to throw a set number of times. The fake player can
 * be told to throw on setLooping, and it finishes play only after a 30 ms timer, so later commands
 * overlap with unfinished ones. Each test waits for the journal or the captured log to reach a
 * given size, then compares ordered events, player counts and messages on the notifications.sound
 * channel.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "notifications/playbin_player.h"
#include "notifications/sound_api.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoroTimer>

using namespace halvern;
using testing::LogCapture;

// Outside any namespace, so that its logged name is plain.
class FakeDeviceError : public std::runtime_error {
public:
    // The expected log lines carry only the type name, error=FakeDeviceError, so this message text
    // never appears in what the tests compare.
    FakeDeviceError() : std::runtime_error("device says no: secret detail") {}
};

namespace {
// The channel whose captured messages the failure tests compare exactly.
const QString soundChannel = QStringLiteral("notifications.sound");

// What the fake players did, in order, as "player#N action".
struct PlayerJournal {
    QStringList events;
    // Counts only players made without throwing, and also gives the next player its id through
    // ++made.
    int made = 0;
    // How many of the next factory calls throw; each failure uses up one.
    int failMakes = 0;
    bool failSetLooping = false;
    // Set when a play finishes and cleared by stop, so tests can check whether the last sound is
    // still going.
    QString playing; // what the last-touched player plays, empty when silent
};

class FakePlayer : public SoundPlayer {
public:
    // Keeps a reference to the journal, so the journal must outlive every player made from it.
    FakePlayer(PlayerJournal &journal, int id) : m_journal(journal), m_id(id) {}

    QCoro::Task<> setLooping() override
    {
        record(QStringLiteral("looping"));
        // The action is recorded before the throw, so a failed setLooping still shows as "looping"
        // in the journal.
        if (m_journal.failSetLooping)
            throw FakeDeviceError();
        co_return;
    }
    QCoro::Task<> play(QString path) override
    {
        // Keeps the last two path segments, e.g. "/assets/sounds/ringtone.wav" becomes
        // "sounds/ringtone.wav", the form the expected events use.
        const QString name = path.section(QLatin1Char('/'), -2);
        record(QLatin1String("play ") + name);
        // The facility answers later, like a real pipeline.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(30);
        co_await timer;
        m_journal.playing = name;
        record(QLatin1String("playing ") + name);
    }
    QCoro::Task<> stop() override
    {
        record(QStringLiteral("stop"));
        m_journal.playing.clear();
        co_return;
    }

private:
    // Events read "player#N action", e.g. "player#2 stop".
    void record(const QString &what) { m_journal.events.append(QStringLiteral("player#%1 ").arg(m_id) + what); }

    PlayerJournal &m_journal;
    int m_id;
};

SoundPlayerFactory fakeFactory(PlayerJournal &journal)
{
    return [&journal]() -> std::unique_ptr<SoundPlayer> {
        // A failed make does not touch made, so with failMakes = 2 the first two calls throw and
        // the third call still makes player#1.
        if (journal.failMakes > 0) {
            --journal.failMakes;
            throw FakeDeviceError();
        }
        return std::make_unique<FakePlayer>(journal, ++journal.made);
    };
}

QString sourceAssets()
{
    // HALVERN_ASSETS_DIR must expand to a string literal naming the source assets folder.
    return QStringLiteral(HALVERN_ASSETS_DIR);
}
} // namespace

class SoundApiTest : public QObject {
    Q_OBJECT

private slots:
    // A stopLoop with no player yet must neither make one nor log anything; the loop after it
    // still gets player#1.
    void stopLoopBeforeAnyLoopDoesNothing()
    {
        LogCapture logs;
        PlayerJournal journal;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.stopLoop();
        sounds.loop(Sound::ringtone);
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 3; }));
        QCOMPARE(journal.events, QStringList({"player#1 looping", "player#1 play sounds/ringtone.wav",
                                              "player#1 playing sounds/ringtone.wav"}));
        QVERIFY(logs.lines().isEmpty());
    }

    // The expected order puts "stop" after "playing", so stopLoop waits for the loop's pending
    // start instead of cutting in while play is still running.
    void stopRightAfterLoopEndsSilent()
    {
        PlayerJournal journal;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.loop(Sound::ringtone);
        sounds.stopLoop();
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 4; }));
        QCOMPARE(journal.events, QStringList({"player#1 looping", "player#1 play sounds/ringtone.wav",
                                              "player#1 playing sounds/ringtone.wav", "player#1 stop"}));
        QVERIFY(journal.playing.isEmpty());
    }

    // Six events with a single "looping" show that the second loop plays again on player#1 without
    // switching looping mode on a second time.
    void loopAgainAfterStopReusesTheLoopingPlayer()
    {
        PlayerJournal journal;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.loop(Sound::ringtone);
        sounds.stopLoop();
        sounds.loop(Sound::ringtone);
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 6; }));
        QCOMPARE(journal.events,
                 QStringList({"player#1 looping", "player#1 play sounds/ringtone.wav",
                              "player#1 playing sounds/ringtone.wav", "player#1 stop",
                              "player#1 play sounds/ringtone.wav", "player#1 playing sounds/ringtone.wav"}));
        QCOMPARE(journal.playing, QStringLiteral("sounds/ringtone.wav"));
    }

    // Two events per play give four. The filter keeps only "play " entries, which "playing" does
    // not match, and shows that both sounds went to one player in call order.
    void overlappingPlaysShareOnePlayer()
    {
        PlayerJournal journal;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.play(Sound::message);
        sounds.play(Sound::callEnd);
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 4; }));
        QCOMPARE(journal.made, 1);
        QCOMPARE(journal.events.filter(QStringLiteral("player#1 play ")),
                 QStringList({"player#1 play sounds/message.wav", "player#1 play sounds/call_end.wav"}));
    }

    // The loop is asked for first, so it gets player#1 and the one-shot play gets player#2; five
    // events means looping plus a play and a playing for each.
    void playAndLoopUseSeparatePlayers()
    {
        PlayerJournal journal;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.loop(Sound::ringtone);
        sounds.play(Sound::message);
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 5; }));
        QCOMPARE(journal.made, 2);
        QVERIFY(journal.events.contains(QStringLiteral("player#2 playing sounds/message.wav")));
        QVERIFY(journal.events.contains(QStringLiteral("player#1 playing sounds/ringtone.wav")));
    }

    // Both makes throw, one for the play and one for the loop, and each is logged once with its
    // sound. The next play then makes player#1, so a failed make leaves nothing behind and the
    // next request tries again.
    void failedMakeIsLoggedAndRetried()
    {
        LogCapture logs;
        PlayerJournal journal;
        journal.failMakes = 2;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.play(Sound::message);
        sounds.loop(Sound::ringtone);
        QVERIFY(testing::waitUntil([&] { return logs.lines().size() == 2; }));
        QCOMPARE(logs.messages(soundChannel),
                 QStringList({"sound play failed sound=Sound.message error=FakeDeviceError",
                              "sound loop failed sound=Sound.ringtone error=FakeDeviceError"}));
        sounds.play(Sound::message);
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 2; }));
        QCOMPARE(journal.made, 1);
    }

    // Across both loop calls only one looping call and one failure log appear, and every event
    // belongs to player#1, so the player is kept after the failure and no second one is made.
    void failedLoopingModeKeepsThePlayer()
    {
        LogCapture logs;
        PlayerJournal journal;
        journal.failSetLooping = true;
        PlayerSoundApi sounds(QStringLiteral("/assets"), fakeFactory(journal));
        sounds.loop(Sound::ringtone);
        sounds.loop(Sound::ringtone);
        sounds.stopLoop();
        QVERIFY(testing::waitUntil([&] { return journal.events.size() == 4; }));
        QCOMPARE(journal.events, QStringList({"player#1 looping", "player#1 play sounds/ringtone.wav",
                                              "player#1 playing sounds/ringtone.wav", "player#1 stop"}));
        QCOMPARE(logs.messages(soundChannel),
                 QStringList({"sound loop failed sound=Sound.ringtone error=FakeDeviceError"}));
    }

    void playsEachAssetToItsEnd_data()
    {
        QTest::addColumn<Sound>("sound");
        QTest::newRow("message") << Sound::message;
        QTest::newRow("ringtone") << Sound::ringtone;
        QTest::newRow("call end") << Sound::callEnd;
    }
    void playsEachAssetToItsEnd()
    {
        QFETCH(Sound, sound);
        // The real player is given "fakesink" as its output, so the assets are decoded without a
        // sound device.
        PlaybinPlayer player(QStringLiteral("fakesink"));
        QSignalSpy ended(&player, &PlaybinPlayer::endOfStream);
        // The play is awaited to completion before the wait of up to 5 s for endOfStream begins.
        testing::await(player.play(sourceAssets() + QLatin1Char('/') + assetOf(sound)));
        QVERIFY(ended.wait(5000));
        // Once: a single play does not start again.
        QTest::qWait(300);
        QCOMPARE(ended.count(), 1);
    }

    // Three or more ends within 5 s show that the looping player restarts. After stop, the count
    // must stay where it was for 600 ms.
    void loopingRestartsAtTheEnd()
    {
        PlaybinPlayer player(QStringLiteral("fakesink"));
        QSignalSpy ended(&player, &PlaybinPlayer::endOfStream);
        testing::await(player.setLooping());
        testing::await(player.play(sourceAssets() + QStringLiteral("/sounds/message.wav")));
        QVERIFY(testing::waitUntil([&] { return ended.count() >= 3; }, 5000));
        testing::await(player.stop());
        const qsizetype endsAtStop = ended.count();
        QTest::qWait(600);
        QCOMPARE(ended.count(), endsAtStop);
    }

    // The assets folder is empty, so the play and the loop each fail with SoundPlaybackError. The
    // stopLoop after them adds no log line, which is why exactly two lines are expected.
    void missingAssetIsLoggedAndReturns()
    {
        LogCapture logs;
        QTemporaryDir emptyAssets;
        PlayerSoundApi sounds(emptyAssets.path(),
                              [] { return std::make_unique<PlaybinPlayer>(QStringLiteral("fakesink")); });
        sounds.play(Sound::callEnd);
        sounds.loop(Sound::ringtone);
        sounds.stopLoop();
        QVERIFY(testing::waitUntil([&] { return logs.lines().size() == 2; }));
        QCOMPARE(
            logs.count(soundChannel, QStringLiteral("sound play failed sound=Sound.callEnd error=SoundPlaybackError")),
            1);
        QCOMPARE(
            logs.count(soundChannel, QStringLiteral("sound loop failed sound=Sound.ringtone error=SoundPlaybackError")),
            1);
        // Once the missing file is there, the same players play it.
        QDir(emptyAssets.path()).mkdir(QStringLiteral("sounds"));
        QVERIFY(QFile::copy(sourceAssets() + QStringLiteral("/sounds/call_end.wav"),
                            emptyAssets.filePath(QStringLiteral("sounds/call_end.wav"))));
        sounds.play(Sound::callEnd);
        QTest::qWait(500);
        // Still two lines after the second play means that play did not fail again.
        QCOMPARE(logs.lines().size(), 2);
    }
};

// A core application without a GUI still gives the event loop that the timers and coroutine tasks
// need.
QTEST_GUILESS_MAIN(SoundApiTest)
#include "tst_sound_api.moc"
