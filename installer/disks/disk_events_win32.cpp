// The Windows source: WM_DEVICECHANGE at a message-only window that a
// thread of its own creates, registered for the arrival and removal of disk
// and volume interfaces (a message-only window gets no broadcasts, so both
// are asked for by name). The thread sleeps in MsgWaitForMultipleObjectsEx
// on its messages and on an event that stop() sets; nothing here polls a
// disk, and the only timed wait is the end of a burst.
#include "fs/device/win32_text.h"
#include "installer/disks/disk_events_internal.h"

#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <windows.h>
#include <dbt.h>

const wchar_t DISK_EVENT_WINDOW_CLASS[] = L"HolvikDiskEvents";

namespace {

// GUID_DEVINTERFACE_DISK and GUID_DEVINTERFACE_VOLUME: the SDK's own
// constants live in libuuid, which the installer does not link.
constexpr GUID DISK_INTERFACE = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID VOLUME_INTERFACE = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

std::string error_text(const std::string &what, DWORD code)
{
    return what + ": " + win32_error_message(code) + " (ERR=" + std::to_string(code) + ")";
}

bool same_guid(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// A disk or a volume came or went. A reader's card shows as the arrival of
// its volumes (the reader's disk stays); a reader plugged in as its disk.
bool device_change_matters(WPARAM change, LPARAM data)
{
    if ((change != DBT_DEVICEARRIVAL && change != DBT_DEVICEREMOVECOMPLETE) || data == 0)
        return false;
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(data);
    if (header->dbch_devicetype == DBT_DEVTYP_VOLUME)
        return true;
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    const auto *device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(data);
    return same_guid(device->dbcc_classguid, DISK_INTERFACE) || same_guid(device->dbcc_classguid, VOLUME_INTERFACE);
}

class WindowsDiskEventSource : public DiskEventSource {
public:
    WindowsDiskEventSource() = default;
    ~WindowsDiskEventSource() override { stop(); }
    WindowsDiskEventSource(const WindowsDiskEventSource &) = delete;
    WindowsDiskEventSource &operator=(const WindowsDiskEventSource &) = delete;

    bool start(std::function<void()> changed) override
    {
        if (thread_.joinable())
            return false;
        set_reason("");
        stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stop_event_) {
            set_reason(error_text("no event to stop the device-event thread", GetLastError()));
            return false;
        }
        changed_ = std::move(changed);
        // The window must belong to the thread that takes its messages, so
        // the thread makes it and says whether it could.
        std::promise<std::string> ready;
        std::future<std::string> started = ready.get_future();
        try {
            thread_ = std::thread(&WindowsDiskEventSource::run, this, std::move(ready));
        } catch (const std::system_error &e) {
            release();
            set_reason(std::string("no thread for device events: ") + e.what());
            return false;
        }
        const std::string failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            release();
            set_reason(failure);
            return false;
        }
        return true;
    }

    void stop() override
    {
        if (thread_.joinable()) {
            SetEvent(stop_event_);
            thread_.join();
        }
        release();
    }

    std::string failure_reason() const override
    {
        std::lock_guard<std::mutex> hold(reason_lock_);
        return reason_;
    }

private:
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        } else if (message == WM_DEVICECHANGE) {
            auto *source = reinterpret_cast<WindowsDiskEventSource *>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (source && device_change_matters(wparam, lparam))
                source->bursts_.note(DiskEventClock::now());
            return TRUE;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static bool class_registered(DWORD *error)
    {
        WNDCLASSEXW window_class = {};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = DISK_EVENT_WINDOW_CLASS;
        // Registered once per process; a second source finds it there.
        if (RegisterClassExW(&window_class) != 0)
            return true;
        *error = GetLastError();
        return *error == ERROR_CLASS_ALREADY_EXISTS;
    }

    HDEVNOTIFY register_interface(HWND window, const GUID &interface_class)
    {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = interface_class;
        return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    void run(std::promise<std::string> ready)
    {
        bursts_ = DiskEventCoalescer();
        DWORD error = 0;
        if (!class_registered(&error)) {
            ready.set_value(error_text("no window class for device events", error));
            return;
        }
        HWND window = CreateWindowExW(0, DISK_EVENT_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), this);
        if (!window) {
            ready.set_value(error_text("no window for device events", GetLastError()));
            return;
        }
        HDEVNOTIFY disks = register_interface(window, DISK_INTERFACE);
        HDEVNOTIFY volumes = disks ? register_interface(window, VOLUME_INTERFACE) : nullptr;
        if (!disks || !volumes) {
            const DWORD code = GetLastError();
            if (disks)
                UnregisterDeviceNotification(disks);
            DestroyWindow(window);
            ready.set_value(error_text("no device notifications for disks and volumes", code));
            return;
        }
        ready.set_value("");

        for (;;) {
            const int wait_ms = bursts_.wait_ms(DiskEventClock::now());
            const DWORD woke = MsgWaitForMultipleObjectsEx(1, &stop_event_, wait_ms < 0 ? INFINITE : DWORD(wait_ms),
                                                           QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (woke == WAIT_OBJECT_0)
                break; // stop()
            if (woke == WAIT_FAILED) {
                set_reason(error_text("waiting for device events failed", GetLastError()));
                break;
            }
            // Messages sent to the window are handled inside PeekMessageW.
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            if (bursts_.take_due(DiskEventClock::now()))
                changed_();
        }
        UnregisterDeviceNotification(volumes);
        UnregisterDeviceNotification(disks);
        DestroyWindow(window);
    }

    void release()
    {
        if (stop_event_)
            CloseHandle(stop_event_);
        stop_event_ = nullptr;
        changed_ = nullptr;
    }

    void set_reason(const std::string &reason)
    {
        std::lock_guard<std::mutex> hold(reason_lock_);
        reason_ = reason;
    }

    HANDLE stop_event_ = nullptr;
    std::function<void()> changed_;
    std::thread thread_;
    DiskEventCoalescer bursts_; // the thread's own
    mutable std::mutex reason_lock_;
    std::string reason_;
};

} // namespace

std::unique_ptr<DiskEventSource> make_disk_event_source()
{
    return std::make_unique<WindowsDiskEventSource>();
}
