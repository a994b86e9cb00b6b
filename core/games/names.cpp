/*
 * Name helpers for game matching: Unicode lower case (an ASCII fast path, ICU full case mapping
 * otherwise), backslash-to-slash normalisation, the last path component, and exact lookups in the
 * Java and launcher name lists. The lookups compare bytes as given, so they hit only names that
 * are already lower-case and normalised.
 */
#include "core/games/names.h"

#include <algorithm>
#include <memory>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unordered_set>

namespace tarnwick::core::games {

static bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string unicode_lower(std::string_view text) {
    std::string out(text);
    // Most names are ASCII, where the Unicode mapping is the ASCII one.
    if (is_ascii(text)) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Each thread opens its own case map on its first non-ASCII text and closes it when the thread
    // ends, so threads share no ICU state.
    struct CaseMapDeleter {
        void operator()(UCaseMap* map) const { ucasemap_close(map); }
    };
    // The root locale: no language-specific rules (a Turkish dotted I keeps its dot).
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> case_map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
    }();
    // If the map could not be opened, `out` is still the unchanged copy of the text.
    if (!case_map)
        return out;
    // A lower-case mapping grows a text by at most half again (U+0130 takes 2 bytes to 3).
    out.resize(text.size() * 3 / 2 + 4);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(case_map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
    // A 10-byte text first gets 10 * 3 / 2 + 4 = 19 bytes. When that is short, ICU reports the
    // needed length and the mapping runs again into exactly that much.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = ucasemap_utf8ToLower(case_map.get(), out.data(), static_cast<int32_t>(out.size()),
                                      text.data(), static_cast<int32_t>(text.size()), &status);
    }
    // On any other failure the input comes back as given, not lower-cased.
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string normalise_name(std::string_view text) {
    std::string out = unicode_lower(text);
    // For example, "C:\Games\Foo.EXE" becomes "c:/games/foo.exe".
    std::ranges::replace(out, '\\', '/');
    return out;
}

std::string_view after_last_slash(std::string_view path) {
    auto slash = path.rfind('/');
    // A path that ends in a slash gives an empty view. The view points into `path`.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_java_name(std::string_view file_name) {
    return std::ranges::find(JAVA_NAMES, file_name) != JAVA_NAMES.end();
}

static constexpr std::array<std::string_view, 59> LAUNCHER_NAMES = {
    "oneclient",
    "oneclient.exe",
    "modrinth app",
    "modrinth app.exe",
    "modrinthapp",
    "theseus",
    "theseus.exe",
    "prismlauncher",
    "prismlauncher.exe",
    "multimc",
    "multimc.exe",
    "polymc",
    "polymc.exe",
    "atlauncher",
    "atlauncher.exe",
    "curseforge",
    "curseforge.exe",
    "overwolf",
    "overwolf.exe",
    "gdlauncher",
    "gdlauncher.exe",
    "lunar client",
    "lunar client.exe",
    "lunarclient.exe",
    "feather launcher",
    "feather launcher.exe",
    "badlion client",
    "badlion client.exe",
    "tlauncher",
    "tlauncher.exe",
    "sklauncher",
    "sklauncher.exe",
    "steam",
    "steam.exe",
    "steamwebhelper",
    "steamwebhelper.exe",
    "epicgameslauncher",
    "epicgameslauncher.exe",
    "battle.net",
    "battle.net.exe",
    "eadesktop",
    "eadesktop.exe",
    "origin",
    "origin.exe",
    "ubisoftconnect",
    "ubisoftconnect.exe",
    "upc.exe",
    "galaxyclient",
    "galaxyclient.exe",
    "riotclientservices",
    "riotclientservices.exe",
    "riotclientux.exe",
    "heroic",
    "lutris",
    "bottles",
    "playnite.desktopapp.exe",
    "itch",
    "itch.exe",
    "amazon games ui.exe",
};

bool is_launcher_name(std::string_view file_name) {
    // The set is built once, on the first call. The lookup is exact, so "Steam.exe" misses while
    // "steam.exe" hits.
    static const std::unordered_set<std::string_view> names(LAUNCHER_NAMES.begin(), LAUNCHER_NAMES.end());
    return names.contains(file_name);
}

} // namespace tarnwick::core::games
