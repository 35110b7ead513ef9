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
#include <map>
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

// mtools converts names through the locale: a UTF-8 one for names beyond
// ASCII.
const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8 ";

// The names of a directory that `mdir -b` prints ("::/dir/name", a
// directory with a slash after it), without the directory's own path.
std::vector<std::string> mdir_names(const std::string &image, const std::string &dir)
{
    const CommandResult r = run_command(UTF8_LOCALE + "mdir -b " + image + shell_quote("::/" + dir));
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

// What mtools 4.0 shows for a name holding a character above U+FFFF: it
// reads each unit of the surrogate pair alone and shows it as '_'. The pair
// on the card is checked unit by unit where entry sets are built; here the
// rest of the name must come through exactly.
std::string as_mtools_shows(const std::string &name)
{
    std::string shown;
    for (size_t i = 0; i < name.size(); i++) {
        if ((static_cast<unsigned char>(name[i]) & 0xF8) == 0xF0) {
            shown += "__";
            i += 3;
        } else {
            shown += name[i];
        }
    }
    return shown;
}

TEST_F(DirPeers, MtoolsListsAndReadsNamesInAnyLanguage)
{
    ASSERT_EQ(fs_mkdir(vol(), "Sprachen"), FS_SUCCESS);
    std::map<std::string, std::vector<uint8_t>> files;
    uint32_t seed = 20;
    for (const char *name : LANGUAGE_NAMES) {
        const std::string path = std::string("Sprachen/") + name;
        files[path] = pattern_bytes(300 + seed, seed);
        seed++;
        fs_file f;
        ASSERT_EQ(fs_open(vol(), path.c_str(), FS_OPEN_CREATE, &f), FS_SUCCESS) << path;
        ASSERT_EQ(fs_write(&f, files[path].data(), uint32_t(files[path].size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    std::map<std::string, std::string> short_names;
    for (auto &[path, data] : files) {
        fs_dirent d;
        ASSERT_EQ(fs_stat(vol(), path.c_str(), &d), FS_SUCCESS) << path;
        short_names[path] = d.short_name;
    }
    ASSERT_EQ(card->unmount(), FS_SUCCESS);

    const std::string image = "-i " + shell_quote(img().path()) + " ";
    std::vector<std::string> listed = mdir_names(image, "Sprachen"), expected;
    for (const char *name : LANGUAGE_NAMES)
        expected.push_back(as_mtools_shows(name));
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    const std::string out = img().dir() + "/out.bin";
    for (auto &[path, data] : files) {
        // mtools finds a name above U+FFFF by its short name only.
        const bool beyond_bmp = as_mtools_shows(path) != path;
        const std::string peer_path = beyond_bmp ? "Sprachen/" + short_names[path] : path;
        CommandResult type =
            run_command(UTF8_LOCALE + "mtype " + image + shell_quote("::/" + peer_path) + " > " + shell_quote(out));
        ASSERT_EQ(type.status, 0) << peer_path << ": " << type.output;
        EXPECT_EQ(host_read(out), data) << path;
    }
    const CommandResult fsck = run_command("fsck.fat -n " + shell_quote(img().path()));
    EXPECT_EQ(fsck_fat_faults(fsck.output), "") << fsck.output;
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

// Other systems write names of up to 255 units. One past this system's
// limit lists and opens under its short name; its full spelling, which no
// name here may have, is refused rather than shortened onto another name.
TEST_F(DirPeersForeign, ANameLongerThanNinetyUnitsReadsUnderItsShortName)
{
    ASSERT_EQ(run_command("mkfs.fat -F 32 -s 1 " + shell_quote(img.path())).status, 0);
    const std::string image = "-i " + shell_quote(img.path()) + " ";
    const std::string long_name = std::string(200, 'w') + ".txt";
    const std::vector<uint8_t> data = pattern_bytes(3000, 77);
    const std::string host = img.dir() + "/in.bin";
    host_write(host, data);
    const CommandResult cp = run_command("mcopy " + image + shell_quote(host) + " " + shell_quote("::/" + long_name));
    ASSERT_EQ(cp.status, 0) << cp.output;

    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY | FS_MOUNT_NOCASE), FS_SUCCESS);
    const std::vector<std::string> listed = list_dir(&vol, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_LE(listed[0].size(), 12u) << listed[0];
    fs_file f;
    ASSERT_EQ(fs_open(&vol, listed[0].c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << listed[0];
    std::vector<uint8_t> back(data.size() + 1);
    uint32_t got = 0;
    EXPECT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
    back.resize(got);
    EXPECT_EQ(back, data);
    fs_close(&f);
    fs_dirent d;
    EXPECT_EQ(fs_stat(&vol, long_name.c_str(), &d), FS_INVALID_NAME);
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

std::vector<std::string> without_dots(std::vector<std::string> names)
{
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n == "." || n == ".."; }),
                names.end());
    return names;
}

// Names mcopy wrote under a UTF-8 locale: long names in four scripts, and
// 8.3 names whose letters beyond ASCII mtools stores as code page 850 bytes
// in a lone short entry ("äbc.txt" as 0x8E "BC" with both case flags).
const char *const MCOPY_LANGUAGE_NAMES[] = {
    "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",
    "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0.txt",
    "\xC3\xA4" "bc.txt",
    "\xC3\x9C" "BER.TXT",
    "\xC3\x96" "lfeld.TXT",
};

TEST_F(DirPeersForeign, LibraryListsAndReadsNamesInAnyLanguageThatMcopyWrote)
{
    CommandResult mk = run_command("mkfs.fat -F 32 -s 1 " + shell_quote(img.path()));
    ASSERT_EQ(mk.status, 0) << mk.output;
    const std::string image = "-i " + shell_quote(img.path()) + " ";
    std::map<std::string, std::vector<uint8_t>> files;
    const std::string host = img.dir() + "/in.bin";
    uint32_t seed = 80;
    for (const char *name : MCOPY_LANGUAGE_NAMES) {
        files[name] = pattern_bytes(150 + seed, seed);
        seed++;
        host_write(host, files[name]);
        CommandResult cp =
            run_command(UTF8_LOCALE + "mcopy " + image + shell_quote(host) + " " + shell_quote(std::string("::/") + name));
        ASSERT_EQ(cp.status, 0) << name << ": " << cp.output;
    }

    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY | FS_MOUNT_NOCASE), FS_SUCCESS);
    // Listed as they were given to mcopy. mdir -b agrees on every name but
    // one: for a lone short entry flagged lower case it lowers only A..Z
    // ("Äbc.txt"), where its own long listing, Windows and Linux lower the
    // code page's capitals too ("äbc").
    const std::vector<std::string> given(std::begin(MCOPY_LANGUAGE_NAMES), std::end(MCOPY_LANGUAGE_NAMES));
    const std::vector<std::string> listed = list_dir(&vol, "");
    EXPECT_EQ(listed, given);
    std::vector<std::string> bare = mdir_names(image, "");
    ASSERT_EQ(bare.size(), given.size());
    EXPECT_EQ(bare[4], "\xC3\x84" "bc.txt");
    bare[4] = given[4];
    EXPECT_EQ(bare, given);
    const CommandResult long_listing = run_command(UTF8_LOCALE + "mdir " + image + "::/");
    EXPECT_NE(long_listing.output.find("\xC3\xA4" "bc      txt"), std::string::npos) << long_listing.output;
    for (auto &[name, data] : files) {
        fs_file f;
        ASSERT_EQ(fs_open(&vol, name.c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << name;
        std::vector<uint8_t> back(data.size() + 1);
        uint32_t got = 0;
        EXPECT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
        back.resize(got);
        EXPECT_EQ(back, data) << name;
        EXPECT_EQ(fs_close(&f), FS_SUCCESS);
    }
    // Without regard to case: the small letters of the names mcopy wrote.
    for (const char *query : {"gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln.txt", "\xC3\x84" "BC.TXT", "\xC3\xBC" "ber.txt",
                              "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt"}) {
        fs_dirent d;
        EXPECT_EQ(fs_stat(&vol, query, &d), FS_SUCCESS) << query;
    }
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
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
