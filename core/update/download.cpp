#include "core/update/download.h"

#include "core/text_file.h"
#include "core/unique_fd.h"
#include "core/update/os_error.h"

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

// The transfer into the ".part" file: the body goes through one buffer that is written out when
// full and once more when the body ends, and stops being taken at the package's size.
class PartWriter {
  public:
    PartWriter(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size,
               const DownloadProgress& progress)
        : m_path(path), m_offset(offset), m_size(size), m_progress(progress), m_buffer(BUFFER_SIZE) {}

    // At the answer's head: a 206 continues at the offset, anything else starts from 0.
    bool open(long status) {
        m_answered = true;
        m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!m_fd)
            return fail();
        if (status == 206) {
            if (::lseek(m_fd.get(), static_cast<off_t>(m_offset), SEEK_SET) < 0)
                return fail();
        } else {
            if (retry_interrupted([&] { return ::ftruncate(m_fd.get(), 0); }) < 0)
                return fail();
            m_offset = 0;
        }
        report();
        return true;
    }

    bool take(std::string_view chunk) {
        while (!chunk.empty() && present() < m_size) {
            std::size_t room = std::min<std::uint64_t>(m_buffer.size() - m_used, m_size - present());
            std::size_t piece = std::min(room, chunk.size());
            std::copy_n(chunk.data(), piece, m_buffer.data() + m_used);
            m_used += piece;
            chunk.remove_prefix(piece);
            if (m_used == m_buffer.size() && !write_out())
                return false;
        }
        // Stop the transfer at the size: bytes beyond it are not ours to take.
        return present() < m_size;
    }

    // Writes what the buffer still holds, flushes the file to the disk and closes it.
    Result<> finish() {
        if (m_error)
            return std::unexpected(*m_error);
        if (!write_out())
            return std::unexpected(*m_error);
        if (retry_interrupted([&] { return ::fsync(m_fd.get()); }) < 0 || m_fd.close() < 0)
            return std::unexpected(os_error(errno));
        return {};
    }

    bool answered() const { return m_answered; }
    bool failed() const { return m_error.has_value(); }
    bool complete() const { return present() == m_size; }
    std::uint64_t offset() const { return m_offset; }

  private:
    std::uint64_t present() const { return m_offset + m_used; }

    bool write_out() {
        if (m_used == 0)
            return true;
        if (!write_all(m_fd.get(), {m_buffer.data(), m_used}))
            return fail();
        m_offset += m_used;
        m_used = 0;
        report();
        return true;
    }

    void report() {
        if (m_progress)
            m_progress(m_offset, m_size);
    }

    bool fail() {
        m_error = os_error(errno);
        return false;
    }

    const std::filesystem::path& m_path;
    std::uint64_t m_offset;
    std::uint64_t m_size;
    const DownloadProgress& m_progress;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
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
    auto response =
        client.agent.get_stream(asset_url(client, asset.file), {},
                                offset > 0 ? std::optional(offset) : std::nullopt, on_head, on_data);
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

Result<std::string> file_sha512(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(os_error(errno));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return make_error("cannot start a SHA-512 digest");
    std::vector<unsigned char> buffer(BUFFER_SIZE);
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0)
            return std::unexpected(os_error(errno));
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string text(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    return text;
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
    struct stat info;
    if (::stat(final_path.c_str(), &info) == 0 && TRY(file_sha512(final_path)) == asset.sha512)
        return final_path;

    std::filesystem::path part = folder / (name + ".part");
    std::uint64_t offset = 0;
    if (::stat(part.c_str(), &info) == 0) {
        offset = static_cast<std::uint64_t>(info.st_size);
        if (offset > asset.size) {
            if (::unlink(part.c_str()) < 0)
                return std::unexpected(os_error(errno));
            offset = 0;
        }
    }

    TRY(fetch_part(client, asset, part, offset, progress));

    if (TRY(file_sha512(part)) != asset.sha512) {
        if (::unlink(part.c_str()) < 0)
            return std::unexpected(os_error(errno));
        return make_error("The downloaded update is damaged and was deleted");
    }
    if (::rename(part.c_str(), final_path.c_str()) < 0)
        return std::unexpected(os_error(errno));
    return final_path;
}

} // namespace tarnwick::core::update
