// A 200 MB package downloaded from a loopback server and verified by download_update, against
// `curl -o` followed by `sha512sum` of the same file from the same server, in alternating rounds.
// Prints the medians with their spread, and this process's resident memory before and during the
// downloads (sampled every 5 ms): the package is streamed, so it stays flat.
//
//   bench_update_download [--rounds N] [--megabytes M] [--dir DIR]
#include "core/text_file.h"
#include "core/update/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnwick::core;
using namespace tarnwick::core::update;
using Clock = std::chrono::steady_clock;

// The process environment, handed to posix_spawn so that the shell, curl and sha512sum see the
// same variables as this process.
extern char** environ;

namespace {

// Defaults for a run with no arguments: seven rounds of a 200 MB package under the system's
// temporary directory.
struct Options {
    int rounds = 7;
    std::size_t megabytes = 200;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
};

Options parse_options(int argc, char** argv) {
    Options options;
    // Arguments are read as name and value pairs, so a name with no value after it is ignored, and
    // so is an unknown name together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        if (name == "--rounds")
            options.rounds = std::atoi(argv[i + 1]);
        else if (name == "--megabytes")
            options.megabytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
        else if (name == "--dir")
            options.dir = argv[i + 1];
    }
    return options;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A package of pseudo-random bytes, so nothing along the way can shortcut it.
void write_package(const std::filesystem::path& path, std::size_t size) {
    // O_TRUNC lets a run overwrite a package left from an earlier one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("package");
    // Each block holds 1 << 17 words of 8 bytes, so one write carries 1,048,576 bytes.
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) {
            // Three shift-and-xor steps advance the state, and each word of the block takes the
            // state after its steps, so no two blocks repeat.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last piece is cut to what is left: 200,000,000 bytes is 190 full blocks (199,229,440
        // bytes) and then 770,560 bytes.
        std::size_t piece = std::min(size - written, block.size() * sizeof(std::uint64_t));
        if (::write(fd, block.data(), piece) != static_cast<ssize_t>(piece))
            die("package");
        written += piece;
    }
    ::close(fd);
}

std::string digest_base64(const std::filesystem::path& path, std::string* hex) {
    auto text = file_sha512(path);
    if (!text)
        die("digest");
    // A SHA-512 digest is 64 bytes, 88 characters in base64 with two padding characters;
    // EVP_DecodeBlock does not drop the padding, so it yields 66 bytes.
    unsigned char bytes[66];
    int length = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text->data()), 88);
    hex->clear();
    // Stopping two bytes short leaves the 64 digest bytes, which become 128 hex digits, the form
    // sha512sum prints.
    for (int i = 0; i < length - 2; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        *hex += pair;
    }
    // The base64 text is what the asset carries; the hex form is only for checking the peer's
    // output.
    return *text;
}

// The web app's server in a process of its own, so that its memory is not counted as ours.
pid_t start_server(const std::filesystem::path& package, int* port) {
    // The child writes the port it bound through this pipe, and the parent's read blocks until
    // then, so no request goes out before the server has a port.
    int pipe_fds[2];
    if (::pipe(pipe_fds) < 0)
        die("pipe");
    pid_t child = ::fork();
    if (child < 0)
        die("fork");
    if (child > 0) {
        ::close(pipe_fds[1]);
        if (::read(pipe_fds[0], port, sizeof *port) != sizeof *port)
            die("server port");
        ::close(pipe_fds[0]);
        return child;
    }
    // Failures in the child end it with _exit, which skips the exit handlers and static
    // destructors it inherited from the parent.
    int fd = ::open(package.c_str(), O_RDONLY);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) < 0)
        ::_exit(1);
    std::size_t size = static_cast<std::size_t>(info.st_size);
    // The package is mapped read-only rather than read into memory, so the server process holds no
    // copy of its own.
    auto* data = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    httplib::Server server;
    // Every path under /download/linux/ serves the same package, whatever name follows.
    server.Get("/download/linux/(.*)", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // At most 1 MiB is written per call; the library calls
                                          // again with a larger offset until the whole size has
                                          // been sent.
                                          sink.write(data + offset, std::min<std::size_t>(length, 1 << 20));
                                          return true;
                                      });
    });
    // Binding to any port lets the system choose a free one, which is sent to the parent.
    int bound = server.bind_to_any_port("127.0.0.1");
    if (::write(pipe_fds[1], &bound, sizeof bound) != sizeof bound)
        ::_exit(1);
    ::close(pipe_fds[1]);
    // Blocks serving requests until main sends SIGTERM at the end of the rounds.
    server.listen_after_bind();
    ::_exit(0);
}

std::size_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (file) {
        if (std::fscanf(file, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(file);
    }
    // The second field of statm is the resident size in pages, for example 2,560 pages of 4,096
    // bytes is 10 MiB; a file that cannot be read gives 0.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident memory while a download runs.
class MemorySampler {
  public:
    // The sampling thread starts in the constructor, which is safe only because m_running and
    // m_peak are declared before m_thread and so are set up first.
    MemorySampler()
        : m_thread([this] {
              while (m_running) {
                  // Only the sampling thread writes m_peak, so a separate load and store cannot
                  // lose a larger value.
                  m_peak = std::max(m_peak.load(), resident_bytes());
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // Joining can wait up to one 5 ms sleep, and a rise between two samples can go unseen.
    ~MemorySampler() {
        m_running = false;
        m_thread.join();
    }
    std::size_t peak() const { return m_peak; }

  private:
    std::atomic<bool> m_running{true};
    std::atomic<std::size_t> m_peak{0};
    std::thread m_thread;
};

// Times one download_update call and raises *peak to the highest resident size sampled during it.
double ours(const UpdateClient& client, const UpdateAsset& asset, const std::filesystem::path& folder,
            std::size_t* peak) {
    // The folder is emptied so that each round downloads the whole package again.
    std::filesystem::remove_all(folder);
    auto start = Clock::now();
    std::size_t top = 0;
    {
        // The inner scope ends the sampler before the clock is read, so the time includes its
        // join.
        MemorySampler sampler;
        auto path = download_update(client, asset, folder, nullptr);
        if (!path) {
            std::fprintf(stderr, "download: %s\n", path.error().message.c_str());
            std::exit(1);
        }
        top = sampler.peak();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *peak = std::max(*peak, top);
    return seconds;
}

// curl -s -o FILE URL && sha512sum FILE, checked against the published digest.
double peer(const std::string& url, const std::filesystem::path& file, const std::string& hex) {
    // Removing the file keeps an earlier round's copy from being checked if curl fails.
    std::filesystem::remove(file);
    // The file and the URL reach the script as $1 and $2; the string "peer" after the script
    // becomes $0.
    std::string script = "curl -s -o \"$1\" \"$2\" && sha512sum \"$1\"";
    std::string out_path = file.string() + ".sum";
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string zero = "peer";
    std::string target = file.string();
    std::string address = url;
    char* argv[] = {shell.data(),  dash_c.data(),  script.data(), zero.data(),
                    target.data(), address.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell's standard output, and so the line sha512sum prints, goes to the .sum file.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto start = Clock::now();
    pid_t child = 0;
    if (::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ) != 0)
        die("curl");
    int status = 0;
    ::waitpid(child, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    std::string sum = read_file(out_path).value_or("");
    // sha512sum prints the hex digest first, so a prefix match with the expected hex confirms the
    // download; a failing curl stops the && chain and gives a nonzero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !sum.starts_with(hex)) {
        std::fprintf(stderr, "curl and sha512sum failed or disagree\n");
        std::exit(1);
    }
    return seconds;
}

struct Summary {
    double median, low, high;
};

Summary summarise(std::vector<double> values) {
    std::ranges::sort(values);
    std::size_t n = values.size();
    // With an even count the middle two are averaged: {1, 2, 3, 4} gives 2.5.
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    char pattern[] = "tw-bench-update-XXXXXX";
    std::filesystem::path root = options.dir / pattern;
    std::string root_text = root.string();
    // mkdtemp replaces the trailing XXXXXX in place, so root_text holds the directory's real name
    // afterwards.
    if (!::mkdtemp(root_text.data()))
        die("mkdtemp");
    root = root_text;
    std::filesystem::path package = root / "Tarnwick.AppImage";
    // Decimal megabytes: 200 gives 200,000,000 bytes.
    std::size_t size = options.megabytes * 1000 * 1000;
    write_package(package, size);
    std::string hex;
    UpdateAsset asset{"linux/Tarnwick.AppImage", size, digest_base64(package, &hex)};

    int port = 0;
    pid_t server = start_server(package, &port);
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    UpdateClient client = update_client(origin, "production");
    std::filesystem::path folder = root / "updates";
    std::filesystem::path peer_file = root / "peer.AppImage";

    // Taken after the package is written and the server started, before any download.
    std::size_t baseline = resident_bytes();
    std::size_t peak = 0;
    std::vector<double> our_times, peer_times;
    for (int round = 0; round < options.rounds; ++round) {
        // Even rounds run download_update first and odd rounds run the peer first, so neither side
        // always gets the warmer cache.
        if (round % 2 == 0) {
            our_times.push_back(ours(client, asset, folder, &peak));
            peer_times.push_back(peer(origin + "/download/linux/Tarnwick.AppImage", peer_file, hex));
        } else {
            peer_times.push_back(peer(origin + "/download/linux/Tarnwick.AppImage", peer_file, hex));
            our_times.push_back(ours(client, asset, folder, &peak));
        }
        std::printf("round %d: download_update %.3f s, curl + sha512sum %.3f s\n", round + 1,
                    our_times.back(), peer_times.back());
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The server has already been killed and reaped, so it no longer holds the mapped package.
    std::filesystem::remove_all(root);

    Summary mine = summarise(our_times), theirs = summarise(peer_times);
    std::printf("package: %zu MB in %s, %d rounds\n", options.megabytes, options.dir.c_str(), options.rounds);
    // Throughput in decimal MB per second: 200,000,000 bytes in a 0.5 s median is 400 MB/s.
    std::printf("download_update (download, fsync, digest read back): median %.3f s (%.3f-%.3f), %.0f MB/s\n",
                mine.median, mine.low, mine.high, static_cast<double>(size) / 1e6 / mine.median);
    std::printf("curl -o + sha512sum:                                 median %.3f s (%.3f-%.3f), %.0f MB/s\n",
                theirs.median, theirs.low, theirs.high, static_cast<double>(size) / 1e6 / theirs.median);
    std::printf("ratio of medians: %.2f\n", mine.median / theirs.median);
    // Memory is shown in MiB, dividing by 1,048,576.
    std::printf("resident memory: %.1f MiB before, %.1f MiB at most during the downloads (+%.1f MiB)\n",
                static_cast<double>(baseline) / 1048576, static_cast<double>(peak) / 1048576,
                (static_cast<double>(peak) - static_cast<double>(baseline)) / 1048576);
    return 0;
}
