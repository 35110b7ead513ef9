/*
 * Gives each test its own image file in a randomly named temporary folder and lets it plant or
 * inspect bytes there. Every read and write opens the file afresh by path, so the object holds no
 * open stream between calls. Constructor, read and write throw on failure, while size reports 0
 * and the destructor stays silent.
 */
#include "support/image.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

// Portable file handling (Linux and Windows alike): a private folder in the
// system's temporary directory, the image opened in binary mode. Paths use
// "/" on both (Windows takes it), as the tests build paths with it.
TempImage::TempImage(uint64_t size, const std::string &name)
{
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        throw std::runtime_error("no temporary directory");
    std::random_device seed;
    std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
    for (int attempt = 0; dir_.empty(); attempt++) {
        if (attempt == 100)
            throw std::runtime_error("cannot make a temporary folder in " + tmp.u8string());
        const fs::path dir = tmp / ("holvik-test-" + std::to_string(rng() % 1000000000000ull));
        // create_directory returns false for a name that already exists, so dir_ stays empty and
        // another name is drawn; a folder made by someone else is never adopted, nor later deleted
        // by the destructor.
        if (fs::create_directory(dir, ec))
            dir_ = dir.generic_u8string();
    }
    path_ = (fs::u8path(dir_) / fs::u8path(name)).generic_u8string();
    {
        std::ofstream create(fs::u8path(path_), std::ios::binary | std::ios::trunc);
        if (!create)
            throw std::runtime_error("cannot create " + path_);
    }
    // Growing the empty file makes it read as zeros without writing them. The block above has
    // already closed its stream.
    fs::resize_file(fs::u8path(path_), size, ec);
    if (ec)
        throw std::runtime_error("cannot size " + path_ + ": " + ec.message());
}

TempImage::~TempImage()
{
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    fs::remove_all(fs::u8path(dir_), ec);
}

uint64_t TempImage::size() const
{
    std::error_code ec;
    const uintmax_t n = fs::file_size(fs::u8path(path_), ec);
    return ec ? 0 : uint64_t(n);
}

std::vector<uint8_t> TempImage::read(uint64_t pos, size_t length) const
{
    std::vector<uint8_t> out(length);
    std::ifstream in(fs::u8path(path_), std::ios::binary);
    in.seekg(std::streamoff(pos));
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(length));
    // A range reaching past the end of the image throws instead of returning a partly filled
    // vector.
    if (!in || size_t(in.gcount()) != length)
        throw std::runtime_error("cannot read " + path_);
    return out;
}

void TempImage::write(uint64_t pos, const std::vector<uint8_t> &bytes) const
{
    write(pos, bytes.data(), bytes.size());
}

void TempImage::write(uint64_t pos, const void *bytes, size_t length) const
{
    // Opening with in as well as out keeps the existing content; out alone would truncate the
    // image.
    std::fstream out(fs::u8path(path_), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(pos));
    out.write(static_cast<const char *>(bytes), std::streamsize(length));
    out.flush();
    if (!out)
        throw std::runtime_error("cannot write " + path_);
}

std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> out(length);
    // The added 1 gives seed 0 a nonzero start, since the shifts and xors below would turn a zero
    // state into zeros forever. Seed 0 starts at 1, steps to 0x42021 and yields 0x21 as its first
    // byte.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}
