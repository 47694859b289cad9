#pragma once

#include "core/async.h"

#include <QCoroTask>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

namespace halvern {

enum class Sound { message, ringtone, callEnd };

// "Sound." and the member's name, for log lines.
QString toString(Sound sound);
// The sound's file relative to the assets folder.
QString assetOf(Sound sound);

// Plays the notification sounds. Every operation returns at once; failures
// are logged, never reported.
class SoundApi {
public:
    virtual ~SoundApi() = default;
    virtual void play(Sound sound) = 0;
    virtual void loop(Sound sound) = 0;
    virtual void stopLoop() = 0;
};

// One player of the audio playback facility. Each request completes once the
// facility has carried it out, or fails.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // From now on a sound starts again when it ends, until stopped.
    virtual QCoro::Task<> setLooping() = 0;
    // Plays the file at `path`, replacing whatever the player was playing.
    virtual QCoro::Task<> play(QString path) = 0;
    virtual QCoro::Task<> stop() = 0;
};

// Makes a player; throws when the facility cannot.
using SoundPlayerFactory = std::function<std::unique_ptr<SoundPlayer>()>;

// SoundApi over two players made on first use: one for single plays, one for
// the looped sound. Loop and stop requests run one after another in call
// order, so a stop never overtakes the loop it follows.
class PlayerSoundApi : public SoundApi {
public:
    PlayerSoundApi(QString assetsDir, SoundPlayerFactory playerFactory);

    void play(Sound sound) override;
    void loop(Sound sound) override;
    void stopLoop() override;

private:
    QCoro::Task<> playOnce(Sound sound);
    QCoro::Task<> playLooped(Sound sound);
    QCoro::Task<> stopLooped();
    void enqueue(std::function<QCoro::Task<>()> request);
    QString pathOf(Sound sound) const;

    QString m_assetsDir;
    SoundPlayerFactory m_playerFactory;
    std::unique_ptr<SoundPlayer> m_oneShotPlayer;
    std::unique_ptr<SoundPlayer> m_loopPlayer;
    SerialQueue m_loopQueue;
};

} // namespace halvern
