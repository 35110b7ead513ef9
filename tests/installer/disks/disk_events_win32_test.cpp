// The Windows device-event source on this machine: its thread starts and
// stops, and WM_DEVICECHANGE sent to its window as the system sends it
// gives one call per burst, for disk and volume arrivals and removals only.
#include "installer/disks/disk_events.h"
#include "installer/disks/disk_events_internal.h"
#include "support/test_names.h"
#include "installer/support/call_log.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <windows.h>
#include <dbt.h>

namespace {

// GUID_DEVINTERFACE_DISK, GUID_DEVINTERFACE_VOLUME, GUID_DEVINTERFACE_USB_DEVICE.
constexpr GUID DISK_INTERFACE = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID VOLUME_INTERFACE = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID USB_DEVICE_INTERFACE = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

// Longer than a burst: a call still to come would have come by then.
constexpr std::chrono::milliseconds SETTLE = DISK_EVENT_QUIET * 3;
// The call is due 200 ms after the burst; the limit only ends a test whose
// call never comes.
constexpr std::chrono::seconds CALL_LIMIT{20};

HWND source_window()
{
    return FindWindowExW(HWND_MESSAGE, nullptr, DISK_EVENT_WINDOW_CLASS, nullptr);
}

// What the system sends: the change and the broadcast's header, or none.
struct DeviceChange {
    const char *name;
    WPARAM change;
    DWORD device_type; // 0: no broadcast data
    GUID interface_class;
    bool matters;
};

void PrintTo(const DeviceChange &c, std::ostream *os)
{
    *os << c.name;
}

void send_change(HWND window, const DeviceChange &c)
{
    if (c.device_type == DBT_DEVTYP_DEVICEINTERFACE) {
        DEV_BROADCAST_DEVICEINTERFACE_W device = {};
        device.dbcc_size = sizeof device;
        device.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        device.dbcc_classguid = c.interface_class;
        SendMessageW(window, WM_DEVICECHANGE, c.change, reinterpret_cast<LPARAM>(&device));
    } else if (c.device_type == DBT_DEVTYP_VOLUME) {
        DEV_BROADCAST_VOLUME volume = {};
        volume.dbcv_size = sizeof volume;
        volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
        volume.dbcv_unitmask = 1u << ('E' - 'A');
        volume.dbcv_flags = DBTF_MEDIA;
        SendMessageW(window, WM_DEVICECHANGE, c.change, reinterpret_cast<LPARAM>(&volume));
    } else if (c.device_type != 0) {
        DEV_BROADCAST_HDR header = {};
        header.dbch_size = sizeof header;
        header.dbch_devicetype = c.device_type;
        SendMessageW(window, WM_DEVICECHANGE, c.change, reinterpret_cast<LPARAM>(&header));
    } else {
        SendMessageW(window, WM_DEVICECHANGE, c.change, 0);
    }
}

const DeviceChange CHANGES[] = {
    {"disk_arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, DISK_INTERFACE, true},
    {"disk_removed", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, DISK_INTERFACE, true},
    {"volume_interface_arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, VOLUME_INTERFACE, true},
    {"volume_interface_removed", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, VOLUME_INTERFACE, true},
    {"lettered_volume_arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, {}, true},
    {"lettered_volume_removed", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, {}, true},
    {"disk_removal_asked", DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_DEVICEINTERFACE, DISK_INTERFACE, false},
    {"disk_removal_pending", DBT_DEVICEREMOVEPENDING, DBT_DEVTYP_DEVICEINTERFACE, DISK_INTERFACE, false},
    {"usb_device_arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, USB_DEVICE_INTERFACE, false},
    {"port_arrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, {}, false},
    {"arrival_without_data", DBT_DEVICEARRIVAL, 0, {}, false},
    {"device_nodes_changed", DBT_DEVNODES_CHANGED, 0, {}, false},
};

// A started source, or the test skipped with the source's reason.
#define START_OR_SKIP(source, log)                                                                                   \
    do {                                                                                                             \
        if (!(source)->start((log).callback())) {                                                                    \
            EXPECT_NE((source)->failure_reason(), "");                                                               \
            GTEST_SKIP() << "device events cannot be watched here: " << (source)->failure_reason();                  \
        }                                                                                                            \
    } while (0)

TEST(WindowsSource, StartsStopsAndStartsAgain)
{
    auto source = make_disk_event_source();
    CallLog log;
    source->stop(); // without start
    if (!source->start(log.callback())) {
        const std::string reason = source->failure_reason();
        EXPECT_NE(reason, "");
        std::printf("device events cannot be watched here: %s\n", reason.c_str());
        return;
    }
    EXPECT_EQ(source->failure_reason(), "");
    EXPECT_NE(source_window(), nullptr) << "no message-only window while watching";
    EXPECT_FALSE(source->start(log.callback())) << "a second start while watching";
    source->stop();
    EXPECT_EQ(source_window(), nullptr) << "the window outlived stop()";
    source->stop(); // twice
    ASSERT_TRUE(source->start(log.callback())) << source->failure_reason();
    EXPECT_NE(source_window(), nullptr);
    source->stop();
    EXPECT_EQ(log.calls(), 0u);
}

class DeviceChanges : public ::testing::TestWithParam<DeviceChange> {};

// Each change sent three times within the quiet time: one call when it
// matters, none otherwise.
TEST_P(DeviceChanges, ABurstIsOneCallWhenItMatters)
{
    const DeviceChange &c = GetParam();
    auto source = make_disk_event_source();
    CallLog log;
    START_OR_SKIP(source, log);
    const HWND window = source_window();
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 3; i++)
        send_change(window, c);
    if (c.matters) {
        EXPECT_TRUE(log.wait_for_calls(1, CALL_LIMIT));
    }
    std::this_thread::sleep_for(SETTLE);
    source->stop();
    EXPECT_EQ(log.calls(), c.matters ? 1u : 0u);
    EXPECT_FALSE(log.called_on(std::this_thread::get_id())) << "a call on the caller's thread";
}

INSTANTIATE_TEST_SUITE_P(WmDeviceChange, DeviceChanges, ::testing::ValuesIn(CHANGES),
                         [](const ::testing::TestParamInfo<DeviceChange> &info) { return test_name(info.param.name); });

// A card going and another coming a second later are two bursts.
TEST(WindowsSource, BurstsApartAreCallsApart)
{
    auto source = make_disk_event_source();
    CallLog log;
    START_OR_SKIP(source, log);
    const HWND window = source_window();
    ASSERT_NE(window, nullptr);
    send_change(window, CHANGES[3]);
    send_change(window, CHANGES[1]);
    ASSERT_TRUE(log.wait_for_calls(1, CALL_LIMIT));
    send_change(window, CHANGES[0]);
    send_change(window, CHANGES[2]);
    EXPECT_TRUE(log.wait_for_calls(2, CALL_LIMIT));
    std::this_thread::sleep_for(SETTLE);
    source->stop();
    EXPECT_EQ(log.calls(), 2u);
}

// A burst still open at stop() is dropped: no call after stop returns.
TEST(WindowsSource, AnOpenBurstIsDroppedAtStop)
{
    auto source = make_disk_event_source();
    CallLog log;
    START_OR_SKIP(source, log);
    const HWND window = source_window();
    ASSERT_NE(window, nullptr);
    send_change(window, CHANGES[0]);
    source->stop();
    const unsigned at_stop = log.calls();
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(log.calls(), at_stop);
    EXPECT_EQ(at_stop, 0u) << "the burst's call came before its quiet time";
}

} // namespace
