// Image files for tests: a fresh sparse file in a private temporary folder,
// removed with the object, and helpers to read and write its bytes directly
// (bypassing the library) to plant or inspect what is on the "medium".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TempImage {
public:
    explicit TempImage(uint64_t size, const std::string &name = "card.img");
    ~TempImage();
    TempImage(const TempImage &) = delete;
    TempImage &operator=(const TempImage &) = delete;

    const std::string &path() const { return path_; }
    const char *c_path() const { return path_.c_str(); }
    const std::string &dir() const { return dir_; }
    uint64_t size() const;

    std::vector<uint8_t> read(uint64_t pos, size_t length) const;
    void write(uint64_t pos, const std::vector<uint8_t> &bytes) const;
    void write(uint64_t pos, const void *bytes, size_t length) const;
    // The whole image, for before/after comparisons.
    std::vector<uint8_t> snapshot() const { return read(0, size_t(size())); }
    void restore(const std::vector<uint8_t> &bytes) const { write(0, bytes); }

private:
    std::string dir_;
    std::string path_;
};

// Bytes of a deterministic pattern, different for each seed.
std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed);
