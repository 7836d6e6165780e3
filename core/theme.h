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
// Style sheet files are read on the GUI thread, so only a regular file of at
// most this many bytes is read at all: a FIFO, a device or a huge file would
// freeze the program.
inline constexpr qint64 maxStyleSheetBytes = 1024 * 1024;

// Why the named file cannot serve as a style sheet, or an empty text when
// it can. Looks at the file without opening it.
QString styleSheetFileProblem(const QString& path);
// The file's text; on failure an empty text and, when given, the reason.
QString readStyleSheetFile(const QString& path, QString* problem = nullptr);

void apply(Mode mode, const QString& styleSheetFile);
void logPlatformTheme(Mode mode);

} // namespace Theme
