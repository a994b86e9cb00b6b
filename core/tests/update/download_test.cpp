/*
 * Tests the update download against a PackageServer on loopback. The server serves a 700,000-byte
 * package under /download/linux/ and an information file, and records each request's target, Range
 * and Cache-Control. It can answer ranged requests with 206, 200, 302 or 416, cut the body short,
 * append a trailer or pause. The Download fixture calls download_update into a folder where the
 * package is written as its name plus ".part" and moved to its name once its SHA-512 matches the
 * asset. Tests plant parts, links and FIFOs there first, then check the files, the requests and
 * the progress calls. Later tests cover a killed download, file_sha512, encode_asset_path and
 * fetch_update_info.
 */
#include "core/tests/fifo_unblocker.h"
#include "core/tests/loopback_server.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"
#include "core/update/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick::core;
using namespace tarnwick::core::update;
using tarnwick::core::testing::LoopbackServer;
using namespace std::chrono_literals;

namespace {

using Call = std::pair<std::uint64_t, std::uint64_t>;

// SHA-512 gives 64 bytes, and base64 encodes 64 bytes in 88 characters, which fixes the string's
// length.
std::string digest_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
    std::string text(88, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    return text;
}

// This is deterministic filler. Because of the i >> 9 term, offsets 512 apart differ: with seed 1,
// offset 0 gives 7 and offset 512 gives 8. As a result, bytes resumed at a wrong multiple of 512
// would not match.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

// The cap of 2^31 bytes is above any file written here. A failed read returns "<missing>", which
// differs from any expected content.
std::string read(const std::filesystem::path& path) {
    return read_file(path, std::size_t(1) << 31).value_or("<missing>");
}

struct Seen {
    std::string path;
    std::string range;
    std::string cache_control;
};

// The web app's download folder: serves one package under "/download/linux/", honouring Range
// unless told to answer otherwise, and records what it was asked.
class PackageServer {
  public:
    // asset() computes the size and digest from this string at each call, so a test that changes
    // it before calling asset() keeps the two consistent.
    std::string package = pattern(700'000);
    // How a ranged request is answered: 206 with the rest, or one of 200, 302 and 416.
    int ranged_status = 206;
    // When set, the body breaks off after this many bytes.
    std::optional<std::size_t> cut_after;
    // Bytes sent after the package.
    std::string trailer;
    // When set, the body waits this long once this many bytes are out (a multiple of 64 KiB, the
    // pieces it is sent in).
    std::optional<std::size_t> pause_after;
    std::chrono::milliseconds pause{0};

    // The routes are registered before start, so no request can reach the server before they
    // exist.
    PackageServer() {
        m_server.server.Get("/download/linux/(.*)",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                answer_package(request, response);
                            });
        // The pattern matches both /download/latest-native.yml and
        // /download/developer/latest-native.yml. The handler answers with info and info_status as
        // they are at request time, so a test can change them between fetches.
        m_server.server.Get("/download/(.*)latest-native.yml",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                record(request);
                                response.status = info_status;
                                response.set_content(info, "text/yaml");
                            });
        m_server.start();
    }

    std::string info = "version: 3.1.0\n";
    int info_status = 200;

    // FetchUpdateInfo shows the base this gives: the origin plus /download, or plus
    // /download/developer for that channel.
    UpdateClient client(std::string_view channel = "production") const {
        return update_client(m_server.origin(), channel);
    }
    UpdateAsset asset(std::string file = "linux/Tarnwick.AppImage") const {
        return {std::move(file), package.size(), digest_of(package)};
    }
    // A copy is returned under the lock because handlers append to the record while the test reads
    // it.
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::string origin() const { return m_server.origin(); }

  private:
    void answer_package(const httplib::Request& request, httplib::Response& response) {
        record(request);
        bool ranged = request.has_header("Range");
        // A 416 answer carries no body.
        if (ranged && ranged_status == 416) {
            response.status = 416;
            return;
        }
        // A 206 is cut to the asked range by the server library itself.
        response.status = ranged ? ranged_status : 200;
        // A 302 still carries the whole package as its body, so a client that does not follow the
        // Location header still receives the package.
        if (response.status == 302)
            response.set_header("Location", "/download/linux/elsewhere");
        serve(response, package + trailer);
    }

    void record(const httplib::Request& request) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(
            {request.target, request.get_header_value("Range"), request.get_header_value("Cache-Control")});
    }

    // Streamed, so that a cut really closes the connection in the middle of the body. A 206 is
    // cut to the asked range by the server library; any other answer is sent chunked, which the
    // library leaves whole.
    void serve(httplib::Response& response, std::string body) {
        // Example: with cut_after at 300,000, the chunked path sends pieces at offsets 0 to
        // 262,144. The piece at 262,144 is trimmed to 37,856 bytes. The next call starts at
        // 327,680, which is past the limit, so it returns false and the connection closes after
        // exactly 300,000 bytes.
        std::size_t limit = cut_after.value_or(body.size());
        auto shared = std::make_shared<std::string>(std::move(body));
        // SIZE_MAX as the default means the pause offset is never reached unless pause_after is
        // set.
        auto pause_at = pause_after.value_or(SIZE_MAX);
        auto provide = [shared, limit, pause_at, pause = this->pause](std::size_t offset, std::size_t length,
                                                                      httplib::DataSink& sink) {
            // Returning false without sink.done() ends the transfer before the body is complete,
            // which the client sees as an interrupted download.
            if (offset >= std::min(limit, shared->size()))
                return false;
            // The pause happens only when a piece starts exactly at pause_at, which is why
            // pause_after must be a multiple of the 65,536-byte pieces.
            if (offset == pause_at)
                std::this_thread::sleep_for(pause);
            // Each piece is at most 64 KiB and never goes past the cut.
            length = std::min({length, limit - offset, std::size_t(65536)});
            sink.write(shared->data() + offset, length);
            return true;
        };
        // For a 206, the whole body size is given and the library trims it to the requested range.
        // A range that starts at the end therefore sends nothing.
        if (response.status == 206) {
            response.set_content_provider(shared->size(), "application/octet-stream", provide);
            return;
        }
        // Every non-206 answer sends the whole body in chunks of up to 65,536 bytes, tracked by
        // sent. sink.done() ends the stream properly only when every byte has gone out.
        response.set_chunked_content_provider(
            "application/octet-stream",
            [shared, provide, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                if (sent >= shared->size()) {
                    sink.done();
                    return true;
                }
                std::size_t before = sent;
                sent = std::min(shared->size(), sent + 65536);
                return provide(before, sent - before, sink);
            });
    }

    LoopbackServer m_server;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Records each (done, total) call in order. callback() captures this, so the Progress must outlive
// the download that uses it.
struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    DownloadProgress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

// m_temp is declared before m_folder, so its path exists when m_folder is built from it.
class Download : public ::testing::Test {
  protected:
    TempDir m_temp;
    std::filesystem::path m_folder = m_temp.path() / "cache" / "updates";
    PackageServer m_server;
    Progress m_progress;

    Result<std::filesystem::path> download(const UpdateAsset& asset) {
        return download_update(m_server.client(), asset, m_folder, m_progress.callback());
    }
    std::filesystem::path final_path() const { return m_folder / "Tarnwick.AppImage"; }
    // The part is named after the package plus ".part". The killed-download test relies on this
    // when it watches big.part.
    std::filesystem::path part_path() const { return m_folder / "Tarnwick.AppImage.part"; }
    void write_part(std::string_view bytes) {
        std::filesystem::create_directories(m_folder);
        ASSERT_TRUE(write_file(part_path(), bytes));
    }
};

// Progress starts at (0, total) before any byte arrives and ends at (total, total). Since total
// stays fixed, is_sorted shows that done never decreases.
TEST_F(Download, FreshDownloadIsVerifiedAndMovedIntoPlace) {
    auto path = download(m_server.asset());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, final_path());
    EXPECT_EQ(read(*path), m_server.package);
    EXPECT_FALSE(std::filesystem::exists(part_path()));
    ASSERT_EQ(m_server.seen().size(), 1u);
    EXPECT_EQ(m_server.seen()[0].range, "");
    ASSERT_FALSE(m_progress.calls.empty());
    EXPECT_EQ(m_progress.calls.front(), Call(0, 700'000));
    EXPECT_EQ(m_progress.calls.back(), Call(700'000, 700'000));
    EXPECT_TRUE(std::ranges::is_sorted(m_progress.calls));
}

// Each piece is on the disk when it is reported: a kill at any moment leaves all that was
// reported, and a slow line shows progress long before a buffer's worth has arrived.
TEST_F(Download, EveryPieceIsWrittenBeforeItIsReported) {
    // Each report records the part's size on disk at that moment.
    std::vector<std::uint64_t> stored;
    auto progress = [&](std::uint64_t, std::uint64_t) {
        std::error_code error;
        stored.push_back(std::filesystem::file_size(part_path(), error));
    };
    ASSERT_TRUE(download_update(m_server.client(), m_server.asset(), m_folder, progress));
    // More than two reports guarantee at least one step to measure. At most 64 KiB per step,
    // 700,000 bytes need at least 11 steps.
    ASSERT_GT(stored.size(), 2u);
    std::uint64_t largest_step = 0;
    for (std::size_t i = 1; i < stored.size(); ++i)
        largest_step = std::max(largest_step, stored[i] - stored[i - 1]);
    // The last report still sees the whole package in the part, so it comes before the part is
    // moved into place.
    EXPECT_EQ(stored.back(), 700'000u);
    EXPECT_LE(largest_step, 64u * 1024) << "written in pieces as read, not in 256 KiB batches";
}

// A body that waits after a burst: the amount on the disk is reported again while the transfer
// waits, so a caller that held it back can show it without waiting for more bytes.
TEST_F(Download, TheAmountIsReportedAgainWhileTheBodyWaits) {
    // The unranged request gets the chunked 200 answer, whose pieces start at multiples of 65,536.
    // The pause therefore starts at exactly 262,144 bytes.
    m_server.pause_after = 4 * 65536;
    m_server.pause = 600ms;
    ASSERT_TRUE(download(m_server.asset()));
    // While the client is stalled at 262,144 bytes for 600 ms, at least four calls must carry that
    // same amount.
    auto repeats = std::ranges::count(m_progress.calls, Call(4 * 65536, 700'000));
    EXPECT_GE(repeats, 4) << "called about every 50 ms during a wait of 600 ms";
    EXPECT_EQ(m_progress.calls.back(), Call(700'000, 700'000));
    EXPECT_TRUE(std::ranges::is_sorted(m_progress.calls));
}

// Nothing planted at the part's or the package's path is followed, written, waited on or moved:
// the download fails naming the path, before any request.
TEST_F(Download, OnlyRegularFilesAreUsed) {
    struct Case {
        const char* name;
        bool at_part;
        bool fifo;
    };
    const Case cases[] = {
        {"link at the part", true, false},
        {"FIFO at the part", true, true},
        {"link at the package", false, false},
        {"FIFO at the package", false, true},
    };
    // The links point at this file. It is rewritten in each case and compared afterwards, which
    // shows the download neither wrote through a link nor truncated its target.
    std::filesystem::path outside = m_temp.path() / "outside";
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so nothing planted by the previous case remains.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        ASSERT_TRUE(write_file(outside, "24 bytes of someone else"));
        std::filesystem::path planted = c.at_part ? part_path() : final_path();
        if (c.fifo)
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0) << c.name;
        else
            std::filesystem::create_symlink(outside, planted);
        std::optional<FifoUnblocker> unblock;
        if (c.fifo)
            unblock.emplace(planted); // a hang fails the test instead of stopping it
        // The request count is compared after the call to show that the failure comes before any
        // request.
        std::size_t requests = m_server.seen().size();
        auto path = download(m_server.asset());
        ASSERT_FALSE(path) << c.name;
        EXPECT_EQ(path.error().message, planted.string() + " is not a regular file") << c.name;
        EXPECT_EQ(read(outside), "24 bytes of someone else") << c.name;
        EXPECT_EQ(m_server.seen().size(), requests) << c.name;
        // The other of the two paths must not have been created either.
        EXPECT_FALSE(std::filesystem::exists(c.at_part ? final_path() : part_path())) << c.name;
        // symlink_status does not follow links, so it sees the planted link or FIFO itself, still
        // in place and neither moved nor replaced.
        auto status = std::filesystem::symlink_status(planted);
        EXPECT_EQ(status.type(),
                  c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink)
            << c.name;
    }
}

// A package already in place whose digest matches is returned as it is, with no request and no
// progress calls.
TEST_F(Download, VerifiedPackageIsReturnedWithoutARequest) {
    std::filesystem::create_directories(m_folder);
    ASSERT_TRUE(write_file(final_path(), m_server.package));
    auto path = download(m_server.asset());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, final_path());
    // An empty request record shows the download made no request.
    EXPECT_TRUE(m_server.seen().empty());
    EXPECT_TRUE(m_progress.calls.empty());
}

TEST_F(Download, StalePackageIsReplaced) {
    std::filesystem::create_directories(m_folder);
    ASSERT_TRUE(write_file(final_path(), "an older release"));
    ASSERT_TRUE(download(m_server.asset()));
    EXPECT_EQ(read(final_path()), m_server.package);
}

// A 700,005-byte part is larger than the asset's 700,000 bytes, so it is not resumed, and the only
// request carries no Range.
TEST_F(Download, PartLongerThanThePackageStartsAgainWithoutRange) {
    write_part(m_server.package + "extra");
    ASSERT_TRUE(download(m_server.asset()));
    EXPECT_EQ(read(final_path()), m_server.package);
    ASSERT_EQ(m_server.seen().size(), 1u);
    EXPECT_EQ(m_server.seen()[0].range, "");
}

// A 206 continues the part; a 200 or a redirect carries the whole package, so the part starts over.
TEST_F(Download, PartIsResumedWithRange) {
    // For a 206, progress starts at the part's length, 1,000. For a 200 or a 302, the part filled
    // with 'x' is discarded and progress starts at 0; keeping that part would make the final
    // digest fail.
    struct Case {
        int status;
        std::string part;
        std::uint64_t first_progress;
    };
    const Case cases[] = {
        {206, m_server.package.substr(0, 1000), 1000},
        {200, std::string(1000, 'x'), 0},
        {302, std::string(1000, 'x'), 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(m_folder);
        m_progress.calls.clear();
        m_server.ranged_status = c.status;
        write_part(c.part);
        std::size_t requests = m_server.seen().size();
        auto path = download(m_server.asset());
        EXPECT_EQ(m_server.seen().size(), requests + 1) << c.status; // a redirect is not followed
        ASSERT_TRUE(path) << c.status << ": " << path.error().message;
        EXPECT_EQ(read(*path), m_server.package) << c.status;
        // Whatever status comes back, the request asks for the bytes from the part's length
        // onward.
        EXPECT_EQ(m_server.seen().back().range, "bytes=1000-") << c.status;
        EXPECT_EQ(m_progress.calls.front().first, c.first_progress) << c.status;
        EXPECT_EQ(m_progress.calls.back().first, 700'000u) << c.status;
    }
}

// The part is complete already: an empty 206, or the 416 many servers give for a range at the
// end, goes straight to the digest.
TEST_F(Download, CompletePartFinishesWithoutAByte) {
    // The part already holds all 700,000 bytes, so the range asks for nothing. The 206 answer is
    // trimmed to an empty body and the 416 answer has none. In both cases the full part is
    // verified and moved.
    for (int status : {206, 416}) {
        std::filesystem::remove_all(m_folder);
        m_progress.calls.clear();
        m_server.ranged_status = status;
        write_part(m_server.package);
        auto path = download(m_server.asset());
        ASSERT_TRUE(path) << status << ": " << path.error().message;
        EXPECT_EQ(read(*path), m_server.package);
        EXPECT_EQ(m_server.seen().back().range, "bytes=700000-");
    }
}

TEST_F(Download, BodyEndingEarlyKeepsThePartForTheNextAttempt) {
    // The first attempt fails with the part holding exactly the 300,000 bytes received. The second
    // attempt, with the full body available, asks for the rest and completes the package.
    m_server.cut_after = 300'000;
    auto path = download(m_server.asset());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "The download was interrupted; it continues next time");
    EXPECT_EQ(read(part_path()), m_server.package.substr(0, 300'000));

    m_server.cut_after.reset();
    ASSERT_TRUE(download(m_server.asset()));
    EXPECT_EQ(m_server.seen().back().range, "bytes=300000-");
    EXPECT_EQ(read(final_path()), m_server.package);
}

TEST_F(Download, BodyLongerThanThePackageIsCutAtItsSize) {
    // A 1,000,000-byte trailer follows the package in the 200 answer. The result still equals the
    // package, so the download stops at the asset's 700,000 bytes.
    m_server.trailer = std::string(1'000'000, 'z');
    auto path = download(m_server.asset());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(read(*path), m_server.package);
}

TEST_F(Download, WrongDigestDeletesThePart) {
    UpdateAsset asset = m_server.asset();
    // The body arrives complete but does not match this digest. The part is removed, and no
    // package is put in place.
    asset.sha512 = digest_of("something else");
    auto path = download(asset);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "The downloaded update is damaged and was deleted");
    EXPECT_FALSE(std::filesystem::exists(part_path()));
    EXPECT_FALSE(std::filesystem::exists(final_path()));
}

TEST_F(Download, ErrorStatusMeansTheDownloadDidNotStart) {
    UpdateClient client = m_server.client();
    // Adding "/nowhere" to the base moves the request outside both routes, so the server answers
    // 404. That status must appear in the message, and no other.part may be left behind. A null
    // progress callback is accepted.
    client.base += "/nowhere";
    auto refused = download_update(client, m_server.asset("linux/other"), m_folder, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The download didn't start ("))
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("404"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(std::filesystem::exists(m_folder / "other.part"));
}

TEST_F(Download, SpaceInTheNameIsSentEncodedAndStoredAsWritten) {
    // On the wire the space is sent as %20, while the file on disk keeps the space.
    auto path = download(m_server.asset("linux/Tarnwick 3.1.AppImage"));
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, m_folder / "Tarnwick 3.1.AppImage");
    EXPECT_EQ(m_server.seen().back().path, "/download/linux/Tarnwick%203.1.AppImage");
}

TEST_F(Download, FolderThatCannotBeMadeIsAnError) {
    // A regular file named cache stands where a folder is needed, so cache/updates cannot be
    // created, and the error carries the operating-system text.
    ASSERT_TRUE(write_file(m_temp.path() / "cache", "a file"));
    auto path = download(m_server.asset());
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().message.find("(os error"), std::string::npos) << path.error().message;
}

// A download killed half-way leaves its part on the disk, and the next run asks for the rest.
TEST(DownloadKilled, ResumesFromThePartLength) {
    TempDir temp;
    std::filesystem::path folder = temp.path() / "updates";
    // With 8 MiB of filler, half is 4,194,304 bytes.
    std::string package = pattern(8 * 1024 * 1024, 3);
    std::size_t half = package.size() / 2;
    // Keeps the first answer stalled at half. It is cleared only after the child has been reaped.
    std::atomic<bool> hold{true};
    std::mutex mutex;
    std::vector<std::string> ranges;

    LoopbackServer server;
    server.server.Get("/download/linux/big",
                      [&](const httplib::Request& request, httplib::Response& response) {
                          std::string range = request.get_header_value("Range");
                          {
                              std::lock_guard lock(mutex);
                              ranges.push_back(range);
                          }
                          // The first request has no Range and gets a 200. The resumed request
                          // gets a 206, which the library trims to the requested range.
                          bool first = range.empty();
                          response.status = first ? 200 : 206; // the library cuts a 206 to the range
                          response.set_content_provider(
                              package.size(), "application/octet-stream",
                              [&, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  // The first answer stalls half-way until its client is gone.
                                  while (first && offset >= half && hold)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  // Once released, the first answer ends without sending its
                                  // second half.
                                  if (first && offset >= half)
                                      return false;
                                  length = std::min<std::size_t>(length, 65536);
                                  // No piece of the first answer crosses half, so the part stops
                                  // at exactly 4,194,304 bytes.
                                  if (first)
                                      length = std::min(length, half - offset);
                                  sink.write(package.data() + offset, length);
                                  return true;
                              });
                      });
    UpdateAsset asset{"linux/big", package.size(), digest_of(package)};
    // The origin is read after bind, so the client built from it carries the bound port, and the
    // child inherits that client through fork.
    server.bind();
    UpdateClient client = update_client(server.origin(), "production");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the download without a progress callback. _exit ends it without running the
    // atexit handlers or the test framework it copied from the parent.
    if (child == 0) {
        (void)download_update(client, asset, folder, nullptr);
        ::_exit(0);
    }
    server.serve();

    std::filesystem::path part = folder / "big.part";
    std::error_code error;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Returns 0 while the part does not exist yet.
    auto written = [&] {
        auto size = std::filesystem::file_size(part, error);
        return error ? 0 : size;
    };
    // The loop waits until the part holds half the package or 20 seconds pass. SIGKILL then gives
    // the child no chance to act on the part.
    while (written() < half && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Released only after the child is reaped, so the stalled handler finds its client gone and
    // returns false.
    hold = false;
    // The child must have died from the signal, not finished on its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::uint64_t kept = std::filesystem::file_size(part);
    ASSERT_EQ(kept, half) << "every byte that arrived is kept";
    EXPECT_EQ(read(part), package.substr(0, kept));

    Progress progress;
    auto path = download_update(client, asset, folder, progress.callback());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(read(*path), package);
    // The resumed run's first report equals the kept length. The server must have seen exactly two
    // requests: the first without Range and the second starting at the kept length.
    EXPECT_EQ(progress.calls.front().first, kept);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
}

TEST(FileSha512, DigestsTheFileAsStored) {
    TempDir temp;
    // For each size, from an empty file up to 600,001 bytes, the digest read from the file must
    // equal the digest of the same bytes in memory.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(256 * 1024), std::size_t(600'001)}) {
        std::string bytes = pattern(size);
        ASSERT_TRUE(write_file(temp.path() / "f", bytes));
        EXPECT_EQ(file_sha512(temp.path() / "f"), digest_of(bytes)) << size;
    }
    auto missing = file_sha512(temp.path() / "missing");
    ASSERT_FALSE(missing);
    // A missing file reports the errno text followed by "(os error 2)".
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(EncodeAssetPath, KeepsTheFormBytesAndEscapesTheRest) {
    // Letters, digits, '.', '_', '-' and '*' pass through unchanged, and a space becomes %20. '+',
    // '/', '%', '~' and each UTF-8 byte of the accented letter become uppercase %XX escapes.
    EXPECT_EQ(encode_asset_path("Tarnwick 3.1_x-y*.AppImage"), "Tarnwick%203.1_x-y*.AppImage");
    EXPECT_EQ(encode_asset_path("a+b/c%\u00e9~"), "a%2Bb%2Fc%25%C3%A9%7E");
}

class FetchUpdateInfo : public ::testing::Test {
  protected:
    PackageServer m_server;
};

TEST_F(FetchUpdateInfo, GetsTheFileUnderTheChannelsBase) {
    struct Case {
        std::string origin_suffix;
        const char* channel;
        const char* path;
    };
    // One or two trailing slashes on the origin are dropped. The production channel uses
    // /download, and the developer channel adds /developer.
    const Case cases[] = {
        {"", "production", "/download/latest-native.yml"},
        {"//", "production", "/download/latest-native.yml"},
        {"/", "developer", "/download/developer/latest-native.yml"},
    };
    for (const auto& c : cases) {
        UpdateClient client = update_client(m_server.origin() + c.origin_suffix, c.channel);
        EXPECT_EQ(client.base,
                  m_server.origin() +
                      (std::string_view(c.channel) == "developer" ? "/download/developer" : "/download"));
        auto info = fetch_update_info(client);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->version_text, "3.1.0");
        EXPECT_EQ(m_server.seen().back().path, c.path);
        // Each information request is sent with Cache-Control: no-cache.
        EXPECT_EQ(m_server.seen().back().cache_control, "no-cache");
    }
}

TEST_F(FetchUpdateInfo, ReportsEachKindOfFailure) {
    // A trailing 0xC3 byte starts a UTF-8 sequence that never completes, and it is read as U+FFFD.
    m_server.info = "version: 3.1.0\nnotes: caf\xC3\n";
    auto info = fetch_update_info(m_server.client());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->notes, "caf\uFFFD");

    // Ten MiB of notes plus the version line make the body exceed the 10 MiB limit.
    m_server.info = "version: 3.1.0\nnotes: " + std::string(10 * 1024 * 1024, 'n') + "\n";
    EXPECT_EQ(fetch_update_info(m_server.client()).error().message,
              "The update information is longer than 10 MiB");

    // A file without a version key is refused.
    m_server.info = "notes: none\n";
    EXPECT_EQ(fetch_update_info(m_server.client()).error().message,
              "The update information has no valid version");

    // A redirect is the answer: its body is read as the information.
    m_server.info = "version: 3.2.0\n";
    // The 302 answer is not followed; its own body is parsed as the information.
    m_server.info_status = 302;
    EXPECT_EQ(fetch_update_info(m_server.client())->version_text, "3.2.0");

    m_server.info_status = 500;
    auto failed = fetch_update_info(m_server.client());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Couldn't check for updates (")) << failed.error().message;
    EXPECT_NE(failed.error().message.find("500"), std::string::npos);

    // When the connection fails on port 1, the message starts with the same prefix as an HTTP
    // error status.
    auto unreachable = fetch_update_info(update_client("http://127.0.0.1:1", "production"));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with("Couldn't check for updates ("))
        << unreachable.error().message;
}

} // namespace
