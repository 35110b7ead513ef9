// Faults of the device at every access of the card operations: a read that
// fails, a read that stops half way, a write that fails on every attempt the
// device layer makes, and a refused flush. Whatever access the fault hits, the
// operation must end with a named result and the message the window shows,
// leave the device closed and the drive's first sector as it was, and leave a
// card that the next write mount finds consistent and that takes a new
// install.
#include "installer/support/card_ops_support.h"

#include "support/environment.h"
#include "support/fault_device.h"
#include "tools/check/volume_checker.h"


#include <functional>
#include <memory>

namespace {

constexpr uint64_t FAULT_CARD_BYTES = 8ull * 1024 * 1024;
constexpr int DEVICE_WRITE_ATTEMPTS = 3; // the device layer retries a failed write this often

enum class Fault { ReadError, ShortRead, WriteError, RefusedFlush };

const char *fault_name(Fault fault)
{
    switch (fault) {
    case Fault::ReadError: return "read error";
    case Fault::ShortRead: return "short read";
    case Fault::WriteError: return "write error";
    case Fault::RefusedFlush: return "refused flush";
    }
    return "?";
}

// Makes access number k (1-based, of the fault's kind) fail.
void inject(FaultDevice &device, Fault fault, uint64_t k)
{
    switch (fault) {
    case Fault::ReadError: device.failing_reads.insert(k); break;
    case Fault::ShortRead: device.short_reads.insert(k); break;
    case Fault::WriteError:
        for (int i = 0; i < DEVICE_WRITE_ATTEMPTS; i++)
            device.failing_writes.insert(k + uint64_t(i));
        break;
    case Fault::RefusedFlush: device.failing_flushes.insert(k); break;
    }
}

uint64_t accesses(const FaultDevice &device, Fault fault)
{
    switch (fault) {
    case Fault::ReadError:
    case Fault::ShortRead: return device.reads;
    case Fault::WriteError: return device.writes;
    case Fault::RefusedFlush: return device.flushes;
    }
    return 0;
}

// Descriptors the process holds: a device left open shows here.

// What an operation ended with, and what the window would show for it.
struct Outcome {
    fs_result result = FS_INTERNAL;
    std::string message; // empty on success
};

struct Operation {
    const char *name;
    bool writes; // a read-only operation has no use for a flush and changes nothing
    std::function<Outcome(const std::string &image, const std::string &host)> run;
    // On SUCCESS despite the fault: the card shows what the operation does.
    std::function<::testing::AssertionResult(const std::string &image)> done;
};

const std::vector<uint8_t> &old_main() { static const auto bytes = pattern_bytes(7000, 31); return bytes; }
const std::vector<uint8_t> &firmware() { static const auto bytes = pattern_bytes(6000, 32); return bytes; }

::testing::AssertionResult card_file_is(const std::string &image, const char *path, const std::vector<uint8_t> &bytes)
{
    const CardFile got = read_card_file(image, path);
    if (got.result != FS_SUCCESS)
        return ::testing::AssertionFailure() << path << ": " << fs_result_name(got.result);
    if (got.bytes != bytes)
        return ::testing::AssertionFailure() << path << ": " << got.bytes.size() << " bytes, not the expected "
                                             << bytes.size();
    return ::testing::AssertionSuccess();
}

Outcome install_outcome(const std::string &image, const std::string &host, bool second)
{
    char text[INSTALL_ERROR_TEXT_CAP] = "";
    Outcome out;
    out.result = install_firmware(image.c_str(), second ? nullptr : host.c_str(), second ? host.c_str() : nullptr,
                                  text, sizeof text);
    // The window shows the device's reason when there is one, else the name.
    if (out.result != FS_SUCCESS)
        out.message = text[0] ? text : fs_result_name(out.result);
    return out;
}

std::string status_text(const DiskStatus &s)
{
    return std::to_string(s.valid) + "|" + s.label + "|" + std::to_string(s.size_mib) + "|" +
           std::to_string(s.fw_count);
}

// The operations, on a card whose status reads as clean_status.
std::vector<Operation> operations(const std::string &clean_status)
{
    return {
        {"write mount and unmount", true,
         [](const std::string &image, const std::string &) {
             auto volume = std::make_unique<fs_volume>();
             Outcome out;
             out.result = fs_mount(volume.get(), image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT,
                                   WRITE_MOUNT_FLAGS);
             if (out.result == FS_SUCCESS)
                 out.result = fs_unmount(volume.get());
             if (out.result != FS_SUCCESS)
                 out.message = fs_result_name(out.result);
             EXPECT_FALSE(fs_is_mounted(volume.get()));
             return out;
         },
         [](const std::string &) { return ::testing::AssertionSuccess(); }},
        {"status", false,
         [clean_status](const std::string &image, const std::string &) {
             const DiskStatus status = get_disk_status(image);
             Outcome out;
             if (status.valid) {
                 EXPECT_EQ(status_text(status), clean_status) << "a status read despite the fault shows another card";
                 out.result = FS_SUCCESS;
             } else {
                 out.result = FS_DEVICE;
                 out.message = "Invalid Disk!";
             }
             return out;
         },
         [](const std::string &) { return ::testing::AssertionSuccess(); }},
        {"install over the old main image", true,
         [](const std::string &image, const std::string &host) { return install_outcome(image, host, false); },
         [](const std::string &image) { return card_file_is(image, FIRMWARE_MAIN_PATH, firmware()); }},
        {"install of the second image into a placeholder", true,
         [](const std::string &image, const std::string &host) { return install_outcome(image, host, true); },
         [](const std::string &image) { return card_file_is(image, FIRMWARE_SECOND_PATH, firmware()); }},
        {"uninstall", true,
         [](const std::string &image, const std::string &) {
             Outcome out;
             out.result = uninstall_firmware(image.c_str());
             if (out.result != FS_SUCCESS)
                 out.message = "FS operation error: " + fs_result_name(out.result);
             return out;
         },
         [](const std::string &image) {
             const FirmwareDir dir = list_firmware_dir(image);
             if (dir.result != FS_SUCCESS || !dir.files.empty())
                 return ::testing::AssertionFailure() << "firmware files left after the uninstall";
             return ::testing::AssertionSuccess();
         }},
    };
}

// After the fault is gone: the card is repaired by a write mount, passes the
// checker and takes a new install.
::testing::AssertionResult recovers(const std::string &image, const std::string &fresh,
                                    const std::vector<uint8_t> &fresh_bytes)
{
    {
        auto volume = std::make_unique<fs_volume>();
        const fs_result r =
            fs_mount(volume.get(), image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS);
        if (r != FS_SUCCESS)
            return ::testing::AssertionFailure() << "the next write mount gives " << fs_result_name(r);
        fs_unmount(volume.get());
    }
    const CheckReport report = check_volume(image, CARD_START_SECTOR);
    if (!report.read || !report.findings.empty()) {
        auto failure = ::testing::AssertionFailure() << "the checker finds:";
        for (const CheckFinding &f : report.findings)
            failure << "\n  " << f.where << ": " << f.what;
        return failure;
    }
    char text[INSTALL_ERROR_TEXT_CAP] = "";
    const fs_result r = install_firmware(image.c_str(), fresh.c_str(), nullptr, text, sizeof text);
    if (r != FS_SUCCESS)
        return ::testing::AssertionFailure() << "the new install gives " << fs_result_name(r) << " " << text;
    return card_file_is(image, FIRMWARE_MAIN_PATH, fresh_bytes);
}

TEST(DeviceFaults, EveryAccessOfEveryCardOperation)
{
    PreformattedCard card(card_params(FAULT_CARD_BYTES, 2, 2));
    ASSERT_EQ(card.made, FS_SUCCESS);
    ASSERT_TRUE(put_card_files(card.img.path(), {{FIRMWARE_MAIN_PATH, old_main()}}));
    const std::vector<uint8_t> prepared = card.img.snapshot();
    const std::vector<uint8_t> first_sector = card.img.read(0, BLKDEV_SECTOR_SIZE);
    const std::string host = write_host_file(card.img.dir(), "fw.brn", firmware());
    const std::vector<uint8_t> fresh_bytes = pattern_bytes(5000, 33);
    const std::string fresh = write_host_file(card.img.dir(), "fresh.brn", fresh_bytes);
    const size_t descriptors = open_handle_count();

    const DiskStatus clean_status = get_disk_status(card.img.path());
    ASSERT_TRUE(clean_status.valid);

    for (const Operation &op : operations(status_text(clean_status))) {
        SCOPED_TRACE(op.name);
        card.img.restore(prepared); // counted on the card every faulty run starts from
        std::map<Fault, uint64_t> counts;
        {
            FaultDevice counted;
            ASSERT_EQ(op.run(card.img.path(), host).result, FS_SUCCESS);
            for (Fault fault : {Fault::ReadError, Fault::ShortRead, Fault::WriteError, Fault::RefusedFlush})
                counts[fault] = accesses(counted, fault);
        }
        for (const auto &[fault, count] : counts) {
            uint32_t failed = 0;
            for (uint64_t k = 1; k <= count; k++) {
                SCOPED_TRACE(std::string(fault_name(fault)) + " at access " + std::to_string(k) + " of " +
                             std::to_string(count));
                card.img.restore(prepared);
                Outcome out;
                {
                    FaultDevice device;
                    inject(device, fault, k);
                    ::testing::internal::CaptureStderr();
                    out = op.run(card.img.path(), host);
                    ::testing::internal::GetCapturedStderr();
                }
                if (out.result == FS_SUCCESS) {
                    EXPECT_TRUE(op.done(card.img.path()));
                } else {
                    failed++;
                    EXPECT_FALSE(out.message.empty());
                    EXPECT_NE(fs_result_name(out.result), "UNKNOWN");
                }
                EXPECT_EQ(open_handle_count(), descriptors) << "the device was left open";
                // A restore that fails on every attempt cannot put the first
                // sector back before the operation ends: then the operation
                // fails, and the next write open of the drive puts it back.
                const bool restored = card.img.read(0, BLKDEV_SECTOR_SIZE) == first_sector;
                if (!restored) {
                    EXPECT_NE(out.result, FS_SUCCESS) << "the first sector was lost and the operation succeeded";
                }
                if (!op.writes) {
                    EXPECT_TRUE(card.img.snapshot() == prepared) << "a read-only operation changed the card";
                }
                EXPECT_TRUE(recovers(card.img.path(), fresh, fresh_bytes));
                EXPECT_TRUE(card.img.read(0, BLKDEV_SECTOR_SIZE) == first_sector)
                    << "the drive's first sector was not restored";
            }
            // A fault the operation cannot notice at all would make this table
            // prove nothing.
            if (count > 0 && fault != Fault::ShortRead && (op.writes || fault == Fault::ReadError)) {
                EXPECT_GT(failed, 0u) << fault_name(fault) << " never made " << op.name << " fail";
            }
        }
    }
}

} // namespace
