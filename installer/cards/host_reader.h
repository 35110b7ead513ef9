// The chosen file as the install of one card hands it to the library: read
// one piece ahead on a thread of its own from the file's identity (which
// hashes and checks it there), so that reading the host file overlaps the
// card's writes instead of adding to them.
// Internal to the installer.
#pragma once
#include "installer/cards/install_internal.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class HostReader : public ImageSource {
public:
    explicit HostReader(std::shared_ptr<FirmwareIdentity> identity);
    ~HostReader() override;
    HostReader(const HostReader &) = delete;
    HostReader &operator=(const HostReader &) = delete;

    // False when the heap refused the buffer or no thread could be started.
    bool ready() const { return ahead_ && worker_.joinable(); }
    SourceTake take(void *buffer, size_t want, size_t *got) override;

private:
    void run();

    std::shared_ptr<FirmwareIdentity> identity_;
    std::unique_ptr<uint8_t[]> ahead_;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_: the worker reads piece next_ while `reading`; the caller
    // takes from it otherwise.
    bool reading_ = false;
    bool stopping_ = false;
    uint64_t next_ = 0;     // the piece the worker reads next
    size_t ahead_len_ = 0;  // bytes of the piece in ahead_
    size_t ahead_used_ = 0; // of those, bytes already taken
    FirmwareRead ahead_read_ = FirmwareRead::OK;
};
