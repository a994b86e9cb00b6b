/*
 * Refuses text whose brackets nest past MAX_JSON_DEPTH with one linear scan, then parses it
 * without exceptions, so deep nesting is turned away before any value is built.
 */
#include "core/json_depth.h"

namespace tarnwick::core {

// Brackets outside strings, counted without parsing.
static bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string a backslash hides the next character, so an escaped quote does not end
        // the string and brackets inside strings never count; with limit 1, the text [[1]] fails
        // at its second bracket.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return false;
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

Result<nlohmann::json> parse_json_bounded(std::string_view text) {
    if (!nesting_within(text, MAX_JSON_DEPTH))
        return make_error("nested deeper than {} levels", MAX_JSON_DEPTH);
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return make_error("not JSON");
    return value;
}

} // namespace tarnwick::core
