// Bounded randomized runs of the update fuzz driver: random versions, built from the pieces that
// matter to the rules, must compare as a strict order, and random information files must never
// break the reader.
#include "core/fuzz/update_fuzz_input.h"

#include <gtest/gtest.h>
#include <random>

using namespace tarnwick::core::update;

namespace {

// The seed fixes the whole sequence, so a failing run repeats exactly.
class Generator {
  public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    // The remainder gives a value in [0, n); n must be positive.
    int below(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

    std::string pick(std::initializer_list<const char*> choices) {
        // choices must not be empty, or the index points past its end.
        return *(choices.begin() + below(choices.size()));
    }

    std::string number() {
        // Includes leading zeros, the largest value std::uint64_t holds, one past it, and a longer
        // number.
        return pick({"0", "1", "2", "9", "10", "01", "00", "18446744073709551615", "18446744073709551616",
                     "99999999999999999999"});
    }

    std::string piece() {
        // Each of the four kinds is equally likely: a number, a word (empty, "-", spaced and
        // non-ASCII ones included), a "+" before a number, or a mix of digits and letters.
        switch (below(4)) {
        case 0:
            return number();
        case 1:
            return pick({"alpha", "beta", "Beta", "rc", "rc-1", "a", "", "-", "x y", "\u00e9"});
        case 2:
            return std::string("+").append(number());
        default:
            return pick({"1a", "a1", "+", "0x1", "-1"});
        }
    }

    std::string version() {
        // There are always three numeric core parts. Two times in three a prerelease of one to
        // four pieces follows, and one time in five a "+" part. An example result is
        // "10.0.01-rc.+9+beta".
        std::string text = number() + "." + number() + "." + number();
        if (below(3)) {
            text.append("-").append(piece());
            for (int i = below(4); i > 0; --i)
                text.append(".").append(piece());
        }
        if (below(5) == 0)
            text.append("+").append(piece());
        return text;
    }

    // Built as a value, so pieces with a "+" (which parsing reads as build metadata) occur too.
    Version version_value() {
        // Core parts are only 0 or 1, so the three versions often share a core and the comparison
        // moves on to the prerelease.
        Version out{static_cast<std::uint64_t>(below(2)), static_cast<std::uint64_t>(below(2)),
                    static_cast<std::uint64_t>(below(2)), std::nullopt};
        if (below(3)) {
            std::string pre = piece();
            for (int i = below(4); i > 0; --i)
                pre.append(".").append(piece());
            // An empty joined text stays as no prerelease.
            if (!pre.empty())
                out.pre = pre;
        }
        return out;
    }

    std::string information() {
        std::string text;
        // Zero to seven entries, each of six kinds: a version line with quotes or a trailing
        // comment, notes, an asset record with odd file, size and digest endings, a channel or
        // oddly shaped line, raw bytes, or anchors, aliases, tags, document markers and deep
        // nesting.
        for (int i = below(8); i > 0; --i) {
            switch (below(6)) {
            case 0:
                text += "version: " + pick({"", "'", "\""}) + version() + pick({"", "'", "\"", " #c"}) + "\n";
                break;
            case 1:
                text += "notes: " + pick({"|\n  a\n  b", "[1, 2]", "\"\\u00e9\\xff\"", "&n x", "*n"}) + "\n";
                break;
            case 2:
                text += "linux:\n  x64:\n    " + pick({"appimage", "deb", "rpm", "tar", "flatpak"}) +
                        ":\n      file: " + pick({"linux/a b", "linux/../x", "win/", "linux/.x", "[x]"}) +
                        "\n      size: " + pick({"0", "1", "-1", "1.5", "0x10", "~", "1e3"}) +
                        "\n      sha512: " + std::string(86, 'A') + pick({"==", "B=", "Q=="}) + "\n";
                break;
            case 3:
                text += pick({"channel: developer\n", "channel: [x]\n", "? [a]\n: b\n", "- x\n", "{a: [}\n"});
                break;
            case 4: {
                for (int k = below(12); k > 0; --k)
                    text.push_back(static_cast<char>(below(256)));
                text += "\n";
                break;
            }
            default:
                text += pick({"a: &a [1, *a]\n", "b: !!str 3\n", "c: !!binary aGk=\n", "---\n", "...\n",
                              "d: [[[[[[[[[[]]]]]]]]]]\n"});
            }
        }
        return text;
    }

  private:
    std::mt19937 m_random;
};

TEST(UpdateFuzz, RandomVersionsCompareAsAStrictOrder) {
    Generator generator(20260611);
    for (int i = 0; i < 20000; ++i) {
        std::array<Version, 3> versions{generator.version_value(), generator.version_value(),
                                        generator.version_value()};
        const char* broken = nullptr;
        // On failure, broken names the property that didn't hold, and the message prints the three
        // prerelease texts.
        ASSERT_TRUE(fuzz::strict_order(versions, &broken))
            << broken << ": " << versions[0].pre.value_or("") << " / " << versions[1].pre.value_or("")
            << " / " << versions[2].pre.value_or("");
        // The same through the text reader.
        std::string texts = generator.version() + "\n" + generator.version() + "\n" + generator.version();
        // Only a crash or a failed check inside the driver can fail this call.
        fuzz::run_update_fuzz_input({reinterpret_cast<const std::uint8_t*>(texts.data()), texts.size()});
    }
}

TEST(UpdateFuzz, RandomInformationFilesNeverBreakTheReader) {
    Generator generator(17);
    for (int i = 0; i < 3000; ++i) {
        std::string text = generator.information();
        fuzz::run_update_fuzz_input({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
}

} // namespace
