/*
 * Hands out one process-wide Settings object over a QSettingsStore, built on first use.
 */
#include "core/settings.h"

Settings::Settings(std::unique_ptr<SettingsStore> s)
    : store(std::move(s))
{
}

Settings& Settings::app()
{
    static Settings instance(std::make_unique<QSettingsStore>());
    return instance;
}
