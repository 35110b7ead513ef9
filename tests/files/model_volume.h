// The volume side of the model-based test: a fresh normal volume or card
// for each sequence, each operation run through the library's public API,
// and the comparisons of the volume with the model, through the library
// after each step and through the independent readers at the end.
#pragma once
#include "model_predict.h"

#include "fs/fs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace holvik_model {

// Where the images live: HOLVIK_MODEL_TMPDIR, else /dev/shm when it has
// room, else TMPDIR or /tmp. A sequence flushes the device thousands of
// times and tests no durability (the power-cut tests do): on a disk the
// flushes alone would take minutes.
std::string image_base();
// True when the images live in memory (tmpfs), where a flush costs nothing.
bool images_in_memory();

// An image file in a private folder, removed with the object: empty, or a
// copy of another image, its holes kept.
class ModelImage {
public:
    explicit ModelImage(uint64_t size, const std::string &copy_of = "");
    ~ModelImage();
    ModelImage(const ModelImage &) = delete;
    ModelImage &operator=(const ModelImage &) = delete;
    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
    bool ok_ = false;
};

// A volume under test and how to mount it: a normal volume made by
// fs_format and mounted with flags 0, or a pre-formatted card mounted with
// the card's flags. Every volume of a kind starts as a copy of one made once.
class Volume {
public:
    explicit Volume(bool card);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    bool card() const { return card_; }
    fs_result made() const { return made_; }
    fs_volume *vol() { return &vol_; }
    const std::string &path() const { return path_; }
    uint32_t start() const { return start_; }
    fs_result mount(uint32_t extra = 0);
    uint32_t group() const; // bytes per group, once mounted
    // The image as mtools names it: the card's volume starts 1 MiB in.
    std::string mtools_image() const;
    // The model of the volume as it was made.
    void initial_model(Model *m) const;

private:
    bool card_;
    ModelImage img_;
    std::string path_;
    fs_volume vol_;
    uint32_t start_ = 0;
    uint32_t flags_ = 0;
    fs_result made_ = FS_DEVICE;
};

// Runs the operation on the volume; the outcome in the model's words. A
// Read's bytes go to read_back.
std::string execute(Volume &v, const Op &op, std::vector<uint8_t> *read_back);

// What the comparisons looked at, for the figures.
struct CheckCounts {
    uint64_t listings = 0, files = 0, bytes = 0, trees = 0;
};

// The volume compared with the model through the library; each comparison
// returns what differs, or "" when nothing does.
class Checker {
public:
    Checker(Volume &v, Model &m, CheckCounts &counts) : v_(v), m_(m), counts_(counts) {}

    // The directory's listing: on a card in directory order with its count
    // of placeholders, elsewhere as a set (where a set goes is the
    // library's choice).
    std::string directory(ModelDir *dir);
    // The file's length by fs_stat and its bytes by a read-only handle.
    std::string file(const std::string &path, const ModelEntry &entry);
    // Every directory's listing and every file's bytes.
    std::string tree(ModelDir *dir);
    // What an operation touched, for each of its paths: the directory of
    // the last component and what it names; for a walk that failed, the
    // directory where it stopped and the entry it could not pass.
    std::string touched(const Op &op);
    // Bytes against the model's, where the model knows them.
    static std::string compare_bytes(const std::string &what, const std::vector<uint8_t> &got,
                                     const std::vector<uint8_t> &want, const std::vector<uint8_t> &known);

private:
    // A directory's listing and what name is in it: a file's bytes, a
    // directory's listing.
    std::string around(ModelDir *dir, const std::string &name);

    Volume &v_;
    Model &m_;
    CheckCounts &counts_;
};

// The unmounted image read by the independent checker, mdir, mtype and, on
// a normal volume, fsck.fat; peer_files counts the files mtype read.
std::string peer_checks(Volume &v, Model &m, uint64_t *peer_files);

} // namespace holvik_model
