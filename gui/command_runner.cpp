#include "gui/command_runner.h"

bool CommandRunner::Run(std::function<void()> work, std::function<void()> done)
{
    if (m_busy)
        return false;
    Wait(); // the thread of the last command has ended its work already
    m_busy = true;
    m_thread = std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        Post([this, done = std::move(done)]() {
            Wait();
            m_busy = false;
            done();
        });
    });
    return true;
}

void CommandRunner::Wait()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}
