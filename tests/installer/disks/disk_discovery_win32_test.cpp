// Disk discovery on Windows, on this machine: the program runner that reads
// wmic, wmic's listing or why there is none, the listing asked of the system
// directly, the listing the parser gets, and the drive letters. Under Wine
// there are no physical drives and wmic does not list disks, so what is
// checked is that each path answers in the form the parser reads.
#include "fs/device/win32_text.h"
#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"
#include "installer/disks/listing_text.h"
#include "installer/support/listing_support.h"
#include "support/image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <windows.h>

namespace {

std::wstring system_program(const wchar_t *name)
{
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, n) + L"\\" + name;
}

// A device id as the listing gives a physical drive, with its number.
bool is_physical_drive_id(const std::string &id, int *number)
{
    const std::string prefix = "\\\\.\\PHYSICALDRIVE";
    if (id.compare(0, prefix.size(), prefix) != 0 || id.size() == prefix.size() || id.size() > prefix.size() + 2)
        return false;
    *number = 0;
    for (size_t i = prefix.size(); i < id.size(); i++) {
        if (id[i] < '0' || id[i] > '9')
            return false;
        *number = *number * 10 + (id[i] - '0');
    }
    return true;
}

// The header's column words in the parser's order.
void expect_column_header(const std::string &listing)
{
    const std::string header = listing.substr(0, listing.find('\n'));
    size_t at = 0;
    for (const char *word : {"Caption", "DeviceID", "Model", "Partitions", "Size"}) {
        const size_t found = header.find(word);
        ASSERT_NE(found, std::string::npos) << word << " in \"" << header << '"';
        EXPECT_GE(found, at) << word << " out of order in \"" << header << '"';
        at = found;
    }
}

// ---------------------------------------------------------------------------
// The program runner

TEST(ProgramOutput, CollectsOutputAndExitCode)
{
    std::string output, failure;
    DWORD exit_code = 99;
    ASSERT_TRUE(run_program_output(system_program(L"cmd.exe"), L"cmd /c echo Caption DeviceID", 30000, &output,
                                   &exit_code, &failure))
        << failure;
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(output.substr(0, output.find_first_of("\r\n")), "Caption DeviceID");

    ASSERT_TRUE(run_program_output(system_program(L"cmd.exe"), L"cmd /c exit 3", 30000, &output, &exit_code,
                                   &failure))
        << failure;
    EXPECT_EQ(exit_code, 3u);
}

// cmd's /u writes UTF-16LE without the mark, as wmic writes a listing: the
// bytes come through the pipe as they are and decode to UTF-8.
TEST(ProgramOutput, Utf16OutputDecodes)
{
    std::string output, failure;
    DWORD exit_code = 99;
    ASSERT_TRUE(run_program_output(system_program(L"cmd.exe"), L"cmd /u /c echo K\u00e4rtchen \u8bfb", 30000,
                                   &output, &exit_code, &failure))
        << failure;
    EXPECT_EQ(wmic_listing_text(output), "K\xC3\xA4rtchen \xE8\xAF\xBB\n");
}

TEST(ProgramOutput, AMissingProgramSaysWhich)
{
    std::string output, failure;
    DWORD exit_code = 0;
    EXPECT_FALSE(run_program_output(system_program(L"no-such-program.exe"), L"no-such-program", 30000, &output,
                                    &exit_code, &failure));
    EXPECT_NE(failure.find("no-such-program.exe"), std::string::npos) << failure;
    EXPECT_NE(failure.find("ERR=2)"), std::string::npos) << failure;
}

// A program that runs past the limit is ended, and the read returns then
// instead of when the program would have ended.
TEST(ProgramOutput, AProgramPastItsLimitIsEnded)
{
    std::string output, failure;
    DWORD exit_code = 0;
    const ULONGLONG began = GetTickCount64();
    EXPECT_FALSE(run_program_output(system_program(L"cmd.exe"), L"cmd /c ping -n 30 127.0.0.1", 500, &output,
                                    &exit_code, &failure));
    const ULONGLONG took = GetTickCount64() - began;
    EXPECT_NE(failure.find("did not end within 500 ms"), std::string::npos) << failure;
    EXPECT_LT(took, 20000u) << "the read waited for the program's own end";
}

// ---------------------------------------------------------------------------
// The listings

// wmic lists disks in the column form, or says why not: Wine's wmic
// answers "Command line not supported" and ends with an error.
TEST(WmicListing, ListsPhysicalDrivesOrSaysWhy)
{
    std::string failure;
    const std::string text = wmic_disk_listing(&failure);
    if (text.empty()) {
        EXPECT_NE(failure, "");
        std::printf("wmic gives no listing here: %s\n", failure.c_str());
        return;
    }
    expect_column_header(text);
    for (const DiskEntry &disk : parse_listing_text(text)) {
        int number;
        EXPECT_TRUE(is_physical_drive_id(disk.device_id, &number)) << disk.device_id;
    }
}

// The direct listing: a header the parser takes, and one row per physical
// drive with a medium, each of which opens.
TEST(SystemListing, PhysicalDrivesInTheColumnForm)
{
    const std::string text = system_disk_listing();
    expect_column_header(text);
    const std::vector<DiskEntry> disks = parse_listing_text(text);
    std::printf("%zu physical drives with a medium here\n", disks.size());
    for (const DiskEntry &disk : disks) {
        int number = -1;
        EXPECT_TRUE(is_physical_drive_id(disk.device_id, &number)) << disk.device_id;
        EXPECT_NE(disk.caption, "") << disk.device_id;
        const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
        HANDLE drive = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(drive, INVALID_HANDLE_VALUE) << disk.device_id;
        if (drive != INVALID_HANDLE_VALUE)
            CloseHandle(drive);
    }
}

size_t listing_files_in_temp()
{
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((std::wstring(folder) + L"hvk*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    do
        count++;
    while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// The parser gets wmic's listing when wmic lists disks, else the system's;
// the temporary file that carries it is gone once it is closed.
TEST(DiskListing, TheParserGetsWmicsListingOrTheSystems)
{
    const size_t files_before = listing_files_in_temp();
    FILE *listing = disk_listing_open();
    ASSERT_NE(listing, nullptr);
    const std::vector<DiskEntry> listed = parse_disk_listing(listing);
    disk_listing_close(listing);
    EXPECT_EQ(listing_files_in_temp(), files_before) << "the listing's temporary file stayed";

    std::string failure;
    const std::vector<DiskEntry> wmic_disks = parse_listing_text(wmic_disk_listing(&failure));
    EXPECT_EQ(listed, wmic_disks.empty() ? parse_listing_text(system_disk_listing()) : wmic_disks);
    EXPECT_EQ(list_disks(), listed);
}

// ---------------------------------------------------------------------------
// Drive letters

TEST(DriveLetters, TheMaskHoldsTheSystemDriveAndOnlyRootedLetters)
{
    const uint32_t mask = logical_drive_mask();
    wchar_t windows[MAX_PATH];
    ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    const wchar_t system_letter = wchar_t(towupper(windows[0]));
    EXPECT_TRUE(mask & (uint32_t(1) << (system_letter - L'A'))) << "mask " << std::hex << mask;
    for (int i = 0; i < 26; i++) {
        const wchar_t root[] = {wchar_t(L'A' + i), L':', L'\\', 0};
        EXPECT_EQ(bool(mask & (uint32_t(1) << i)), GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR) << char('A' + i);
    }
}

TEST(DriveLetters, WhatIsNoVolumeIsOnNoDisk)
{
    TempImage image(1024 * 1024);
    const char *paths[] = {nullptr, "", "\\\\.\\NoSuchVolume:", "\\\\.\\Q:", image.c_path()};
    for (const char *path : paths)
        for (int disk = 0; disk < 4; disk++)
            EXPECT_FALSE(volume_on_disk(path, disk)) << (path ? path : "null") << " on disk " << disk;
}

// The system drive's volume lies on some physical drive; Wine's drives are
// folders of the host and answer no extents.
TEST(DriveLetters, TheSystemVolumesDisks)
{
    wchar_t windows[MAX_PATH];
    ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::string volume = std::string("\\\\.\\") + char(towupper(windows[0])) + ":";
    std::string disks;
    for (int disk = 0; disk < 64; disk++)
        if (volume_on_disk(volume.c_str(), disk))
            disks += " " + std::to_string(disk);
    std::printf("%s lies on disks:%s\n", volume.c_str(), disks.empty() ? " none answered" : disks.c_str());
    if (disks.empty())
        return;
    // Its letter is among each of those disks' letters.
    const int first = std::stoi(disks.substr(1));
    if (first > 9)
        return; // only one-digit drives carry letters
    char letters[26];
    const int count = drive_letters_on_disk(("\\\\.\\PHYSICALDRIVE" + std::to_string(first)).c_str(), letters);
    EXPECT_NE(std::string(letters, size_t(count)).find(volume[4]), std::string::npos);
}

// Only a physical drive has lettered volumes: an image whose path has the
// drive path's length and ends in a digit gets none, although the letters'
// rule alone would look at disk 5 for it.
TEST(DriveLetters, ImageFilesHaveNoVolumes)
{
    const char *image_path = "Z:\\tmp\\holvik12345";
    ASSERT_EQ(strlen(image_path), 18u);
    char letters[26];
    EXPECT_GT(drive_letters_in_mask(image_path, 1u << 2, [](const char *, int) { return true; }, letters), 0);
    char buffer[64];
    memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(format_disk_volumes(image_path, buffer, 63), 1u);
    EXPECT_EQ(buffer[0], '\0');
}

// The letters of a physical drive as the status shows them: "X:" items in
// use, joined by ", ".
TEST(DriveLetters, APhysicalDrivesVolumesAreItsLettersInUse)
{
    const uint32_t mask = logical_drive_mask();
    for (int disk = 0; disk < 10; disk++) {
        const std::string drive = "\\\\.\\PHYSICALDRIVE" + std::to_string(disk);
        char buffer[64] = {};
        const size_t written = format_disk_volumes(drive.c_str(), buffer, 63);
        const std::string text = buffer;
        EXPECT_EQ(written, text.size() + 1) << drive;
        for (size_t i = 0; i < text.size(); i += 4) {
            const char letter = text[i];
            ASSERT_TRUE(letter >= 'A' && letter <= 'Z') << drive << ": " << text;
            EXPECT_TRUE(mask & (uint32_t(1) << (letter - 'A'))) << drive << ": " << text;
            EXPECT_EQ(text.substr(i + 1, i + 2 < text.size() ? 3 : 1), i + 2 < text.size() ? ":, " : ":")
                << drive << ": " << text;
        }
    }
}

} // namespace
