/*
 * Picks the profile name from the command-line arguments, "default" when none is given, and
 * rejects any name that is not 1 to 32 ASCII letters, digits, underscores or hyphens.
 */
#include "identity/profile.h"

#include "core/errors.h"

#include <QRegularExpression>

namespace halvern {

namespace {

const QRegularExpression &profileNamePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return pattern;
}

} // namespace

QString profileNameFromArgs(const QStringList &args)
{
    const QLatin1String option("--profile");
    const QLatin1String joined("--profile=");
    QString value = QStringLiteral("default");
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == option) {
            // The next argument is taken as the name even when it begins with "--"; a trailing
            // "--profile" sets an empty name, which the pattern then rejects.
            ++i;
            value = i < args.size() ? args[i] : QString();
        } else if (args[i].startsWith(joined)) {
            value = args[i].mid(joined.size());
        }
    }
    // QRegularExpression's $ also matches before a final newline; require the whole text.
    const QRegularExpressionMatch match = profileNamePattern().match(value);
    if (!match.hasMatch() || match.capturedLength() != value.size())
        throw FormatError(QLatin1String("--profile: invalid profile name \"") + value + QLatin1Char('"'));
    return value;
}

} // namespace halvern
