#pragma once

#include <QList>
#include <QString>

#include "core/track.h"

// "m:ss", minutes not wrapped at 60; zero or negative gives "0:00".
QString formatTime(qint64 ms);
// As formatTime below an hour, "h:mm:ss" from one hour up (hours unwrapped).
QString formatDurationLong(qint64 ms);
qint64 totalDurationMs(const QList<Track>& tracks);

// Text from outside (tags, names, paths, messages) as the window shows it.
// Longest text a widget is given: past this, laying out and painting cost
// more than a frame while nobody can read it anyway.
inline constexpr qsizetype maxShownChars = 2000;
// The text cut to maxShownChars (a surrogate pair stays whole), with "…" where
// it was cut; shorter text comes back unchanged.
QString shownText(const QString& text);
// The text as a menu entry shows it: "&" stays a character, not a mnemonic.
QString menuText(const QString& text);
// A name as a menu entry, a chooser or a message shows it in passing: cut to
// at most maxNameChars characters, at a blank near the cut when there is one,
// with "…" at its end. A name that fits comes back unchanged.
inline constexpr qsizetype maxNameChars = 48;
QString shortName(const QString& name);
// The text as part of a window title: "[*]" stays visible instead of being
// taken for the modified mark.
QString windowTitleText(const QString& text);
// The text as a tool tip shows it: text Qt would take for markup is escaped,
// so "<b>" or "<img src=x>" in a path is shown as written.
QString toolTipText(const QString& text);
// As toolTipText, but wrapped into lines of a readable width: a plain tool
// tip is one line as wide as its text.
QString wrappedToolTipText(const QString& text);
