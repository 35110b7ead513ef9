// Writes the seed corpora of the fuzz targets into <dir>/<target>/: the
// leading bytes of volumes the library makes, listings in the form the
// parser reads, entry sets the library builds, and request streams the
// helper protocol's encoder writes.
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fuzz_helper.h"
#include "fuzz_image.h"
#include "installer/cards/firmware_identity.h"
#include "installer/helper/helper_protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

bool write_seed(const std::string &dir, const std::string &name, const void *bytes, size_t length)
{
    mkdir(dir.c_str(), 0755);
    return fuzz_write_file(dir + "/" + name, static_cast<const uint8_t *>(bytes), length);
}

bool volume_seeds(const std::string &out)
{
    const std::vector<uint8_t> &tree = fuzz_base_image();
    const std::string fresh_path = fuzz_work_path() + ".fresh";
    const std::vector<uint8_t> zeros(FUZZ_IMAGE_BYTES);
    if (!fuzz_write_file(fresh_path, zeros.data(), zeros.size()) || !fuzz_make_image(fresh_path, false))
        return false;
    const std::vector<uint8_t> fresh = fuzz_read_file(fresh_path);
    remove(fresh_path.c_str());
    // The state a FAT update cut short leaves: copy 0 no longer marked
    // consistent (entry 1's bit 27), so a mount must repair first.
    std::vector<uint8_t> cut(tree.begin(), tree.begin() + FUZZ_OVERLAY_MAX);
    const size_t fat_pos = size_t(cut[14] | cut[15] << 8) * size_t(cut[11] | cut[12] << 8);
    if (fat_pos + 8 > cut.size())
        return false;
    cut[fat_pos + 7] &= uint8_t(~0x08);
    bool ok = true;
    for (const char *target : {"mount_read", "mount_write", "check"}) {
        const std::string dir = out + "/" + target;
        ok = ok && write_seed(dir, "tree", tree.data(), FUZZ_OVERLAY_MAX) &&
             write_seed(dir, "fresh", fresh.data(), FUZZ_OVERLAY_MAX) &&
             write_seed(dir, "tree_boot_only", tree.data(), 4096) &&
             write_seed(dir, "tree_fat_repair_pending", cut.data(), cut.size());
    }
    // The write target takes the installer's mount for an input of odd
    // length; one byte short of the overlay lays the same bytes.
    ok = ok && write_seed(out + "/mount_write", "tree_installer_mount", tree.data(), FUZZ_OVERLAY_MAX - 1);
    return ok;
}

bool listing_seeds(const std::string &out)
{
    const char *listings[] = {
        "Caption                 DeviceID            Model                   Partitions  Size         \n"
        "Generic SD Card         \\\\.\\PHYSICALDRIVE1  Generic SD Card         1           7948206080   \n"
        "Samsung SSD 860         \\\\.\\PHYSICALDRIVE0  Samsung SSD 860         3           500105249280 \n",
        "Caption  DeviceID  Model  Partitions  Size\r\nA  B  C  1  2\r\n",
        "Caption DeviceID Model Size Partitions\nx y z 1 2\n",
    };
    bool ok = true;
    int i = 0;
    for (const char *text : listings)
        ok = ok && write_seed(out + "/disk_listing", "listing" + std::to_string(i++), text, strlen(text));
    return ok;
}

bool slot_seeds(const std::string &out)
{
    const char *names[] = {"a", "KT4410.brn", "A directory with a long name",
                           "Mixed Case Name With Forty Characters.dat.and more to reach ninety characters__"};
    bool ok = true;
    int i = 0;
    for (const char *name : names) {
        uint16_t name16[NAME_UTF16_SIZE] = {};
        for (size_t k = 0; name[k] && k < NAME_MAX_CHARS; k++)
            name16[k] = uint8_t(name[k]);
        const uint32_t n = lfn_slot_count(name16);
        std::vector<uint8_t> seed(1 + size_t(n) * 32, 0);
        seed[0] = uint8_t(n | (i << 4));
        uint8_t *short_slot = seed.data() + 1 + (n - 1) * 32;
        memset(short_slot, ' ', 11);
        short_slot[11] = 0x20; // archive
        if (n < 2 || entry_set_build(seed.data() + 1, n, name16) != FS_SUCCESS)
            return false;
        ok = ok && write_seed(out + "/entry_slots", "set" + std::to_string(i++), seed.data(), seed.size());
    }
    return ok;
}

// Every seed's image is this byte repeated: an image cut short and one whole
// differ only in their length.
constexpr char IMAGE_BYTE = '\x5A';

// The hash an install or a batch of length bytes announces: that of its
// image whole.
std::string image_hash(uint64_t length)
{
    const std::string image(size_t(length), IMAGE_BYTE);
    return hash_hex(XXH3_128bits(image.data(), image.size()));
}

std::string request_line(HelperCommand command, const std::string &device, bool second_image = false,
                         uint64_t length = 0)
{
    HelperRequest request;
    request.command = command;
    request.device = device;
    request.second_image = second_image;
    request.length = length;
    request.image_hash = image_hash(length);
    return helper_encode_request(request) + "\n";
}

// A batch's request line and its card lines.
std::string batch_lines(const std::vector<std::string> &devices, uint64_t length, bool second_image = false)
{
    HelperRequest request;
    request.command = HelperCommand::BATCH;
    request.second_image = second_image;
    request.length = length;
    request.cards = devices.size();
    request.image_hash = image_hash(length);
    std::string lines = helper_encode_request(request) + "\n";
    for (const std::string &device : devices)
        lines += helper_encode_batch_card(device) + "\n";
    return lines;
}

// One stream per request form, for the image the target serves and for a
// device it does not; installs and batches with their image bytes whole,
// with none, and cut short; and a session of every form in turn.
bool helper_seeds(const std::string &out)
{
    const std::string image_bytes(3000, IMAGE_BYTE);
    std::vector<std::pair<std::string, std::string>> seeds;
    for (const std::string &device : {std::string(FUZZ_HELPER_IMAGE), std::string("/dev/null")}) {
        const std::string tag = device == FUZZ_HELPER_IMAGE ? "served_" : "unserved_";
        for (HelperCommand command : {HelperCommand::LIST, HelperCommand::STATUS, HelperCommand::INSTALL,
                                      HelperCommand::UNINSTALL, HelperCommand::QUIT}) {
            const std::string line = request_line(command, device, false, image_bytes.size());
            const std::string name = tag + line.substr(0, line.find_first_of(" \n"));
            seeds.push_back({name, command == HelperCommand::INSTALL ? line + image_bytes : line});
        }
        seeds.push_back({tag + "install_second_empty", request_line(HelperCommand::INSTALL, device, true, 0)});
        seeds.push_back({tag + "install_cut", request_line(HelperCommand::INSTALL, device, false, 100000) +
                                                  image_bytes});
    }
    std::string session;
    for (HelperCommand command : {HelperCommand::LIST, HelperCommand::STATUS, HelperCommand::INSTALL,
                                  HelperCommand::UNINSTALL, HelperCommand::STATUS})
        session += request_line(command, FUZZ_HELPER_IMAGE, true, 10) +
                   (command == HelperCommand::INSTALL ? image_bytes.substr(0, 10) : "");
    seeds.push_back({"session", session + request_line(HelperCommand::QUIT, "") + "list\n"});
    // An install refused for its slot, whose bytes are dropped before the
    // next request.
    const std::string give_up = " " + std::to_string(INSTALL_GIVE_UP_MS);
    const std::string hash = " " + image_hash(5);
    seeds.push_back({"install_bad_slot", "install " + helper_encode_text(FUZZ_HELPER_IMAGE) + " third 5" + give_up +
                                             hash + "\nabcde" + request_line(HelperCommand::LIST, "")});
    // An install whose give-up time is out of bounds, one whose hash is
    // malformed, one whose image is not the one its hash names; one stopped
    // while it runs, then the next request; a stop where a request is
    // expected.
    seeds.push_back({"install_bad_give_up", "install " + helper_encode_text(FUZZ_HELPER_IMAGE) + " main 5 999" +
                                                hash + "\nabcde" + request_line(HelperCommand::LIST, "")});
    seeds.push_back({"install_bad_hash", "install " + helper_encode_text(FUZZ_HELPER_IMAGE) + " main 5" + give_up +
                                             " 00FF00112233445566778899AABBCCDD\nabcde" +
                                             request_line(HelperCommand::LIST, "")});
    seeds.push_back({"install_changed", request_line(HelperCommand::INSTALL, FUZZ_HELPER_IMAGE, false, 10) +
                                            image_bytes.substr(0, 9) + "\x5B" + request_line(HelperCommand::LIST, "")});
    seeds.push_back({"install_stopped", request_line(HelperCommand::INSTALL, FUZZ_HELPER_IMAGE, false, 10) +
                                            image_bytes.substr(0, 10) + "stop\n" +
                                            request_line(HelperCommand::LIST, "")});
    seeds.push_back({"stop_alone", "stop\n" + request_line(HelperCommand::LIST, "")});
    // Batches: the served image alone, beside a device not served, named
    // twice, with a malformed card line; cut among its card lines and in
    // its image; refused for its slot, with its lines and bytes dropped.
    const std::string served = FUZZ_HELPER_IMAGE, unserved = "/dev/null";
    seeds.push_back({"batch_served", batch_lines({served}, image_bytes.size()) + image_bytes});
    seeds.push_back({"batch_mixed", batch_lines({unserved, served}, image_bytes.size(), true) + image_bytes +
                                        request_line(HelperCommand::LIST, "")});
    seeds.push_back({"batch_twice", batch_lines({served, served}, 10) + image_bytes.substr(0, 10)});
    seeds.push_back({"batch_bad_card", "batch main 5 2" + give_up + hash + "\ncard\n" +
                                           helper_encode_batch_card(served) + "\nabcde"});
    seeds.push_back({"batch_changed", batch_lines({served, unserved}, 10) + std::string(10, '\0') +
                                          request_line(HelperCommand::LIST, "")});
    seeds.push_back({"batch_cut_lines", batch_lines({served, unserved}, 5).substr(0, 30)});
    seeds.push_back({"batch_cut_image", batch_lines({served}, 100000) + image_bytes});
    seeds.push_back({"batch_bad_slot", "batch third 5 1" + give_up + hash + "\n" + helper_encode_batch_card(served) +
                                           "\nabcde" + request_line(HelperCommand::LIST, "")});
    seeds.push_back({"batch_stopped", batch_lines({served}, 10) + image_bytes.substr(0, 10) + "stop\n" +
                                          request_line(HelperCommand::LIST, "")});
    bool ok = true;
    for (const auto &seed : seeds)
        ok = ok && write_seed(out + "/helper_requests", seed.first, seed.second.data(), seed.second.size());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string out = argv[1];
    mkdir(out.c_str(), 0755);
    if (!volume_seeds(out) || !listing_seeds(out) || !slot_seeds(out) || !helper_seeds(out)) {
        fprintf(stderr, "make_seeds: a seed could not be made\n");
        return 1;
    }
    return 0;
}
