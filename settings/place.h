#pragma once

// Where the settings file lives, and which base directory a first run starts with.

#include <string>

namespace morlaken {

struct SettingsPlace {
    std::string file;           // full path of the settings file
    std::string defaultBaseDir; // with its trailing '/'
    bool perUser = false;       // in the user's configuration directory, made on first write
    // For a per-user file: a settings file beside the executable that the user cannot write,
    // an administrator's preset. Empty when there is none.
    std::string preset = {};

    // The file the start value is read from: the preset while the user has no file of their
    // own yet, otherwise `file`. Writes always go to `file`.
    std::string startFile() const;
};

// A copy run where it was built or unpacked keeps its settings beside the executable in
// `programDir` and defaults to that directory. An installed copy (an executable in PREFIX/bin
// beside PREFIX/share/applications/<desktopId>.desktop) and any copy whose directory the user
// cannot write use $XDG_CONFIG_HOME/Morlaken/ and default to the user's pictures directory.
// A writable settings file already beside the executable always wins; one that the user
// cannot write gives the start value until the user has a file of their own.
SettingsPlace findSettingsPlace(const std::string& programDir, const std::string& desktopId);

} // namespace morlaken
