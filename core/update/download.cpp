#include "core/update/download.h"

#include "core/text_file.h"
#include "core/unique_fd.h"
#include "core/update/os_error.h"
#include "core/update/plain_file.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::core::update {

static constexpr std::size_t BUFFER_SIZE = 256 * 1024;

static constexpr const char* INTERRUPTED = "The download was interrupted; it continues next time";

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

template <typename Fn> int retry_interrupted(Fn&& call) {
    int result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

std::string asset_url(const UpdateClient& client, std::string_view file) {
    std::string url = client.base;
    for (std::size_t start = 0;;) {
        auto slash = file.find('/', start);
        url += '/';
        url += encode_asset_path(file.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return url;
        start = slash + 1;
    }
}

// The transfer into the ".part" file: each piece of the body is written as it arrives and
// reported, so that the file holds all that was received whenever the process ends. Bytes past
// the package's size are not taken.
class PartWriter {
  public:
    PartWriter(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size,
               const DownloadProgress& progress)
        : m_path(path), m_offset(offset), m_size(size), m_progress(progress) {}

    // At the answer's head: a 206 continues at the offset, anything else starts from 0.
    bool open(long status) {
        m_answered = true;
        auto fd = open_plain_file(m_path, O_WRONLY | O_CREAT);
        if (!fd)
            return fail(std::move(fd).error());
        m_fd = std::move(*fd);
        if (status == 206) {
            if (::lseek(m_fd.get(), static_cast<off_t>(m_offset), SEEK_SET) < 0)
                return fail(os_error(errno));
        } else {
            if (retry_interrupted([&] { return ::ftruncate(m_fd.get(), 0); }) < 0)
                return fail(os_error(errno));
            m_offset = 0;
        }
        report();
        return true;
    }

    bool take(std::string_view chunk) {
        std::size_t piece = std::min<std::uint64_t>(chunk.size(), m_size - m_offset);
        if (piece > 0) {
            if (!write_all(m_fd.get(), chunk.substr(0, piece)))
                return fail(os_error(errno));
            m_offset += piece;
            report();
        }
        // Stop the transfer at the size: bytes beyond it are not ours to take.
        return m_offset < m_size;
    }

    // While the transfer waits: the same amount again, so that a caller holding reports back
    // can send the last one without waiting for more bytes.
    void tick() {
        if (m_answered && !m_error)
            report();
    }

    // Flushes the file to the disk and closes it.
    Result<> finish() {
        if (m_error)
            return std::unexpected(*m_error);
        if (retry_interrupted([&] { return ::fsync(m_fd.get()); }) < 0 || m_fd.close() < 0)
            return std::unexpected(os_error(errno));
        return {};
    }

    bool answered() const { return m_answered; }
    bool failed() const { return m_error.has_value(); }
    bool complete() const { return m_offset == m_size; }

  private:
    void report() {
        if (m_progress)
            m_progress(m_offset, m_size);
    }

    bool fail(Error error) {
        m_error = std::move(error);
        return false;
    }

    const std::filesystem::path& m_path;
    std::uint64_t m_offset;
    std::uint64_t m_size;
    const DownloadProgress& m_progress;
    UniqueFd m_fd;
    bool m_answered = false;
    std::optional<Error> m_error;
};

// Fetches the missing part of the package into `part`, which is `offset` bytes long.
Result<> fetch_part(const UpdateClient& client, const UpdateAsset& asset, const std::filesystem::path& part,
                    std::uint64_t offset, const DownloadProgress& progress) {
    PartWriter writer(part, offset, asset.size, progress);
    auto on_head = [&](long status, const HttpHeaders&) { return writer.open(status); };
    auto on_data = [&](std::string_view chunk) { return writer.take(chunk); };
    auto on_tick = [&] { writer.tick(); };
    auto response =
        client.agent.get_stream(asset_url(client, asset.file), {},
                                offset > 0 ? std::optional(offset) : std::nullopt, on_head, on_data, on_tick);
    if (!writer.answered()) {
        // A part as long as the package, kept from a run that ended before its digest was
        // checked, is beyond the end of the file for many servers: check what is there.
        if (!response && response.error().is_status() && response.error().status == 416 &&
            offset == asset.size)
            return {};
        return make_error("The download didn't start ({})",
                          response ? "no answer" : response.error().message);
    }
    if (writer.failed())
        return writer.finish();
    if (!response && !writer.complete()) {
        (void)writer.finish(); // keep what arrived for the next attempt
        return std::unexpected(Error{INTERRUPTED});
    }
    TRY(writer.finish());
    if (!writer.complete())
        return std::unexpected(Error{INTERRUPTED});
    return {};
}

} // namespace

// Reads the open file from its start.
static Result<std::string> fd_sha512(int fd) {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return make_error("cannot start a SHA-512 digest");
    std::vector<unsigned char> buffer(BUFFER_SIZE);
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0)
            return std::unexpected(os_error(errno));
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        at += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string text(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    return text;
}

Result<std::string> file_sha512(const std::filesystem::path& path) {
    return fd_sha512(TRY(open_plain_file(path, O_RDONLY)).get());
}

Result<std::filesystem::path> download_update(const UpdateClient& client, const UpdateAsset& asset,
                                              const std::filesystem::path& folder,
                                              const DownloadProgress& progress) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(os_error(error));

    std::string name = asset.file.substr(asset.file.rfind('/') + 1);
    std::filesystem::path final_path = folder / name;
    if (TRY(plain_file_size(final_path)) && TRY(file_sha512(final_path)) == asset.sha512)
        return final_path;

    std::filesystem::path part = folder / (name + ".part");
    std::uint64_t offset = TRY(plain_file_size(part)).value_or(0);
    if (offset > asset.size) {
        if (::unlink(part.c_str()) < 0)
            return std::unexpected(os_error(errno));
        offset = 0;
    }

    TRY(fetch_part(client, asset, part, offset, progress));

    // Hashed and renamed as the file just written: whatever takes its name in the meantime is
    // neither checked nor moved.
    UniqueFd written = TRY(open_plain_file(part, O_RDONLY));
    if (TRY(fd_sha512(written.get())) != asset.sha512) {
        if (::unlink(part.c_str()) < 0)
            return std::unexpected(os_error(errno));
        return make_error("The downloaded update is damaged and was deleted");
    }
    if (!is_same_file(written.get(), part))
        return make_error("{} was replaced while it was checked", part.string());
    if (::rename(part.c_str(), final_path.c_str()) < 0)
        return std::unexpected(os_error(errno));
    return final_path;
}

} // namespace tarnwick::core::update
