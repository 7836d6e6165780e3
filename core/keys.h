/*
 * Ties each setting's stored path to a C++ type and a default value, so code that uses a setting
 * shares one definition of all three. Changing a path here leaves the value saved under the old
 * one unread.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/settings.h"

// The catalogue of settings keys. Inline constants: one object per key for
// the whole program.
namespace keys {
// An int although the name reads like a switch, so callers handle a number.
inline const SettingKey<int> preferHq{QStringLiteral("playback/preferHq"), 0};
inline const SettingKey<QStringList> ignoreTitles{QStringLiteral("playback/ignoreTitles"), {}};
inline const SettingKey<int> volume{QStringLiteral("playback/volume"), 80};
inline const SettingKey<bool> shuffle{QStringLiteral("playback/shuffle"), false};
// Stored as a bare number: renumbering the modes would change what already saved settings mean.
inline const SettingKey<int> repeatMode{QStringLiteral("playback/repeat"), 0};
inline const SettingKey<QString> ytDlpPath{QStringLiteral("ytdlp/path"), {}};
inline const SettingKey<bool> ytUseManaged{QStringLiteral("ytdlp/useManaged"), false};
// The theme and its file have separate paths, so changing one keeps the other stored.
inline const SettingKey<QString> theme{QStringLiteral("ui/theme"), QStringLiteral("system")};
inline const SettingKey<QString> themeFile{QStringLiteral("ui/themeFile"), {}};
inline const SettingKey<bool> visualizer{QStringLiteral("ui/visualizer"), false};
inline const SettingKey<QString> visualizerShader{QStringLiteral("ui/visualizerShader"), {}};
inline const SettingKey<bool> restoreQueue{QStringLiteral("ui/restoreQueue"), true};
inline const SettingKey<bool> autoPlay{QStringLiteral("ui/autoPlay"), false};
inline const SettingKey<bool> autoSync{QStringLiteral("library/autoSync"), false};
inline const SettingKey<QByteArray> audioDevice{QStringLiteral("audio/outputDevice"), {}};
inline const SettingKey<bool> discordEnabled{QStringLiteral("discord/enabled"), false};
inline const SettingKey<QString> discordAppId{QStringLiteral("discord/appId"), {}};
} // namespace keys
