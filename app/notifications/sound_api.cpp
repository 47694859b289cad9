/*
 * Plays the application's sounds on players made by a factory. Single plays run as independent
 * tasks sharing one player, while loop and stop requests pass through a serial queue to a second,
 * looping player. Every failure, including a factory that throws, ends in a log line on the sound
 * channel instead of reaching the caller.
 */
#include "notifications/sound_api.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/log_channels.h"

namespace halvern {

namespace {
const QString &channel = channels::sound;
} // namespace

QString toString(Sound sound)
{
    switch (sound) {
    case Sound::message:
        return QStringLiteral("Sound.message");
    case Sound::ringtone:
        return QStringLiteral("Sound.ringtone");
    case Sound::callEnd:
        return QStringLiteral("Sound.callEnd");
    }
    // Reached only for a value outside the enum, which gives an empty string.
    return {};
}

QString assetOf(Sound sound)
{
    switch (sound) {
    case Sound::message:
        return QStringLiteral("sounds/message.wav");
    case Sound::ringtone:
        return QStringLiteral("sounds/ringtone.wav");
    case Sound::callEnd:
        return QStringLiteral("sounds/call_end.wav");
    }
    return {};
}

PlayerSoundApi::PlayerSoundApi(QString assetsDir, SoundPlayerFactory playerFactory)
    : m_assetsDir(std::move(assetsDir)),
      m_playerFactory(std::move(playerFactory))
{
}

void PlayerSoundApi::play(Sound sound)
{
    // Not queued: single plays may overlap one another and the loop requests.
    spawn(playOnce(sound), QStringLiteral("sound play"), channel);
}

void PlayerSoundApi::loop(Sound sound)
{
    // Starts only after the task of the previous loop or stop request has finished.
    enqueue([this, sound] { return playLooped(sound); });
}

void PlayerSoundApi::stopLoop()
{
    enqueue([this] { return stopLooped(); });
}

void PlayerSoundApi::enqueue(std::function<QCoro::Task<>()> request)
{
    m_loopQueue.enqueue(std::move(request));
}

QString PlayerSoundApi::pathOf(Sound sound) const
{
    // Example: assets folder "/x" and the ringtone give "/x/sounds/ringtone.wav".
    return m_assetsDir + QLatin1Char('/') + assetOf(sound);
}

QCoro::Task<> PlayerSoundApi::playOnce(Sound sound)
{
    try {
        // Stored before the first wait, so overlapping plays share the player.
        if (!m_oneShotPlayer)
            m_oneShotPlayer = m_playerFactory();
        // A factory that threw leaves the player unset, so the next play tries to make one again.
        co_await m_oneShotPlayer->play(pathOf(sound));
    } catch (...) {
        log(QLatin1String("sound play failed sound=") + toString(sound) + QLatin1String(" error=")
                + errorTypeName(std::current_exception()),
            channel);
    }
}

QCoro::Task<> PlayerSoundApi::playLooped(Sound sound)
{
    try {
        if (!m_loopPlayer) {
            m_loopPlayer = m_playerFactory();
            // Looping is set once, when the player is made; later loop requests only play a new
            // file on it, replacing the previous one.
            co_await m_loopPlayer->setLooping();
        }
        co_await m_loopPlayer->play(pathOf(sound));
    } catch (...) {
        log(QLatin1String("sound loop failed sound=") + toString(sound) + QLatin1String(" error=")
                + errorTypeName(std::current_exception()),
            channel);
    }
}

QCoro::Task<> PlayerSoundApi::stopLooped()
{
    // Nothing to stop when no loop was ever started.
    if (!m_loopPlayer)
        co_return;
    try {
        co_await m_loopPlayer->stop();
    } catch (...) {
        log(QLatin1String("sound stop failed error=") + errorTypeName(std::current_exception()), channel);
    }
}

} // namespace halvern
