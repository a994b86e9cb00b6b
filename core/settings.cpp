/*
 * Reads and writes the program's settings file as JSON, and decides what happens when the file on
 * disk can't be used. parse_settings feeds parser events to SettingsReader, which accepts either
 * an object keyed by field name (unknown keys skipped, repeated keys refused) or an array read by
 * position in Field order; the first wrong type or shape fails the whole parse. serialize_settings
 * always writes all fifteen fields as an object in Field order. load_settings_file sorts the file
 * into missing, usable or refused and replaces the origin with the build's own. save_settings
 * writes a per-process temporary, flushes it, moves a refused file aside, renames the temporary
 * over settings.json and then removes temporaries left by dead processes.
 */
#include "core/settings.h"

#include "core/dirs.h"
#include "core/text_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::core {

namespace {

// The order of these enumerators is load-bearing: each value indexes k_field_names and m_seen,
// gives the element's position in the array form, and fixes the order serialize_settings writes,
// so a new field needs FIELD_COUNT, the names table, assign and serialize_settings changed
// together.
enum class Field {
    Origin,
    StartMinimized,
    Zoom,
    NativeTitleBar,
    NoiseSuppression,
    MinimizeToTray,
    CheckUpdates,
    Window,
    Maximized,
    ShareHeight,
    ShareFps,
    ShareAudio,
    ShareChosen,
    LastGuild,
    LastChannel,
};

// Must equal the number of Field enumerators, since take_target casts any index below it to a
// Field; the "more than fifteen elements" message also assumes fifteen.
constexpr size_t FIELD_COUNT = 15;

constexpr std::array<std::string_view, FIELD_COUNT> k_field_names = {
    "origin",           "start_minimized", "zoom",         "native_title_bar", "noise_suppression",
    "minimize_to_tray", "check_updates",   "window",       "maximized",        "share_height",
    "share_fps",        "share_audio",     "share_chosen", "last_guild",       "last_channel",
};

// Linear, case-sensitive search whose index is the enumerator: "zoom" sits at index 2, so it
// yields Field::Zoom; any other spelling gives nullopt.
std::optional<Field> field_named(std::string_view name) {
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        if (k_field_names[i] == name)
            return static_cast<Field>(i);
    }
    return std::nullopt;
}

std::string_view name_of(Field field) {
    return k_field_names[static_cast<size_t>(field)];
}

// One JSON scalar as the parser reports it.
struct Scalar {
    // text points at the parser's own string for the duration of the event, so set_text can move
    // from it instead of copying; the pointer must not be kept past the call.
    enum class Kind { Null, Bool, Unsigned, Integer, Float, String } kind;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t integer = 0;
    double floating = 0;
    std::string* text = nullptr;

    bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Integer || kind == Kind::Float; }
    // Precondition: is_number() is true; every caller checks it first, since the other kinds fall
    // through to std::unreachable.
    double as_double() const {
        switch (kind) {
        case Kind::Unsigned:
            return static_cast<double>(unsigned_value);
        case Kind::Integer:
            return static_cast<double>(integer);
        case Kind::Float:
            return floating;
        case Kind::Null:
        case Kind::Bool:
        case Kind::String:
            break;
        }
        std::unreachable();
    }
};

// A number beyond the 32-bit range would be saved as null and so lose the whole file next time.
std::optional<float> to_float(double value) {
    // Only magnitude is checked: 1e39 is refused while 1e38 fits. NaN would pass both comparisons,
    // but number_float already refuses every non-finite value before one can get here.
    constexpr double max = std::numeric_limits<float>::max();
    if (value > max || value < -max)
        return std::nullopt;
    return static_cast<float>(value);
}

// Builds a Settings from the parser's events. The JSON grammar itself (strictness, UTF-8,
// trailing content) is checked by the parser; this checks the shape and the types, and stops
// at the first problem: any one of them discards the whole file.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Fields are written into the caller's Settings as they arrive, so after a failure it may be
    // partly filled; parse_settings then drops it.
    explicit SettingsReader(Settings& settings) : m_settings(settings) {}

    const std::string& error() const { return m_error; }

    // Every scalar event goes through scalar(), which decides whether it is skipped, a window
    // element or a field value.
    bool null() override { return scalar({.kind = Scalar::Kind::Null}); }
    bool boolean(bool value) override { return scalar({.kind = Scalar::Kind::Bool, .boolean = value}); }
    bool number_integer(number_integer_t value) override {
        return scalar({.kind = Scalar::Kind::Integer, .integer = value});
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar({.kind = Scalar::Kind::Unsigned, .unsigned_value = value});
    }
    bool number_float(number_float_t value, const string_t&) override {
        // A non-finite double would be written back by json_number as null, and null for zoom or a
        // window number is a wrong type on the next load.
        if (!std::isfinite(value))
            return fail("number out of range");
        return scalar({.kind = Scalar::Kind::Float, .floating = value});
    }
    bool string(string_t& value) override { return scalar({.kind = Scalar::Kind::String, .text = &value}); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override { return start_container(Container::Object); }
    bool start_array(std::size_t) override { return start_container(Container::Array); }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }

    // Keys only reach this point at the top level, since any other nested object is either skipped
    // or refused. The name routes the next value: an unknown name sends it to be skipped, and a
    // known name seen before fails even when the value is the same.
    bool key(string_t& name) override {
        if (m_skip_depth > 0)
            return true;
        auto field = field_named(name);
        if (!field) {
            m_next = Target::skip();
            return true;
        }
        size_t index = static_cast<size_t>(*field);
        if (m_seen[index])
            return fail(fmt::format("duplicate field {}", name));
        m_seen[index] = true;
        m_next = Target{*field};
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Keeps the first message, so a reader error recorded by fail() is not replaced by the
        // parser's report of the stop that followed it.
        if (m_error.empty())
            m_error = error.what();
        return false;
    }

  private:
    // m_top records only the outermost container; None means the document's first value has not
    // begun yet.
    enum class Container { None, Object, Array };

    // What the next value sets: a field, or nothing (the value of a key that names no field).
    struct Target {
        std::optional<Field> field;
        static Target skip() { return Target{std::nullopt}; }
    };

    bool fail(std::string message) {
        if (m_error.empty())
            m_error = std::move(message);
        return false;
    }

    // The target of the value that starts now, or nullopt with the error set.
    std::optional<Target> take_target() {
        if (m_top == Container::Object)
            return m_next;
        if (m_array_index >= FIELD_COUNT) {
            fail("more than fifteen elements");
            return std::nullopt;
        }
        return Target{static_cast<Field>(m_array_index++)};
    }

    // The checks run in this order so that values inside a skipped subtree are never counted as
    // array elements and window numbers never reach assign; a document that is a bare scalar, such
    // as the text 3, is refused here.
    bool scalar(const Scalar& value) {
        if (m_skip_depth > 0)
            return true;
        if (m_in_window)
            return window_element(value);
        if (m_top == Container::None)
            return fail("the document is not an object or an array");
        auto target = take_target();
        if (!target)
            return false;
        if (!target->field)
            return true;
        return assign(*target->field, value);
    }

    // A container under an unknown key opens skipping at depth 1. The only nested container
    // accepted for a known field is an array for window; an object there, or a container inside
    // the window array, is a wrong type.
    bool start_container(Container kind) {
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        if (m_in_window)
            return fail("window holds a non-number");
        if (m_top == Container::None) {
            m_top = kind;
            return true;
        }
        auto target = take_target();
        if (!target)
            return false;
        if (!target->field) {
            m_skip_depth = 1;
            return true;
        }
        if (*target->field == Field::Window && kind == Container::Array) {
            m_in_window = true;
            m_window_count = 0;
            return true;
        }
        return fail(fmt::format("wrong type for {}", name_of(*target->field)));
    }

    // Skipping counts containers: "extra": {"a": [1]} goes through depths 1, 2, 1 and 0. The
    // window is committed only at its closing bracket, so a three-number window never reaches the
    // settings; closing the outermost container needs nothing more.
    bool end_container() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        if (m_in_window) {
            m_in_window = false;
            if (m_window_count != 4)
                return fail("window does not hold four numbers");
            m_settings.window = WindowGeometry{m_window[0], m_window[1], m_window[2], m_window[3]};
        }
        return true;
    }

    // A fifth number fails here at once, while too few numbers are only caught when the array
    // closes.
    bool window_element(const Scalar& value) {
        if (!value.is_number())
            return fail("window holds a non-number");
        if (m_window_count == 4)
            return fail("window does not hold four numbers");
        auto number = to_float(value.as_double());
        if (!number)
            return fail("window number out of range");
        m_window[m_window_count++] = *number;
        return true;
    }

    // Zoom accepts any numeric kind, integers and negatives included; a scalar window is accepted
    // only as null, which clears it. Every case leaves ok false on a wrong kind, and the last line
    // turns that into a named error while still returning false.
    bool assign(Field field, const Scalar& value) {
        bool ok = false;
        switch (field) {
        case Field::Origin:
            ok = set_text(m_settings.origin, value);
            break;
        case Field::StartMinimized:
            ok = set_bool(m_settings.start_minimized, value);
            break;
        case Field::Zoom:
            ok = value.is_number();
            if (ok)
                m_settings.zoom = value.as_double();
            break;
        case Field::NativeTitleBar:
            ok = set_bool(m_settings.native_title_bar, value);
            break;
        case Field::NoiseSuppression:
            ok = set_bool(m_settings.noise_suppression, value);
            break;
        case Field::MinimizeToTray:
            ok = set_bool(m_settings.minimize_to_tray, value);
            break;
        case Field::CheckUpdates:
            ok = set_bool(m_settings.check_updates, value);
            break;
        case Field::Window:
            ok = value.kind == Scalar::Kind::Null;
            if (ok)
                m_settings.window.reset();
            break;
        case Field::Maximized:
            ok = set_bool(m_settings.maximized, value);
            break;
        case Field::ShareHeight:
            ok = set_u32(m_settings.share_height, value);
            break;
        case Field::ShareFps:
            ok = set_u32(m_settings.share_fps, value);
            break;
        case Field::ShareAudio:
            ok = set_bool(m_settings.share_audio, value);
            break;
        case Field::ShareChosen:
            ok = set_bool(m_settings.share_chosen, value);
            break;
        case Field::LastGuild:
            ok = set_optional_text(m_settings.last_guild, value);
            break;
        case Field::LastChannel:
            ok = set_optional_text(m_settings.last_channel, value);
            break;
        }
        return ok || fail(fmt::format("wrong type for {}", name_of(field)));
    }

    static bool set_bool(bool& out, const Scalar& value) {
        if (value.kind != Scalar::Kind::Bool)
            return false;
        out = value.boolean;
        return true;
    }

    // Only a plain non-negative integer: a sign, a fraction or an exponent is refused.
    static bool set_u32(uint32_t& out, const Scalar& value) {
        // 1080 is accepted. -1 arrives as Integer and 1080.0 as Float, so both are refused, as is
        // 4294967296, which is over the 32-bit maximum.
        if (value.kind != Scalar::Kind::Unsigned ||
            value.unsigned_value > std::numeric_limits<uint32_t>::max())
            return false;
        out = static_cast<uint32_t>(value.unsigned_value);
        return true;
    }

    // Leaves the parser's string moved-from, which is fine because each event's string is used
    // only once.
    static bool set_text(std::string& out, const Scalar& value) {
        if (value.kind != Scalar::Kind::String)
            return false;
        out = std::move(*value.text);
        return true;
    }

    static bool set_optional_text(std::optional<std::string>& out, const Scalar& value) {
        // Null clears the optional, a string sets it, and any other kind is a wrong type.
        if (value.kind == Scalar::Kind::Null) {
            out.reset();
            return true;
        }
        std::string text;
        if (!set_text(text, value))
            return false;
        out = std::move(text);
        return true;
    }

    Settings& m_settings;
    std::string m_error;
    Container m_top = Container::None;
    Target m_next = Target::skip();
    // One bit per field, set only by object keys; array positions can't repeat, so they leave it
    // untouched.
    std::bitset<FIELD_COUNT> m_seen;
    // Position of the next element when the document is an array.
    size_t m_array_index = 0;
    int m_skip_depth = 0; // nesting inside the value of a key that names no field
    bool m_in_window = false;
    size_t m_window_count = 0;
    // Window numbers are held here until the array closes and all four are known.
    std::array<float, 4> m_window{};
};

// Shortest text that reads back to the same value; whole numbers keep ".0", non-finite is null.
template <typename Float> std::string json_number(Float value) {
    // For example, 2.0 formats as "2" and becomes "2.0", while 1e+20 already has an 'e' and 0.5 a
    // '.', so both stay as they are.
    if (!std::isfinite(value))
        return "null";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos)
        text.append(".0");
    return text;
}

std::string json_string(std::string_view raw) {
    // JSON cannot carry ill-formed UTF-8; writing it would make the next load discard the file.
    std::string repaired;
    std::string_view text = raw;
    if (!is_utf8(raw)) {
        repaired = utf8_lossy(raw);
        text = repaired;
    }
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(c)));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string json_bool(bool value) {
    return value ? "true" : "false";
}

std::string json_optional_string(const std::optional<std::string>& value) {
    return value ? json_string(*value) : "null";
}

// One number per line, as the members are laid out.
std::string json_window(const std::optional<WindowGeometry>& window) {
    if (!window)
        return "null";
    // The indentation matches the two-space field layout of serialize_settings, with the closing
    // bracket level with the field's key.
    return fmt::format("[\n    {},\n    {},\n    {},\n    {}\n  ]", json_number(window->x),
                       json_number(window->y), json_number(window->width), json_number(window->height));
}

} // namespace

Result<Settings> parse_settings(std::string_view bytes) {
    // The parser would skip a byte order mark and stop at a NUL byte; strict JSON has neither.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return make_error("byte order mark before the document");
    if (bytes.find('\0') != std::string_view::npos)
        return make_error("NUL byte in the document");
    // Fields the file doesn't name keep the values of a default-constructed Settings, so an empty
    // object {} loads as all defaults.
    Settings settings;
    SettingsReader reader(settings);
    bool ok = false;
    // Any exception raised during parsing, such as a failed allocation, becomes an error instead
    // of escaping to the caller.
    try {
        ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    } catch (const std::exception& error) {
        return make_error("{}", error.what());
    }
    if (!ok)
        return make_error("{}", reader.error().empty() ? "malformed settings" : reader.error());
    return settings;
}

std::string serialize_settings(const Settings& s) {
    // Entries follow Field order so that values[i] pairs with k_field_names[i]; the share numbers
    // use std::to_string, giving plain digits that set_u32 accepts on the next load.
    const std::array<std::string, FIELD_COUNT> values = {
        json_string(s.origin),
        json_bool(s.start_minimized),
        json_number(s.zoom),
        json_bool(s.native_title_bar),
        json_bool(s.noise_suppression),
        json_bool(s.minimize_to_tray),
        json_bool(s.check_updates),
        json_window(s.window),
        json_bool(s.maximized),
        std::to_string(s.share_height),
        std::to_string(s.share_fps),
        json_bool(s.share_audio),
        json_bool(s.share_chosen),
        json_optional_string(s.last_guild),
        json_optional_string(s.last_channel),
    };
    std::string out = "{\n";
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        out.append("  ");
        out.append(json_string(k_field_names[i]));
        out.append(": ");
        out.append(values[i]);
        out.append(i + 1 < FIELD_COUNT ? ",\n" : "\n");
    }
    out.append("}");
    return out;
}

namespace {

// What is at the settings path, by the rules of loading.
struct SettingsOnDisk {
    enum class State { Missing, Usable, Refused } state = State::Missing;
    Settings settings; // when usable
    std::optional<RefusedSettings> refused;
};

// The text becomes the refusal reason; stat follows symbolic links, so a link to a regular file
// never reaches this, while a socket falls to the last case.
std::string_view kind_of_entry(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    return "not a regular file";
}

// The refusal chosen here decides what a save does next: a stat failure other than ENOENT, such as
// EACCES, is Unreachable; an entry that isn't a regular file is LeftInPlace; a read or parse
// failure is KeptAsBad. A missing file returns the default state Missing with default settings and
// no refusal.
SettingsOnDisk inspect_settings_file(const std::filesystem::path& path) {
    using State = SettingsOnDisk::State;
    auto refuse = [](std::string reason, AtNextSave at_next_save) {
        return SettingsOnDisk{State::Refused, {}, RefusedSettings{std::move(reason), at_next_save}};
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        int error = errno;
        if (error == ENOENT)
            return {};
        return refuse(fmt::format("cannot open {}: {}", path.string(), std::strerror(error)),
                      AtNextSave::Unreachable);
    }
    if (!S_ISREG(info.st_mode))
        return refuse(std::string(kind_of_entry(info.st_mode)), AtNextSave::LeftInPlace);
    auto bytes = read_file(path);
    if (!bytes)
        return refuse(std::move(bytes.error().message), AtNextSave::KeptAsBad);
    auto parsed = parse_settings(*bytes);
    if (!parsed)
        return refuse(std::move(parsed.error().message), AtNextSave::KeptAsBad);
    return {State::Usable, std::move(*parsed), std::nullopt};
}

} // namespace

// A missing file and a refused file both yield default settings. The origin is always replaced by
// the build's value, so the file's origin is checked for type but never used.
LoadedSettings load_settings_file() {
    auto on_disk = inspect_settings_file(config_dir() / "settings.json");
    LoadedSettings loaded{std::move(on_disk.settings), std::move(on_disk.refused)};
    loaded.settings.origin = std::string(build_config::origin());
    return loaded;
}

// Drops the refusal, for callers that don't report why the file was not used.
Settings load_settings() {
    return load_settings_file().settings;
}

// For example, a KeptAsBad refusal with reason "duplicate field zoom" gives "settings.json was not
// used (duplicate field zoom); starting from the defaults, and the next save keeps it as
// settings.json.bad".
std::string not_used_message(const RefusedSettings& refused) {
    std::string_view then;
    switch (refused.at_next_save) {
    case AtNextSave::KeptAsBad:
        then = ", and the next save keeps it as settings.json.bad";
        break;
    case AtNextSave::LeftInPlace:
        then = ", and nothing is saved while it is there";
        break;
    case AtNextSave::Unreachable:
        break;
    }
    return fmt::format("settings.json was not used ({}); starting from the defaults{}", refused.reason, then);
}

// Each process writes a temporary of its own: instances running side by side must not write into
// or rename away each other's.
static std::string temporary_name(pid_t pid) {
    return fmt::format("settings.tmp.{}", pid);
}

// What a save cut short left behind: the temporary of a process that is gone, or the one name
// that earlier versions shared.
static bool is_stale_temporary(std::string_view name) {
    if (name == "settings.tmp")
        return true;
    static constexpr std::string_view prefix = "settings.tmp.";
    if (!name.starts_with(prefix))
        return false;
    std::string_view digits = name.substr(prefix.size());
    pid_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A failure to open or advance the listing ends the walk quietly, and a failed unlink is ignored.
static void remove_stale_temporaries(const std::filesystem::path& dir) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        if (is_stale_temporary(it->path().filename().native()))
            ::unlink(it->path().c_str());
}

Result<> save_settings(const Settings& settings) {
    const std::filesystem::path dir = config_dir();
    std::error_code ignored;
    // A failure here is not reported on its own; the open below reports it when the directory is
    // still missing.
    std::filesystem::create_directories(dir, ignored);
    const std::filesystem::path target = dir / "settings.json";
    const std::filesystem::path temporary = dir / temporary_name(::getpid());
    const std::string text = serialize_settings(settings);

    // A file that loading refused holds the user's bytes (a hand edit cut short, say): they move
    // aside rather than vanish. A directory or a device is not ours to replace.
    auto existing = inspect_settings_file(target);
    // Checked before anything is written, so a directory or device at the target leaves no
    // temporary behind.
    if (existing.refused && existing.refused->at_next_save == AtNextSave::LeftInPlace)
        return make_error("settings.json is {}, left as it is", existing.refused->reason);

    // O_TRUNC clears anything an earlier cut-short save by this process left in its own temporary.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        return make_error("cannot create {}: {}", temporary.string(), std::strerror(errno));
    // Flushed before the rename: after a crash the file is the old one or the whole new one.
    bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    // errno is saved before close, which may change it, so the write or fsync failure is the one
    // reported.
    int error = errno;
    // close always runs, and its own failure also counts as a failed write.
    written = fd.close() == 0 && written;
    if (!written)
        return make_error("cannot write {}: {}", temporary.string(), std::strerror(error ? error : errno));
    // The refused file is moved aside only once the new text is on disk; if that rename fails, the
    // temporary is removed and settings.json stays untouched. An existing settings.json.bad is
    // replaced.
    if (existing.refused && existing.refused->at_next_save == AtNextSave::KeptAsBad &&
        ::rename(target.c_str(), (dir / "settings.json.bad").c_str()) != 0) {
        int kept = errno;
        ::unlink(temporary.c_str());
        return make_error("cannot keep the unused settings.json as settings.json.bad: {}",
                          std::strerror(kept));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return make_error("cannot replace settings.json: {}", std::strerror(errno));
    // Flushing the directory makes the rename itself durable; a failure here is ignored, since the
    // new file is already in place.
    if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd)
        ::fsync(dir_fd.get());
    // Runs only after a successful save, and never removes this process's own temporary.
    remove_stale_temporaries(dir);
    return {};
}

} // namespace tarnwick::core
