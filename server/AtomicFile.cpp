/*
 * Replaces a file so that readers see either the old bytes or the new ones. The text goes to a
 * uniquely named temporary beside the target, is written in full and flushed, then renamed over
 * the target, and the folder is flushed last. A failure before the rename removes the temporary
 * and reports the path with the system message.
 */
#include "server/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quarnet {

namespace {

// Loops because write may store only part of the buffer; EINTR retries, and any other error
// returns false with errno kept for the caller.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool ReplaceFileAtomically(const std::filesystem::path& file, const std::string& text, mode_t newMode,
                           std::string* error) {
    // Shared by all calls and threads, so one process never tries the same name twice; the pid
    // keeps processes apart.
    static std::atomic<unsigned> counter{0};
    auto fail = [&](const std::filesystem::path& where, int err) {
        if (error) *error = where.string() + ": " + std::system_category().message(err);
        return false;
    };
    std::filesystem::path temp;
    int fd = -1;
    // The temporary sits in the same folder: rename is atomic only within one file system.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = file;
        temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
        if (fd < 0 && errno != EEXIST) return fail(file, errno);
    }
    if (fd < 0) return fail(file, EEXIST);
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);   // keep the admin's mode
    int err = 0;
    // errno is saved at once, before close can change it.
    if (!writeAll(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(file, err);
    }
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);   // makes the rename itself survive a power cut
        ::close(dirFd);
    }
    return true;
}

}  // namespace quarnet
