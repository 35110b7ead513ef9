// The Windows disk listing: "wmic diskdrive list brief" where wmic exists
// and answers with a listing, otherwise the disks asked of the system
// directly (wmic is being removed from Windows, and Wine's answers "Command
// line not supported"). Both end in the column form that parse_disk_listing
// reads, one parser for every platform.
#include "fs/device/win32_text.h"
#include "installer/disks/disks_internal.h"
#include "installer/disks/listing_text.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace {

// wmic asks WMI, which can take seconds on its first use after boot; a wmic
// that takes longer than this is ended and the system is asked directly.
constexpr DWORD WMIC_TIME_LIMIT_MS = 30000;
constexpr size_t PIPE_READ_CHUNK = 4096;
// Windows numbers its disks densely from 0; a disk that went away leaves a
// gap until the next boot, so every number up to the limit is tried.
constexpr int PHYSICAL_DRIVE_LIMIT = 64;
// A descriptor with its vendor and product texts; a larger one is asked
// again at the size it names.
constexpr DWORD STORAGE_DESCRIPTOR_BYTES = 1024;
// GPT disks hold up to 128 entries; a layout that needs more is asked again.
constexpr DWORD LAYOUT_ENTRIES_FIRST = 128;

std::string error_text(const std::string &what, DWORD code)
{
    return what + ": " + win32_error_message(code) + " (ERR=" + std::to_string(code) + ")";
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() { close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    void close()
    {
        if (valid())
            CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

std::wstring system_folder()
{
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(folder, n) : std::wstring();
}

// A handle of this process that the child gets, and nothing else of ours.
bool inheritable(HANDLE handle)
{
    return SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

} // namespace

bool run_program_output(const std::wstring &program, const std::wstring &command_line, DWORD time_limit_ms,
                        std::string *output, DWORD *exit_code, std::string *failure)
{
    output->clear();
    SECURITY_ATTRIBUTES no_inherit = {sizeof no_inherit, nullptr, FALSE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &no_inherit, 0)) {
        *failure = error_text("no pipe for the program's output", GetLastError());
        return false;
    }
    Handle reader(read_end);
    Handle writer(write_end);
    // The program reads nothing: a standard input at its end keeps one that
    // would wait for an answer (wmic does, on a console) from waiting.
    Handle nothing(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &no_inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nothing.valid() || !inheritable(writer.h) || !inheritable(nothing.h)) {
        *failure = error_text("no standard handles for the program", GetLastError());
        return false;
    }

    // Only these two handles pass to the child, whatever other threads
    // of ours make inheritable meanwhile.
    HANDLE passed[2] = {nothing.h, writer.h};
    SIZE_T attributes_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    std::vector<char> attributes_memory(attributes_size);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
        *failure = error_text("no attribute list for the program", GetLastError());
        return false;
    }
    const bool listed =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed, sizeof passed, nullptr,
                                  nullptr) != 0;
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing.h;
    startup.StartupInfo.hStdOutput = writer.h;
    startup.StartupInfo.hStdError = writer.h;
    startup.lpAttributeList = attributes;
    std::wstring mutable_line = command_line; // CreateProcessW may write to it
    PROCESS_INFORMATION process = {};
    // No console window flashes up over the installer's window. Started
    // held, so that it is in its job before it can start anything.
    const BOOL started =
        listed && CreateProcessW(program.c_str(), &mutable_line[0], nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 nullptr, &startup.StartupInfo, &process);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    // The child holds its own copies now: the pipe ends when the child and
    // whatever it started have closed theirs.
    writer.close();
    nothing.close();
    if (!started) {
        *failure = error_text("cannot start " + win32_utf8(program.c_str()), start_error);
        return false;
    }
    Handle child(process.hProcess);
    // The program and everything it starts share one job, ended as one: a
    // program it started could otherwise hold the pipe open past the
    // program's end. Without a job (a parent's job that allows none) only
    // the program itself can be ended.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job.valid() && (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
                        !AssignProcessToJobObject(job.h, child.h)))
        job.close();
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    // The read ends when the pipe does; a program that keeps it open past
    // the limit is ended, which ends the pipe.
    Handle read_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool timed_out = false;
    auto end_program = [&] {
        if (job.valid())
            TerminateJobObject(job.h, 1);
        TerminateProcess(child.h, 1);
    };
    std::thread watchdog([&] {
        if (WaitForSingleObject(read_done.valid() ? read_done.h : child.h, time_limit_ms) == WAIT_TIMEOUT) {
            timed_out = true;
            end_program();
        }
    });
    char chunk[PIPE_READ_CHUNK];
    DWORD got = 0;
    BOOL read = FALSE;
    while ((read = ReadFile(reader.h, chunk, sizeof chunk, &got, nullptr)) && got > 0)
        output->append(chunk, got);
    const DWORD read_error = read ? ERROR_SUCCESS : GetLastError();
    if (read_done.valid())
        SetEvent(read_done.h);
    watchdog.join();
    // The pipe closes at the program's end, or just before it.
    if (!timed_out && WaitForSingleObject(child.h, time_limit_ms) == WAIT_TIMEOUT) {
        timed_out = true;
        end_program();
    }
    if (timed_out) {
        *failure = win32_utf8(program.c_str()) + " did not end within " + std::to_string(time_limit_ms) + " ms";
        return false;
    }
    if (read_error != ERROR_BROKEN_PIPE && read_error != ERROR_SUCCESS) {
        *failure = error_text("reading the output of " + win32_utf8(program.c_str()) + " failed", read_error);
        return false;
    }
    if (!GetExitCodeProcess(child.h, exit_code)) {
        *failure = error_text("no exit code from " + win32_utf8(program.c_str()), GetLastError());
        return false;
    }
    return true;
}

std::string wmic_disk_listing(std::string *failure)
{
    const std::wstring system = system_folder();
    if (system.empty()) {
        *failure = error_text("no system folder", GetLastError());
        return "";
    }
    // The full path: a wmic.exe in the current folder is never started.
    std::string output;
    DWORD exit_code = 0;
    if (!run_program_output(system + L"\\wbem\\wmic.exe", L"wmic diskdrive list brief", WMIC_TIME_LIMIT_MS, &output,
                            &exit_code, failure))
        return "";
    const std::string text = wmic_listing_text(output);
    if (exit_code != 0) {
        *failure = "wmic ended with code " + std::to_string(exit_code) + ": " +
                   text.substr(0, text.find('\n'));
        return "";
    }
    return text;
}

namespace {

std::wstring physical_drive_path(int number)
{
    return L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
}

// The fixed-size texts of the storage descriptor: vendor and product.
bool storage_names(HANDLE disk, std::string *vendor, std::string *product)
{
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<char> answer(STORAGE_DESCRIPTOR_BYTES);
    DWORD got = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer.data(),
                             DWORD(answer.size()), &got, nullptr))
            return false;
        const auto *descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(answer.data());
        if (got < sizeof(STORAGE_DESCRIPTOR_HEADER) || descriptor->Size <= answer.size())
            break;
        answer.resize(descriptor->Size);
    }
    if (got < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return false;
    const auto *descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(answer.data());
    // An offset of 0 says the device has no such text.
    auto text_at = [&](DWORD offset) {
        return offset != 0 && offset < got ? device_text(answer.data() + offset, got - offset) : std::string();
    };
    *vendor = text_at(descriptor->VendorIdOffset);
    *product = text_at(descriptor->ProductIdOffset);
    return true;
}

// The partitions Windows numbered: the entries of an extended partition's
// container and the unused entries of an MBR carry number 0.
bool partition_count(HANDLE disk, int *count)
{
    DWORD entries = LAYOUT_ENTRIES_FIRST;
    for (int attempt = 0; attempt < 4; attempt++, entries *= 4) {
        std::vector<char> answer(sizeof(DRIVE_LAYOUT_INFORMATION_EX) + entries * sizeof(PARTITION_INFORMATION_EX));
        DWORD got = 0;
        if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, answer.data(), DWORD(answer.size()),
                            &got, nullptr)) {
            const auto *layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX *>(answer.data());
            *count = 0;
            for (DWORD i = 0; i < layout->PartitionCount; i++)
                if (layout->PartitionEntry[i].PartitionNumber != 0)
                    (*count)++;
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
    }
    return false;
}

// One disk's row, or false when the number names no disk or the disk has
// no medium (an empty card reader: nothing to probe).
bool physical_drive_row(int number, ListingRow *row)
{
    // No access rights are asked: the queries below need none, so a window
    // that runs without elevation lists the disks too. IOCTL_DISK_GET_LENGTH_INFO
    // would need read access; the geometry gives the same size without it.
    Handle disk(CreateFileW(physical_drive_path(number).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!disk.valid())
        return false;
    DISK_GEOMETRY_EX geometry = {};
    DWORD got = 0;
    if (!DeviceIoControl(disk.h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &got,
                         nullptr) ||
        geometry.DiskSize.QuadPart <= 0)
        return false;
    std::string vendor, product;
    storage_names(disk.h, &vendor, &product);
    int partitions = 0;
    partition_count(disk.h, &partitions);
    std::string caption = vendor.empty() ? product : product.empty() ? vendor : vendor + " " + product;
    if (caption.empty())
        caption = "Disk " + std::to_string(number);
    const std::string device_id = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
    *row = {caption, device_id, product, std::to_string(partitions), std::to_string(geometry.DiskSize.QuadPart)};
    return true;
}

// The listing in a file of its own in the temporary folder, removed when
// it is closed: msvcrt's tmpfile() would make it in the root folder of the
// current drive, which a user without rights cannot write.
FILE *listing_file(const std::string &text)
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    wchar_t name[MAX_PATH];
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"hvk", 0, name) == 0)
        return nullptr;
    // "D": deleted when closed; "T": kept in memory while it fits.
    FILE *file = _wfopen(name, L"w+bTD");
    if (!file) {
        DeleteFileW(name);
        return nullptr;
    }
    if (fwrite(text.data(), 1, text.size(), file) != text.size() || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    return file;
}

} // namespace

std::string system_disk_listing()
{
    std::vector<ListingRow> rows;
    for (int number = 0; number < PHYSICAL_DRIVE_LIMIT; number++) {
        ListingRow row;
        if (physical_drive_row(number, &row))
            rows.push_back(row);
    }
    return column_listing(rows);
}

FILE *disk_listing_open()
{
    // wmic's listing when it lists a disk: it shows disks this process may
    // not open, and its captions are the names Windows shows.
    std::string failure;
    const std::string wmic_text = wmic_disk_listing(&failure);
    if (!wmic_text.empty()) {
        if (FILE *listing = listing_file(wmic_text)) {
            if (!parse_disk_listing(listing).empty() && fseek(listing, 0, SEEK_SET) == 0)
                return listing;
            fclose(listing);
        }
    }
    return listing_file(system_disk_listing());
}

void disk_listing_close(FILE *listing)
{
    fclose(listing);
}
