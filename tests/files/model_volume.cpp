// The volume side of the model-based test: making the volumes, running the
// operations through the public API, and comparing the volume with the
// model, through the library and through the independent readers.
#include "model_volume.h"

#include "support/file_bytes.h"
#include "support/peers.h"
#include "support/preformatted_card.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace holvik_model {

namespace {

// mtools reads FAT32 only with at least 65525 clusters: 64 MiB of 512-byte
// clusters, on both kinds of volume.
constexpr uint64_t VOLUME_IMAGE = 64 * MiB;

// Placeholders a card is made with beyond the factory's SYSTEM: in DATA and
// DATA/SUB of several sizes (in groups), written full before they were
// retired so that stale bytes show; EMPTY holds none.
const uint32_t DATA_PLACEHOLDERS[] = {1, 3, 1, 4, 2, 1};
const uint32_t SUB_PLACEHOLDERS[] = {2, 1};
// make_card builds the image from these numbers and Volume::initial_model describes it from the
// same ones, so a change here or in the two arrays above moves the card and its model together.
constexpr uint32_t SYSTEM_PLACEHOLDERS = 12;
constexpr uint32_t SYSTEM_GROUPS_EACH = 2;

// Retired placeholders in dir, made the factory's way on a normal mount: all
// created and filled first, then all retired.
fs_result make_placeholders(fs_volume *vol, const std::string &dir, const std::string &prefix,
                            const std::vector<uint32_t> &groups, uint32_t group)
{
    // Each file is written with a whole number of groups: an entry of 3 gives 3 * group bytes, so
    // it owns exactly three full groups when it is retired. The seed differs per index, which
    // keeps the stale bytes of one placeholder apart from those of the next.
    fs_result r;
    for (size_t i = 0; i < groups.size(); i++) {
        const std::string path = dir + "/" + prefix + std::to_string(i);
        fs_file f;
        if ((r = fs_open(vol, path.c_str(), FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, &f)) != FS_SUCCESS)
            return r;
        const std::vector<uint8_t> bytes = pattern_bytes(groups[i] * group, 0x5000 + uint32_t(i));
        r = fs_write(&f, bytes.data(), uint32_t(bytes.size()));
        // The handle is closed even when the write failed. The write's error is the one returned;
        // the result of the close is looked at only after a good write.
        const fs_result closed = fs_close(&f);
        if (r != FS_SUCCESS || (r = closed) != FS_SUCCESS)
            return r;
    }
    // The names are rebuilt from the index, so this pass must form them exactly as the creating
    // pass did.
    for (size_t i = 0; i < groups.size(); i++)
        if ((r = fs_retire(vol, (dir + "/" + prefix + std::to_string(i)).c_str())) != FS_SUCCESS)
            return r;
    return FS_SUCCESS;
}

// The factory's card, and beyond its SYSTEM the directories DATA, DATA/SUB
// and EMPTY, made like the factory's placeholders: on a normal mount with
// the card's fixed 8-slot sets.
fs_result make_card(const std::string &path)
{
    PreformattedCardParams params;
    params.image_size = VOLUME_IMAGE;
    params.placeholders = SYSTEM_PLACEHOLDERS;
    params.groups_each = SYSTEM_GROUPS_EACH;
    fs_result r = preformatted_card_make(path, params);
    fs_volume vol;
    if (r != FS_SUCCESS ||
        (r = fs_mount(&vol, path.c_str(), PREFORMATTED_START_SECTOR, BLKDEV_ALL_SECTORS, FS_MOUNT_FIXED_SETS)) !=
            FS_SUCCESS)
        return r;
    const fs_volume_info *i = fs_get_volume_info(&vol);
    // Bytes per group, the unit the placeholder sizes are multiplied by; it can be read only after
    // the mount above succeeded.
    const uint32_t g = i->bytes_per_sector * i->sectors_per_cluster * i->clusters_per_group;
    const std::vector<uint32_t> data(std::begin(DATA_PLACEHOLDERS), std::end(DATA_PLACEHOLDERS));
    const std::vector<uint32_t> sub(std::begin(SUB_PLACEHOLDERS), std::end(SUB_PLACEHOLDERS));
    // The order of creation is the order in the directory: SUB is made before D0 to D5, and EMPTY
    // comes last in the root. Volume::initial_model adds its entries in this same order, and
    // Checker::directory compares a card in order, so the two sequences must change together. The
    // first failure skips the remaining steps.
    if ((r = fs_mkdir(&vol, "DATA")) == FS_SUCCESS && (r = fs_mkdir(&vol, "DATA/SUB")) == FS_SUCCESS &&
        (r = make_placeholders(&vol, "DATA", "D", data, g)) == FS_SUCCESS &&
        (r = make_placeholders(&vol, "DATA/SUB", "S", sub, g)) == FS_SUCCESS)
        r = fs_mkdir(&vol, "EMPTY");
    // Reached after a failed step too, so the volume does not stay mounted; the earlier error then
    // takes precedence over the result of the unmount.
    const fs_result unmounted = fs_unmount(&vol);
    return r != FS_SUCCESS ? r : unmounted;
}

// The image every volume of the kind is copied from; empty when it could
// not be made.
const std::string &pristine(bool card)
{
    // Built once, on the first call, and both kinds at that time whichever is asked for. The
    // images are static so that their folders last until the program ends; the two paths below are
    // initialized after them because they point at these files.
    static ModelImage plain(VOLUME_IMAGE), preformatted(VOLUME_IMAGE);
    static const std::string plain_path =
        plain.ok() && fs_format(plain.path().c_str(), 0, BLKDEV_ALL_SECTORS, nullptr, 0) == FS_SUCCESS ? plain.path()
                                                                                                      : "";
    static const std::string card_path =
        preformatted.ok() && make_card(preformatted.path()) == FS_SUCCESS ? preformatted.path() : "";
    // The empty string is the sign of failure. A ModelImage given it as its source makes a blank
    // image without complaint, so Volume's constructor has to test for it separately.
    return card ? card_path : plain_path;
}

// The data regions of the source, hole by hole.
bool copy_data(const std::string &from, int to)
{
    // The target must already have its full length: only data regions are written, and what is
    // skipped stays a hole that reads as zeros. Both sides use explicit offsets, so a byte keeps
    // its position and no file offset has to be kept in step.
    const int in = open(from.c_str(), O_RDONLY);
    if (in < 0)
        return false;
    bool ok = true;
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    while (ok) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0)
            break; // no data after at
        // The end of the file counts as a hole, so a data region that runs to the end still gets
        // an upper bound here.
        const off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t pos = data; ok && pos < hole;) {
            // At most 1 MiB at a time: a region of 2.5 MiB takes reads of 1, 1 and 0.5 MiB. A read
            // of nothing before the hole, or a write shorter than the read, fails the whole copy.
            const ssize_t n = pread(in, buf.data(), size_t(std::min<off_t>(hole - pos, off_t(buf.size()))), pos);
            ok = n > 0 && pwrite(to, buf.data(), size_t(n), pos) == n;
            pos += n;
        }
        at = hole;
    }
    close(in);
    return ok;
}

// The content is made once and cut at the piece boundaries, so the pieces joined together are the
// same bytes whatever their number. Each write's result goes into the outcome, and closing the
// handle stays with the caller.
void write_pieces(fs_file *f, const Op &op, Outcome *o)
{
    const std::vector<uint8_t> data = content(op);
    for (uint32_t i = 0; i < op.pieces; i++) {
        const uint32_t a = piece_start(op, i), b = piece_start(op, i + 1);
        // An empty piece makes no call and leaves no entry in the outcome, so the text counts only
        // writes that carried bytes.
        if (a == b)
            continue;
        const fs_result r = fs_write(f, data.data() + a, b - a);
        o->add("write", r);
        if (r != FS_SUCCESS)
            return;
    }
}

// One line of a listing, in a form that both the library's fs_readdir and the model can fill, so
// that a whole listing compares with a single vector comparison.
struct Listed {
    std::string name;
    uint32_t attr;
    uint32_t size;
    bool operator==(const Listed &o) const { return name == o.name && attr == o.attr && size == o.size; }
};

std::string hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// One indented line per entry for the fault messages; an empty listing gets a line of its own so
// that it can be told from missing text.
std::string listing_text(const std::vector<Listed> &l)
{
    std::string s;
    for (const Listed &e : l)
        s += "  " + quoted(e.name) + " attr " + hex(e.attr) + " length " + std::to_string(e.size) + "\n";
    return s.empty() ? "  (nothing)\n" : s;
}

// FAT attribute bits: 0x10 directory, 0x20 archive, 0x01 read-only. A file is 0x20, or 0x21 when
// read-only; a directory is plain 0x10, whatever its read_only says.
uint32_t model_attr(const ModelEntry &e)
{
    return e.kind == ModelEntry::DIR ? 0x10u : 0x20u | (e.read_only ? 0x01u : 0u);
}

// The size of a directory is set to 0 on both sides, in model_peer_view and in parse_mdir, so that
// equality can compare both fields without a special case.
struct PeerEntry {
    bool dir;
    uint32_t size;
    bool operator==(const PeerEntry &o) const { return dir == o.dir && size == o.size; }
};

// The tree as the peers see it: every path with its kind and length, and
// the files among them.
void model_peer_view(ModelDir *dir, std::map<std::string, PeerEntry> *out,
                     std::map<std::string, const ModelEntry *> *files)
{
    // The files map holds pointers into the model's own entries, so the model must not change
    // while the caller uses it. Paths are full from the root, and entries that are not live are
    // left out along with anything below them.
    const std::string path = model_dir_path(dir);
    for (const ModelEntry &e : dir->entries) {
        if (!e.live())
            continue;
        const std::string child = model_join(path, e.name);
        (*out)[child] = {e.kind == ModelEntry::DIR, e.kind == ModelEntry::FILE ? e.size() : 0};
        if (e.kind == ModelEntry::DIR)
            model_peer_view(e.dir.get(), out, files);
        else
            (*files)[child] = &e;
    }
}

// `mdir -/ -a` parsed: "Directory for ::/path" starts a directory; an entry
// line is the short name, its extension, the length or <DIR>, the date, the
// time and the long name.
bool parse_mdir(const std::string &output, std::map<std::string, PeerEntry> *out, std::string *fault)
{
    std::istringstream lines(output);
    std::string line, dir;
    bool in_dir = false;
    while (std::getline(lines, line)) {
        const std::string header = "Directory for ::/";
        if (line.compare(0, header.size(), header) == 0) {
            // The root's header leaves an empty directory name, and "Directory for ::/DATA/SUB"
            // leaves "DATA/SUB": the same form, without a leading slash, that the model's paths
            // are compared in.
            dir = line.substr(header.size());
            in_dir = true;
            continue;
        }
        // Text before the first header, lines too short for an entry and lines that begin with a
        // space, such as the totals, hold no entry.
        if (!in_dir || line.size() < 24 || line[0] == ' ')
            continue;
        // The date token, yyyy-mm-dd, follows the length column.
        size_t date = line.find_first_of("0123456789", 13);
        // The length is made of digits too, so a digit alone proves nothing: the dashes 4 and 7
        // places on tell the date. For "1000 yyyy-mm-dd" the search tries each digit of the
        // length, finds no dash in the right places and moves on. The size test comes first and
        // keeps the two lookups inside the line.
        while (date != std::string::npos &&
               !(date + 10 <= line.size() && line[date + 4] == '-' && line[date + 7] == '-'))
            date = line.find_first_of("0123456789", date + 1);
        if (date == std::string::npos) {
            *fault = "mdir line without a date: " + line;
            return false;
        }
        // Column 13 is past the short name: 8 characters, a space, 3 of extension and a space.
        // What lies between there and the date is the length or <DIR>, so digits in a short name
        // are not taken for a length.
        const std::string size_field = line.substr(13, date - 13);
        const size_t time = line.find_first_not_of(' ', date + 10);
        const size_t time_end = time == std::string::npos ? std::string::npos : line.find(' ', time);
        // The long name starts exactly two characters after the end of the time. Taking a fixed
        // distance instead of skipping blanks keeps spaces that belong to the name.
        std::string name = time_end == std::string::npos || time_end + 2 > line.size() ? "" : line.substr(time_end + 2);
        if (name.empty()) {
            // No long name: the short name stands (only "." and "..").
            name = line.substr(0, 8);
            name.erase(name.find_last_not_of(' ') + 1);
        }
        if (name == "." || name == "..")
            continue;
        const bool is_dir = size_field.find("<DIR>") != std::string::npos;
        (*out)[model_join(dir, name)] = {is_dir, is_dir ? 0u : uint32_t(strtoul(size_field.c_str(), nullptr, 10))};
    }
    return true;
}

// What fsck.fat -n reports on a normal volume beyond what this format
// always shows it, checked where it can be:
// - "File size is N bytes, cluster chain length is > M bytes" (then
//   "Truncating file"): files own whole groups, and a file emptied on open
//   keeps its groups; N must be the model's length of the file named on the
//   line before.
// - "Reclaimed N unused clusters", "Free cluster summary wrong (A vs. ...)",
//   "Auto-correcting.": free clusters are linked into the free chain where
//   FAT32 marks them 0, and fsck.fat takes that chain for clusters nobody
//   owns. N must equal A, the free count of FSInfo: more would be clusters
//   neither free nor owned.
// - The banner and the closing lines.
// Anything else (shared clusters, a chain shorter than its file, bad
// entries) is a fault.
std::string fsck_faults(const std::string &output, const std::map<std::string, PeerEntry> &model)
{
    // Beginnings of lines that are accepted whatever follows them; the lines with numbers worth
    // checking are parsed further down.
    static const char *const known[] = {"fsck.fat ", "Auto-correcting.", "Leaving filesystem unchanged.",
                                        "Truncating file to "};
    std::istringstream lines(output);
    std::string line, faults, named;
    unsigned long reclaimed = 0, free_count = 0, really = 0;
    bool saw_reclaimed = false, saw_summary = false;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        const std::string text = line.substr(start);
        // A path at the very start of a line names the file that the indented lines after it speak
        // of. Its slash is dropped because the keys of the model's map have none.
        if (start == 0 && text[0] == '/') {
            named = text.substr(1);
            continue;
        }
        bool benign = false;
        for (const char *k : known)
            benign = benign || text.compare(0, strlen(k), k) == 0;
        unsigned long size = 0, chain = 0;
        // Accepted only when the length agrees. After "/DATA/A", a reported size of 700 passes if
        // the model has DATA/A as a file of 700 bytes; another length, an unknown path or a
        // directory makes it a fault. The chain's length is parsed but not judged.
        if (sscanf(text.c_str(), "File size is %lu bytes, cluster chain length is > %lu bytes.", &size, &chain) == 2) {
            auto it = model.find(named);
            benign = it != model.end() && !it->second.dir && it->second.size == size;
        }
        if (sscanf(text.c_str(), "Reclaimed %lu unused clusters", &reclaimed) == 1)
            benign = saw_reclaimed = true;
        if (sscanf(text.c_str(), "Free cluster summary wrong (%lu vs. really %lu)", &free_count, &really) == 2)
            benign = saw_summary = true;
        // The summary line names the image: "IMAGE: N files, A/B clusters".
        if (text.find(" files, ") != std::string::npos && text.find(" clusters") != std::string::npos)
            benign = true;
        if (!benign)
            faults += (named.empty() ? "" : "/" + named + ": ") + text + "\n";
    }
    // The two messages must come together and with equal numbers. With neither, both counts are
    // still 0 and the test passes. With 120 reclaimed and 118 in the summary, two clusters are
    // neither free nor owned, and that is reported.
    if (saw_reclaimed != saw_summary || reclaimed != free_count)
        faults += "fsck.fat reclaims " + std::to_string(reclaimed) + " clusters where FSInfo counts " +
                  std::to_string(free_count) + " free\n";
    return faults;
}

} // namespace

std::string image_base()
{
    // The variable wins outright: neither the room nor the access rights of its folder are looked
    // at here.
    if (const char *dir = getenv("HOLVIK_MODEL_TMPDIR"))
        return dir;
    struct statvfs fs;
    // Four images' worth, 256 MiB, must be free to ordinary users, and the folder writable;
    // otherwise the choice falls through to the temporary folders, where an empty TMPDIR counts as
    // unset.
    if (access("/dev/shm", W_OK) == 0 && statvfs("/dev/shm", &fs) == 0 &&
        uint64_t(fs.f_bavail) * fs.f_frsize >= 4 * VOLUME_IMAGE)
        return "/dev/shm";
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

bool images_in_memory()
{
    struct statfs fs;
    // Asks the file system itself rather than going by the path, so a HOLVIK_MODEL_TMPDIR on tmpfs
    // counts as well. A failed call answers false.
    return statfs(image_base().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

ModelImage::ModelImage(uint64_t size, const std::string &copy_of)
{
    std::string dir = image_base() + "/holvik-model-XXXXXX";
    // mkdtemp writes the final name over the X's in place. dir_ is set only after it succeeded, so
    // the destructor removes a folder only if this object made it; on failure ok_ stays false.
    if (!mkdtemp(dir.data()))
        return;
    dir_ = dir;
    path_ = dir + "/volume.img";
    const int fd = open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    // The length is set before the copy because copy_data writes data regions alone. Without a
    // source the image stays one large hole that reads as zeros.
    ok_ = fd >= 0 && ftruncate(fd, off_t(size)) == 0 && (copy_of.empty() || copy_data(copy_of, fd));
    if (fd >= 0)
        close(fd);
}

ModelImage::~ModelImage()
{
    // The whole folder goes, with the ".mtype" folder that peer_checks makes beside the image. The
    // result is tested and then dropped, since a destructor has no one to report it to.
    if (!dir_.empty() && system(("rm -rf " + shell_quote(dir_)).c_str()) != 0) {
    }
}

// The members are initialized in the order they are declared, so img_ exists before path_ takes
// its name from it. The constructor does not mount; a caller looks at made() first and then calls
// mount().
Volume::Volume(bool card) : card_(card), img_(VOLUME_IMAGE, pristine(card)), path_(img_.path())
{
    start_ = card ? PREFORMATTED_START_SECTOR : 0;
    flags_ = card ? PreformattedCard::CARD_FLAGS : 0;
    // Both tests are needed: if the pristine image could not be made, img_ is a blank file whose
    // ok() is still true.
    made_ = img_.ok() && !pristine(card).empty() ? FS_SUCCESS : FS_DEVICE;
}

Volume::~Volume()
{
    // The body runs before the members are destroyed, so the volume lets go of the image before
    // img_ deletes it.
    if (fs_is_mounted(&vol_))
        fs_unmount(&vol_);
}

fs_result Volume::mount(uint32_t extra)
{
    // The extra flags are added to those of the kind, so a card keeps its own flags on every
    // mount, including the one execute makes for a Remount.
    return fs_mount(&vol_, path_.c_str(), start_, BLKDEV_ALL_SECTORS, flags_ | extra);
}

uint32_t Volume::group() const
{
    const fs_volume_info *i = fs_get_volume_info(&vol_);
    return i->bytes_per_sector * i->sectors_per_cluster * i->clusters_per_group;
}

// The offset suffix is added before quoting, so that image and offset reach mtools as one shell
// word.
std::string Volume::mtools_image() const { return shell_quote(path_ + (card_ ? "@@1M" : "")); }

void Volume::initial_model(Model *m) const
{
    // A freshly formatted normal volume has an empty root, and so has the model as it is handed
    // in.
    if (!card_)
        return;
    // Entries are added in the order make_card and the factory created them, since a card's
    // listing is compared in directory order.
    ModelDir *system = add_model_dir(&m->root, PREFORMATTED_DIR);
    for (uint32_t i = 0; i < SYSTEM_PLACEHOLDERS; i++)
        add_model_placeholder(system, preformatted_placeholder_name(i), SYSTEM_GROUPS_EACH);
    ModelDir *data = add_model_dir(&m->root, "DATA");
    ModelDir *sub = add_model_dir(data, "SUB");
    for (size_t i = 0; i < std::size(DATA_PLACEHOLDERS); i++)
        add_model_placeholder(data, "D" + std::to_string(i), DATA_PLACEHOLDERS[i]);
    for (size_t i = 0; i < std::size(SUB_PLACEHOLDERS); i++)
        add_model_placeholder(sub, "S" + std::to_string(i), SUB_PLACEHOLDERS[i]);
    add_model_dir(&m->root, "EMPTY");
}

// Each API call adds its name and result to the outcome, so the text shows how far an operation
// got and not just whether it failed. A handle that was opened is closed on every path through the
// switch, and one that failed to open is not.
std::string execute(Volume &v, const Op &op, std::vector<uint8_t> *read_back)
{
    fs_volume *vol = v.vol();
    const char *path = op.path.c_str();
    Outcome o;
    fs_file f;
    fs_result r;
    switch (op.kind) {
    case OpKind::Mkdir:
        o.add("mkdir", fs_mkdir(vol, path));
        break;
    case OpKind::Create:
        // Mode 0 stands for the call without a handle, which writes no content; any other mode
        // goes through fs_open and the pieces.
        if (op.mode == 0) {
            o.add("create", fs_create(vol, path));
            break;
        }
        o.add("open", r = fs_open(vol, path, op.mode, &f));
        if (r != FS_SUCCESS)
            break;
        write_pieces(&f, op, &o);
        o.add("close", fs_close(&f));
        break;
    case OpKind::Write:
    case OpKind::Append:
        o.add("open", r = fs_open(vol, path, op.kind == OpKind::Append ? FS_OPEN_APPEND : 0, &f));
        if (r != FS_SUCCESS)
            break;
        // An append relies on its open flag for the position, so only a plain write seeks. After a
        // failed seek nothing is written, but the handle is still closed and both results are
        // recorded.
        if (op.kind == OpKind::Write) {
            o.add("seek", r = fs_seek(&f, op.offset));
            if (r != FS_SUCCESS) {
                o.add("close", fs_close(&f));
                break;
            }
        }
        write_pieces(&f, op, &o);
        o.add("close", fs_close(&f));
        break;
    case OpKind::Truncate:
        if (!op.handle) {
            o.add("truncate", fs_truncate(vol, path, op.length));
            break;
        }
        o.add("open", r = fs_open(vol, path, 0, &f));
        if (r != FS_SUCCESS)
            break;
        o.add("ftruncate", fs_ftruncate(&f, op.length));
        o.add("close", fs_close(&f));
        break;
    case OpKind::Remove:
        o.add("remove", fs_remove(vol, path));
        break;
    case OpKind::Rename:
        o.add("rename", fs_rename(vol, path, op.path2.c_str()));
        break;
    case OpKind::Put: {
        // The source serves the operation's bytes and carries fail_at. The length is passed only
        // when the operation is sized, and 0 otherwise; whether the put happened in place becomes
        // part of the outcome.
        MemorySource source{content(op), op.fail_at};
        bool in_place = false;
        r = fs_put(vol, path, 0, op.mode, op.sized ? op.length : 0, MemorySource::read, &source, &in_place);
        o.add("put", r, in_place ? " in place" : "");
        break;
    }
    case OpKind::Copy:
        o.add("copy", fs_copy(vol, path, op.path2.c_str()));
        break;
    case OpKind::Read:
        o.add("open", r = fs_open(vol, path, FS_OPEN_READONLY, &f));
        if (r != FS_SUCCESS)
            break;
        o.add("seek", r = fs_seek(&f, op.offset));
        if (r == FS_SUCCESS) {
            // Sized to what was asked for, then cut to what arrived: a request of 100 bytes that
            // gets 30 leaves 30. When the open or the seek fails, read_back keeps what the caller
            // had in it.
            read_back->assign(op.length, 0);
            uint32_t got = 0;
            r = fs_read(&f, read_back->data(), op.length, &got);
            read_back->resize(got);
            o.add("read", r, " " + std::to_string(got));
        }
        o.add("close", fs_close(&f));
        break;
    case OpKind::Stat: {
        fs_dirent d;
        r = fs_stat(vol, path, &d);
        if (r != FS_SUCCESS)
            o.add("stat", r);
        else if (d.attr & 0x10)
            o.add("stat", r, " directory");
        else
            o.add("stat", r, " file of " + std::to_string(d.size) + (d.attr & 0x01 ? ", read-only" : ""));
        break;
    }
    case OpKind::Remount:
        // The mount is tried whatever the unmount returned, and both results are recorded.
        o.add("unmount", fs_unmount(vol));
        o.add("mount", v.mount(op.mode));
        break;
    case OpKind::Fill:
        // A failed create does not end the loop, so the outcome has one result for each name.
        for (const std::string &name : op.names)
            o.add("create", fs_create(vol, model_join(op.path, name).c_str()));
        break;
    case OpKind::Count:
        break;
    }
    return o.text();
}

std::string Checker::directory(ModelDir *dir)
{
    counts_.listings++;
    const std::string path = model_dir_path(dir);
    fs_dir d;
    fs_result r = fs_opendir(v_.vol(), path.c_str(), FS_OPEN_READONLY, &d);
    if (r != FS_SUCCESS)
        return "opening directory " + quoted(path) + " for its listing: " + fs_result_text(r);
    std::vector<Listed> got;
    fs_dirent e;
    // The loop ends on any result but success, and only FS_EOF is a proper end. That is judged
    // after the placeholders are counted and the directory closed, so an error in the listing does
    // not leave it open.
    while ((r = fs_readdir(&d, &e)) == FS_SUCCESS)
        got.push_back({e.long_name, e.attr, e.size});
    uint32_t placeholders = 0;
    const fs_result counted = fs_dir_free_slots(&d, &placeholders);
    fs_closedir(&d);
    if (r != FS_EOF)
        return "listing " + quoted(path) + " ended with " + fs_result_text(r);
    if (counted != FS_SUCCESS)
        return "counting the placeholders of " + quoted(path) + ": " + fs_result_text(counted);

    // A subdirectory lists "." and ".." first, as they are stored.
    if (dir->parent) {
        if (got.size() < 2 || got[0].name != "." || got[1].name != ".." || !(got[0].attr & 0x10) ||
            !(got[1].attr & 0x10))
            return "directory " + quoted(path) + " does not list \".\" and \"..\" first:\n" + listing_text(got);
        got.erase(got.begin(), got.begin() + 2);
    }
    // Live entries in the model's own order, which on a card has to be the order of the directory.
    std::vector<Listed> want;
    for (const ModelEntry &m : dir->entries)
        if (m.live())
            want.push_back({m.name, model_attr(m), m.kind == ModelEntry::FILE ? m.size() : 0});
    // On a normal volume the position of an entry is not part of the comparison, so both sides are
    // sorted by name; on a card they are left as they are.
    if (!m_.card) {
        auto by_name = [](const Listed &a, const Listed &b) { return a.name < b.name; };
        std::sort(got.begin(), got.end(), by_name);
        std::sort(want.begin(), want.end(), by_name);
    }
    if (got != want)
        return "listing of " + quoted(path) + (m_.card ? " (in directory order)" : "") + ":\n" + "expected\n" +
               listing_text(want) + "got\n" + listing_text(got);
    if (m_.card && placeholders != dir->placeholders())
        return "directory " + quoted(path) + " has " + std::to_string(placeholders) + " placeholders, expected " +
               std::to_string(dir->placeholders());
    return "";
}

std::string Checker::file(const std::string &path, const ModelEntry &entry)
{
    counts_.files++;
    fs_dirent st;
    fs_result r = fs_stat(v_.vol(), path.c_str(), &st);
    if (r != FS_SUCCESS)
        return "stat " + quoted(path) + ": " + fs_result_text(r);
    if (st.size != entry.size() || st.attr != model_attr(entry))
        return "stat " + quoted(path) + ": length " + std::to_string(st.size) + " attr " + hex(st.attr) +
               ", expected length " + std::to_string(entry.size()) + " attr " + hex(model_attr(entry));
    fs_file f;
    if ((r = fs_open(v_.vol(), path.c_str(), FS_OPEN_READONLY, &f)) != FS_SUCCESS)
        return "opening " + quoted(path) + " to read it: " + fs_result_text(r);
    // One byte more than the model expects, so that a file that reads too long shows. With 100
    // bytes expected, 101 are asked for: 100 arriving is right, and 101 is reported by
    // compare_bytes as a wrong length.
    std::vector<uint8_t> got(entry.size() + 1);
    uint32_t n = 0;
    r = fs_read(&f, got.data(), uint32_t(got.size()), &n);
    const fs_result closed = fs_close(&f);
    // For an empty file the one-byte read starts at the end and must give FS_EOF; for any other
    // file the short read must count as success.
    if (r != (entry.size() ? FS_SUCCESS : FS_EOF) || closed != FS_SUCCESS)
        return "reading " + quoted(path) + ": " + fs_result_text(r) + ", close " + fs_result_text(closed);
    got.resize(n);
    counts_.bytes += n;
    return compare_bytes(path, got, entry.bytes, entry.known);
}

std::string Checker::compare_bytes(const std::string &what, const std::vector<uint8_t> &got,
                                 const std::vector<uint8_t> &want, const std::vector<uint8_t> &known)
{
    // The lengths must agree first, because the loop indexes want and known by positions in got. A
    // zero in known marks a byte the model cannot predict, and it is passed over.
    if (got.size() != want.size())
        return quoted(what) + " reads " + std::to_string(got.size()) + " bytes, expected " +
               std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (known[i] && got[i] != want[i]) {
            // Counted from the first difference to the end, so that one wrong byte can be told
            // from a wrong block. With got 1 2 3 4 and want 1 9 3 8, all known, the message names
            // byte 1 and 2 differing bytes; were the last byte unknown, it would say 1.
            size_t differ = 0;
            for (size_t j = i; j < got.size(); j++)
                differ += known[j] && got[j] != want[j];
            return quoted(what) + " differs from byte " + std::to_string(i) + " on (" + std::to_string(differ) +
                   " bytes differ): got " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]);
        }
    return "";
}

std::string Checker::tree(ModelDir *dir)
{
    // The function calls itself for subdirectories, so only the call on the root, which has no
    // parent, counts as a tree.
    if (!dir->parent)
        counts_.trees++;
    std::string fault = directory(dir);
    // Depth first, stopping at the first fault. An entry that is neither a file nor a directory is
    // passed over here; the placeholders were counted in directory().
    for (ModelEntry &e : dir->entries) {
        if (!fault.empty())
            break;
        if (e.kind == ModelEntry::FILE)
            fault = file(model_join(model_dir_path(dir), e.name), e);
        else if (e.kind == ModelEntry::DIR)
            fault = tree(e.dir.get());
    }
    return fault;
}

std::string Checker::around(ModelDir *dir, const std::string &name)
{
    std::string fault = directory(dir);
    // The path is built from the name the model's entry holds, not from the spelling passed in. If
    // the model has no such entry, the listing alone shows that the volume has none either. A
    // directory found here gets its own listing but is not descended into.
    ModelFound f = m_.find(dir, name);
    if (fault.empty() && f.is_file())
        fault = file(model_join(model_dir_path(dir), f.entry->name), *f.entry);
    else if (fault.empty() && f.entry && f.entry->kind == ModelEntry::DIR)
        fault = directory(f.entry->dir.get());
    return fault;
}

std::string Checker::touched(const Op &op)
{
    const bool two_paths = op.kind == OpKind::Rename || op.kind == OpKind::Copy;
    // Going through addresses lets the loop tell the second path by its pointer. It is used for
    // Rename and Copy alone, and a Remount checks neither.
    for (const std::string *path : {&op.path, &op.path2}) {
        if (op.kind == OpKind::Remount || (path == &op.path2 && !two_paths))
            continue;
        ModelPath p = m_.resolve(*path);
        const std::string fault = p.walk ? around(p.reached, p.stopped_at) : around(p.dir, p.last);
        if (!fault.empty())
            return fault;
    }
    return "";
}

// On a card fsck.fat does not apply: it takes a placeholder (attribute 0x3F,
// which carries the directory bit) for a directory and walks the bytes of
// its groups as entries.
std::string peer_checks(Volume &v, Model &m, uint64_t *peer_files)
{
    // The checks stop at the first reader that disagrees, and this one comes first, so the mtools
    // and fsck.fat steps run on a volume it found no fault with.
    const CheckReport report = check_volume(v.path(), v.start());
    if (!report.read || !report.findings.empty())
        return "checker: " + check_findings_text(report);

    std::map<std::string, PeerEntry> want, got;
    std::map<std::string, const ModelEntry *> files;
    model_peer_view(&m.root, &want, &files);
    const CommandResult dir = run_command("mdir -/ -a -i " + v.mtools_image() + " ::");
    if (dir.status != 0)
        return "mdir failed: " + dir.output;
    std::string fault;
    if (!parse_mdir(dir.output, &got, &fault))
        return fault;
    // The maps are compared as a whole, and the differences are worked out only for the message:
    // paths missing or different from the model's side, then paths that mdir alone has.
    if (got != want) {
        std::string diff;
        for (const auto &[path, e] : want) {
            auto it = got.find(path);
            if (it == got.end())
                diff += "  missing " + quoted(path) + "\n";
            else if (!(it->second == e))
                diff += "  " + quoted(path) + ": " + (it->second.dir ? "directory" : std::to_string(it->second.size)) +
                        ", expected " + (e.dir ? "directory" : std::to_string(e.size)) + "\n";
        }
        for (const auto &[path, e] : got)
            if (!want.count(path))
                diff += "  unexpected " + quoted(path) + "\n";
        return "mdir -/ disagrees with the model:\n" + diff;
    }
    // Every file through mtype, all in one shell: file i into out/i.
    const std::string out = v.path() + ".mtype";
    std::string script = "mkdir -p " + shell_quote(out) + " || exit 1\n";
    // The position in this list ties a file to its output, both in the script and when the output
    // is read back. Numbers as file names keep odd characters of the volume's names out of the
    // host's folder.
    std::vector<std::pair<std::string, const ModelEntry *>> listed(files.begin(), files.end());
    for (size_t i = 0; i < listed.size(); i++)
        script += "mtype -i " + v.mtools_image() + " " + shell_quote("::/" + listed[i].first) + " > " +
                  shell_quote(out + "/" + std::to_string(i)) + " || echo " +
                  shell_quote("mtype failed: ::/" + listed[i].first) + "\n";
    const CommandResult typed = run_command("sh -c " + shell_quote(script));
    // A failing mtype prints a line and the script goes on to the next file, so the exit status
    // can be 0 all the same; any output at all therefore counts as a failure.
    if (typed.status != 0 || !typed.output.empty())
        return "mtype: " + typed.output;
    for (size_t i = 0; i < listed.size(); i++) {
        std::vector<uint8_t> bytes;
        // An output that cannot be opened leaves bytes empty, which compare_bytes reports as a
        // wrong length for a file that has content.
        if (FILE *in = fopen((out + "/" + std::to_string(i)).c_str(), "rb")) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                bytes.insert(bytes.end(), buf, buf + n);
            fclose(in);
        }
        (*peer_files)++;
        fault = Checker::compare_bytes("mtype ::/" + listed[i].first, bytes, listed[i].second->bytes,
                                       listed[i].second->known);
        if (!fault.empty())
            return fault;
    }
    if (!v.card()) {
        const CommandResult fsck = run_command("fsck.fat -n " + shell_quote(v.path()));
        // Only a failure to run is judged by the status. fsck.fat also exits with an error for the
        // messages that fsck_faults accepts, so its output decides.
        if (fsck.status < 0)
            return "fsck.fat did not run";
        fault = fsck_faults(fsck.output, want);
        if (!fault.empty())
            return "fsck.fat -n reports:\n" + fault + "(whole output:\n" + fsck.output + ")";
    }
    return "";
}

} // namespace holvik_model
