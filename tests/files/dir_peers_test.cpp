// mtools as an independent reader and writer: what the library writes is
// listed and read back byte-identical by mdir and mcopy, and what mcopy
// writes on a volume made by mkfs.fat is listed and read back by the library,
// under the names mdir shows.
// mtools reads FAT32 only with at least 65525 clusters: 64 MiB images with
// 512-byte clusters.
#include "dir_fixture.h"

#include "support/peers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

constexpr uint64_t PEER_IMAGE = 64 * DIR_MiB;

std::vector<uint8_t> host_read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void host_write(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Names of 1, 13, 14, 40 and 90 characters: 2, 2, 4, 8 and 8 slots here.
// mtools stores the 1-character one, a lower-case 8.3 name, as a lone short
// entry in capitals with a case flag.
std::vector<std::string> peer_names()
{
    std::vector<std::string> names;
    for (size_t len : {1, 13, 14, 40, 90}) {
        std::string n;
        for (size_t i = 0; i < len; i++)
            n += char('a' + (i * 7 + len) % 26);
        if (len > 4)
            n.replace(len - 4, 4, ".bin");
        else
            n = "q"; // one character: a plain short name; longer ones need long-name slots
        names.push_back(n);
    }
    return names;
}

class DirPeers : public DirCard {
protected:
    DirPeers() : DirCard(PEER_IMAGE) {}
    std::string mtools_path(const std::string &path) const
    {
        return "-i " + shell_quote(img().path()) + " " + shell_quote("::/" + path);
    }
};

TEST_F(DirPeers, MtoolsReadsWhatTheLibraryWrote)
{
    ASSERT_EQ(fs_mkdir(vol(), "outer"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol(), "outer/inner dir"), FS_SUCCESS);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    uint32_t seed = 1;
    for (const std::string &n : peer_names()) {
        files.push_back({"outer/inner dir/" + n, pattern_bytes(100 + seed * 37, seed)});
        seed++;
    }
    files.push_back({"outer/several-groups.bin", pattern_bytes(5 * group() + 123, seed++)});
    files.push_back({"top.txt", pattern_bytes(10, seed++)});
    for (auto &[path, data] : files) {
        fs_file f;
        ASSERT_EQ(fs_open(vol(), path.c_str(), FS_OPEN_CREATE, &f), FS_SUCCESS) << path;
        ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    ASSERT_EQ(card->unmount(), FS_SUCCESS);

    CommandResult ls = run_command("mdir -a " + mtools_path("outer/inner dir"));
    ASSERT_EQ(ls.status, 0) << ls.output;
    for (const std::string &n : peer_names())
        EXPECT_NE(ls.output.find(n), std::string::npos) << n << " in\n" << ls.output;
    CommandResult top = run_command("mdir -a " + mtools_path(""));
    ASSERT_EQ(top.status, 0) << top.output;
    EXPECT_NE(top.output.find("outer"), std::string::npos) << top.output;

    const std::string out = img().dir() + "/out.bin";
    for (auto &[path, data] : files) {
        CommandResult cp = run_command("mcopy -n " + mtools_path(path) + " " + shell_quote(out));
        ASSERT_EQ(cp.status, 0) << path << ": " << cp.output;
        EXPECT_EQ(host_read(out), data) << path;
    }
    CommandResult type = run_command("mtype " + mtools_path("top.txt") + " > " + shell_quote(out));
    ASSERT_EQ(type.status, 0) << type.output;
    EXPECT_EQ(host_read(out), files.back().second);
}

class DirPeersForeign : public ::testing::Test {
protected:
    DirPeersForeign() : img(PEER_IMAGE) {}
    TempImage img;
    fs_volume vol;
};

TEST_F(DirPeersForeign, LibraryReadsWhatMtoolsWrote)
{
    CommandResult mk = run_command("mkfs.fat -F 32 -s 1 " + shell_quote(img.path()));
    ASSERT_EQ(mk.status, 0) << mk.output;
    const std::string image = "-i " + shell_quote(img.path()) + " ";
    ASSERT_EQ(run_command("mmd " + image + shell_quote("::/Sub Dir")).status, 0);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    uint32_t seed = 40;
    for (const std::string &n : peer_names()) {
        files.push_back({"Sub Dir/" + n, pattern_bytes(200 + seed, seed)});
        seed++;
    }
    files.push_back({"big file.dat", pattern_bytes(40000, seed++)});
    const std::string host = img.dir() + "/in.bin";
    for (auto &[path, data] : files) {
        host_write(host, data);
        CommandResult cp = run_command("mcopy " + image + shell_quote(host) + " " + shell_quote("::/" + path));
        ASSERT_EQ(cp.status, 0) << path << ": " << cp.output;
    }

    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY), FS_SUCCESS);
    std::vector<std::string> listed = list_dir(&vol, "Sub Dir");
    for (const std::string &n : peer_names())
        EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
    for (auto &[path, data] : files) {
        fs_file f;
        ASSERT_EQ(fs_open(&vol, path.c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << path;
        std::vector<uint8_t> back(data.size() + 1);
        uint32_t got = 0;
        EXPECT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
        back.resize(got);
        EXPECT_EQ(back, data) << path;
        fs_close(&f);
    }
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
}

// What mcopy writes for each kind of name: an 8.3 name whose base and
// extension are each in one case becomes a lone short entry in capitals,
// the lower-case parts flagged ("lower.txt", "lowbase.TXT", "UPBASE.txt",
// "noext", the directory "many"); any other name gets long-name slots
// ("Mixed.Txt", and "file_0001.txt" with its 9-character base).
const char *const CASE_PEER_FILES[] = {
    "lower.txt", "UPPER.TXT", "Mixed.Txt", "lowbase.TXT", "UPBASE.txt", "noext", "many/file_0001.txt",
};

std::string swapped_case(std::string s)
{
    for (char &c : s)
        if (std::isalpha(static_cast<unsigned char>(c)))
            c = char(c ^ 0x20);
    return s;
}

// The names of a directory that `mdir -b` prints ("::/dir/name", a
// directory with a slash after it), without the directory's own path.
std::vector<std::string> mdir_names(const std::string &image, const std::string &dir)
{
    const CommandResult r = run_command("mdir -b " + image + shell_quote("::/" + dir));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string prefix = "::/" + (dir.empty() ? "" : dir + "/");
    std::vector<std::string> names;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        line.erase(0, prefix.size());
        if (!line.empty() && line.back() == '/')
            line.pop_back();
        names.push_back(line);
    }
    return names;
}

std::vector<std::string> without_dots(std::vector<std::string> names)
{
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n == "." || n == ".."; }),
                names.end());
    return names;
}

// A volume mkfs.fat made (33 MiB: mtools' least FAT32 with 512-byte
// clusters), filled by mcopy with a name of each kind.
TEST(DirPeersCase, NamesListAsMdirShowsThemAndOpenByThem)
{
    TempImage img(33 * DIR_MiB);
    const std::string image = "-i " + shell_quote(img.path()) + " ";
    CommandResult mk = run_command("mkfs.fat -F 32 -s 1 " + shell_quote(img.path()));
    ASSERT_EQ(mk.status, 0) << mk.output;
    ASSERT_EQ(run_command("mmd " + image + "::/many").status, 0);
    const std::string host = img.dir() + "/in.bin";
    uint32_t seed = 60;
    for (const char *path : CASE_PEER_FILES) {
        host_write(host, pattern_bytes(100 + seed, seed));
        seed++;
        const std::string to = shell_quote(std::string("::/") + path);
        CommandResult cp = run_command("mcopy " + image + shell_quote(host) + " " + to);
        ASSERT_EQ(cp.status, 0) << path << ": " << cp.output;
    }

    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY), FS_SUCCESS);
    const std::vector<std::string> root = list_dir(&vol, "");
    EXPECT_EQ(root, mdir_names(image, ""));
    std::vector<std::string> files;
    for (const std::string &n : root) {
        fs_dirent d;
        ASSERT_EQ(fs_stat(&vol, n.c_str(), &d), FS_SUCCESS) << n;
        if (!(d.attr & ATTR_DIRECTORY)) {
            files.push_back(n);
            continue;
        }
        const std::vector<std::string> inside = without_dots(list_dir(&vol, n.c_str()));
        EXPECT_EQ(inside, mdir_names(image, n));
        for (const std::string &child : inside)
            files.push_back(n + "/" + child);
    }
    // Every file opens by its listed name and reads as mtype prints it.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              std::set<std::string>(std::begin(CASE_PEER_FILES), std::end(CASE_PEER_FILES)));
    const std::string out = img.dir() + "/out.bin";
    for (const std::string &path : files) {
        CommandResult type = run_command("mtype " + image + shell_quote("::/" + path) + " > " + shell_quote(out));
        ASSERT_EQ(type.status, 0) << path << ": " << type.output;
        const std::vector<uint8_t> typed = host_read(out);
        fs_file f;
        ASSERT_EQ(fs_open(&vol, path.c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << path;
        std::vector<uint8_t> back(typed.size() + 1);
        uint32_t got = 0;
        EXPECT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
        back.resize(got);
        EXPECT_EQ(back, typed) << path;
        EXPECT_EQ(fs_close(&f), FS_SUCCESS);
    }
    // Another case mix is found only on a mount that ignores case.
    for (uint32_t flags : {FS_MOUNT_READONLY, FS_MOUNT_READONLY | FS_MOUNT_NOCASE}) {
        ASSERT_EQ(fs_unmount(&vol), FS_SUCCESS);
        ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, flags), FS_SUCCESS);
        for (const std::string &path : files) {
            fs_dirent shown, other;
            ASSERT_EQ(fs_stat(&vol, path.c_str(), &shown), FS_SUCCESS) << path;
            const std::string mix = swapped_case(path);
            const bool nocase = flags & FS_MOUNT_NOCASE;
            EXPECT_EQ(fs_stat(&vol, mix.c_str(), &other), nocase ? FS_SUCCESS : FS_FILE_NOT_FOUND) << mix;
            if (nocase) {
                EXPECT_STREQ(other.long_name, shown.long_name) << mix;
            }
        }
    }
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
}

} // namespace
