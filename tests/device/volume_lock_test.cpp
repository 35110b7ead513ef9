// The order around a write open of a whole disk on a system that mounts its
// volumes itself: list, lock every volume, dismount every volume, open the
// disk; a refusal anywhere releases what was taken and opens nothing. Run
// with fake operations that log each call, on every platform.
#include "fs/device/volume_lock.h"
#include "support/test_names.h"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long IN_USE = 5;   // access denied: a volume with open files
constexpr unsigned long NO_MEDIA = 21; // the device is not ready
constexpr unsigned long BUSY = 170;    // the requested resource is in use

// The operations of a system with the volumes given, each call logged;
// refusing steps are named by what they log ("lock F:", "open").
struct FakeSystem : volume_lock_ops {
    // Handed out in this order, which is the order the expected logs show the locks and dismounts
    // in.
    std::vector<volume_entry> volumes;
    // Keys are compared with the whole logged text, so "lock F:" refuses that one lock and leaves
    // "lock E:" and "dismount F:" working.
    std::map<std::string, unsigned long> refused; // logged call -> code it fails with
    std::vector<std::string> log;
    // Lookups go through at(), which throws std::out_of_range for a token that is not held, so a
    // second release or a dismount after release cannot pass unnoticed.
    std::map<intptr_t, std::string> locked; // token -> shown name, while held

    // The lambdas capture nothing and reach their state by casting ops back to FakeSystem, which
    // is valid only because the test passes the address of a FakeSystem.
    FakeSystem()
    {
        list_volumes = [](volume_lock_ops *ops, uint32_t disk, std::vector<volume_entry> *out, unsigned long *code) {
            auto *self = static_cast<FakeSystem *>(ops);
            if (!self->step("list " + std::to_string(disk), code))
                return false;
            *out = self->volumes;
            return true;
        };
        // The token is the log length just after the lock was logged: after "list 3" and "lock E:"
        // it is 2, and "lock F:" then gets 3. It stays unique as long as the log is not cleared
        // between locks. A refused lock returns before a token is set or recorded.
        lock = [](volume_lock_ops *ops, const volume_entry &volume, intptr_t *held, unsigned long *code) {
            auto *self = static_cast<FakeSystem *>(ops);
            if (!self->step("lock " + volume.shown, code))
                return false;
            *held = intptr_t(self->log.size()); // a token nothing else hands out
            self->locked[*held] = volume.shown;
            return true;
        };
        dismount = [](volume_lock_ops *ops, intptr_t held, unsigned long *code) {
            auto *self = static_cast<FakeSystem *>(ops);
            return self->step("dismount " + self->locked.at(held), code);
        };
        // A release has no code to report and cannot be refused here. The name is looked up for
        // the log before the entry is erased.
        release = [](volume_lock_ops *ops, intptr_t held) {
            auto *self = static_cast<FakeSystem *>(ops);
            self->log.push_back("release " + self->locked.at(held));
            self->locked.erase(held);
        };
        open_disk = [](volume_lock_ops *ops, unsigned long *code) {
            return static_cast<FakeSystem *>(ops)->step("open", code);
        };
    }

    // The call is logged before the refusal is looked up, so a refused step still appears as the
    // last attempt in the expected calls. The code is written only on refusal.
    bool step(const std::string &call, unsigned long *code)
    {
        log.push_back(call);
        auto it = refused.find(call);
        if (it == refused.end())
            return true;
        *code = it->second;
        return false;
    }
};

using Calls = std::vector<std::string>;

struct OrderCase {
    const char *name;
    std::vector<volume_entry> volumes;
    std::map<std::string, unsigned long> refused;
    Calls calls;      // up to the end of volume_lock_take
    // Also decides the expected result: the test takes an empty reason to mean that
    // volume_lock_take returns true.
    const char *reason; // empty when the disk opens
    Calls give_back;  // after the disk is closed
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class VolumeLockOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VolumeLockOrder, EveryVolumeIsLockedAndDismountedBeforeTheDiskOpens)
{
    const OrderCase &c = GetParam();
    FakeSystem system;
    system.volumes = c.volumes;
    system.refused = c.refused;
    volume_hold hold;
    volume_lock_failure failure;
    // Disk number 3 is what makes the fake log "list 3", so the case table depends on it.
    const bool opened = volume_lock_take(&system, 3, &hold, &failure);

    EXPECT_EQ(system.log, c.calls);
    EXPECT_EQ(opened, *c.reason == '\0');
    if (opened) {
        EXPECT_EQ(hold.held.size(), c.volumes.size());
        EXPECT_EQ(system.locked.size(), c.volumes.size()) << "held until the disk is closed";
    } else {
        // The code appears in hexadecimal in the expected text: 21 gives ERR=15 and 170 gives
        // ERR=AA, while 5 reads the same either way.
        EXPECT_EQ(volume_lock_reason(failure, failure.code == BUSY ? "" : "The message"), c.reason);
        // The hold and the fake's own record are checked separately, since emptying the hold
        // without calling release would leave volumes locked.
        EXPECT_TRUE(hold.held.empty());
        EXPECT_TRUE(system.locked.empty()) << "a refused open keeps nothing locked";
    }

    // Clearing the log leaves only the calls of the give-back to compare. It runs after a refused
    // take as well, where the hold is empty and no release may be logged.
    system.log.clear();
    volume_lock_give_back(&system, &hold);
    EXPECT_EQ(system.log, c.give_back);
    EXPECT_TRUE(hold.held.empty());
    EXPECT_TRUE(system.locked.empty());
}

const std::vector<volume_entry> E_AND_F = {{"\\\\?\\Volume{e}", "E:"}, {"\\\\?\\Volume{f}", "F:"}};

// Releases are expected in reverse order of locking, F: before E:. When the dismount of E: is
// refused, both volumes are already locked, so both are released and F: is never dismounted. A
// refused lock is not released itself: with F: refused, only E: is given back.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLockOrder,
    ::testing::Values(
        OrderCase{"no volumes", {}, {}, {"list 3", "open"}, "", {}},
        OrderCase{"two volumes",
                  E_AND_F,
                  {},
                  {"list 3", "lock E:", "lock F:", "dismount E:", "dismount F:", "open"},
                  "",
                  {"release F:", "release E:"}},
        OrderCase{"second lock refused",
                  E_AND_F,
                  {{"lock F:", IN_USE}},
                  {"list 3", "lock E:", "lock F:", "release E:"},
                  "Error occurred when lock volume F:, reason: The message (ERR=5)",
                  {}},
        OrderCase{"first lock refused",
                  E_AND_F,
                  {{"lock E:", IN_USE}},
                  {"list 3", "lock E:"},
                  "Error occurred when lock volume E:, reason: The message (ERR=5)",
                  {}},
        OrderCase{"dismount refused",
                  E_AND_F,
                  {{"dismount E:", NO_MEDIA}},
                  {"list 3", "lock E:", "lock F:", "dismount E:", "release F:", "release E:"},
                  "Error occurred when dismount volume E:, reason: The message (ERR=15)",
                  {}},
        OrderCase{"disk refused",
                  E_AND_F,
                  {{"open", BUSY}},
                  {"list 3", "lock E:", "lock F:", "dismount E:", "dismount F:", "open", "release F:", "release E:"},
                  "Error occurred when open device, reason: -- (ERR=AA)",
                  {}},
        OrderCase{"listing refused",
                  E_AND_F,
                  {{"list 3", NO_MEDIA}},
                  {"list 3"},
                  "Error occurred when list volumes, reason: The message (ERR=15)",
                  {}}),
    [](const auto &info) { return test_name(info.param.name); });

struct PathCase {
    const char *what;
    const char *path;
    bool device;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.what; }

class VolumeLockDevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(VolumeLockDevicePath, OnlyANameInTheDeviceNamespaceIsADevice)
{
    EXPECT_EQ(volume_lock_is_device_path(GetParam().path), GetParam().device);
}

// The prefix alone does not settle the answer: "\\?\" leads both a volume name, which is a device,
// and a long file path, which is not. A bare "\\.\" with nothing after it is no device, and
// forward slashes count the same as backslashes. The null case requires the function to accept a
// null pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLockDevicePath,
    ::testing::Values(PathCase{"disk", "\\\\.\\PhysicalDrive2", true},
                      PathCase{"disk with slashes", "//./PhysicalDrive2", true},
                      PathCase{"volume by name", "\\\\?\\Volume{6a1c2d3e-0000-0000-0000-100000000000}", true},
                      PathCase{"volume by letter", "\\\\.\\E:", true},
                      PathCase{"long file path", "\\\\?\\C:\\cards\\card.img", false},
                      PathCase{"network file", "\\\\server\\share\\card.img", false},
                      PathCase{"file", "C:\\cards\\card.img", false},
                      PathCase{"file with slashes", "/tmp/card.img", false},
                      PathCase{"prefix alone", "\\\\.\\", false},
                      PathCase{"empty", "", false},
                      PathCase{"null", nullptr, false}),
    [](const auto &info) { return test_name(info.param.what); });

} // namespace
