#pragma once

#include <QString>

// The application's look: the desktop's own, a built-in dark one, or the
// desktop's palette with a user-chosen style sheet.
namespace Theme {

enum class Mode {
    System = 0,
    Dark = 1,
    Custom = 2,
};

struct Tokens
{
    QString window;
    QString surface;
    QString surfaceAlt;
    QString text;
    QString textMuted;
    QString accent;
    QString border;
    int fontPx = 0;
    int titlePx = 0;
    int smallPx = 0;
    int radius = 0;
    int buttonRadius = 0;
    int scrollbarWidth = 0;
    int grooveHeight = 0;
    int handleSize = 0;
};

QString modeToString(Mode mode);
Mode modeFromString(const QString& text);
Tokens darkTokens();
QString buildStyleSheet(const Tokens& tokens);
void apply(Mode mode, const QString& styleSheetFile);
void logPlatformTheme(Mode mode);

} // namespace Theme
