// mtools as an independent reader and writer: what the library writes is
// listed and read back byte-identical by mdir and mcopy, and what mcopy
// writes on a volume made by mkfs.fat is listed and read back by the library.
// mtools reads FAT32 only with at least 65525 clusters: 64 MiB images with
// 512-byte clusters.
#include "dir_fixture.h"

#include "support/peers.h"

#include <algorithm>
#include <fstream>
#include <iterator>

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
// mtools stores a lower-case 8.3 name as a short name with a case flag,
// which this system does not read, so the 1-character name is upper case.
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
            n = "Q"; // one character: a plain short name; longer ones need long-name slots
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

} // namespace
