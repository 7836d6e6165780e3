#pragma once

#include <QString>

// One configured Subsonic server. An empty id means "not configured".
struct SubsonicServer
{
    QString id;
    QString name;
    QString url;
    QString user;
    QString password;
};
