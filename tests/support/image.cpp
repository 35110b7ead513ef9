#include "support/image.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

TempImage::TempImage(uint64_t size, const std::string &name)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/holvik-test-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    path_ = dir_ + "/" + name;
    int fd = open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0)
        throw std::runtime_error("cannot create " + path_);
    close(fd);
}

TempImage::~TempImage()
{
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

uint64_t TempImage::size() const
{
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::vector<uint8_t> TempImage::read(uint64_t pos, size_t length) const
{
    std::vector<uint8_t> out(length);
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, out.data(), length, off_t(pos)) != ssize_t(length)) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot read " + path_);
    }
    close(fd);
    return out;
}

void TempImage::write(uint64_t pos, const std::vector<uint8_t> &bytes) const
{
    write(pos, bytes.data(), bytes.size());
}

void TempImage::write(uint64_t pos, const void *bytes, size_t length) const
{
    int fd = open(path_.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, bytes, length, off_t(pos)) != ssize_t(length)) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot write " + path_);
    }
    close(fd);
}

std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> out(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}
